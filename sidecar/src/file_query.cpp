/*
 * Turns a browse or search request into an SQL condition in two steps: parse_file_query checks a
 * JSON body and fills a FileQuery, and build_file_where renders that as text with "?" marks and a
 * list of values. A request made of query-string parameters first goes through
 * query_params_to_json, which gives it the same JSON shape. Parsing stops at the first bad key and
 * answers its message. On the SQL side values are pushed in the order their marks appear in the
 * text, so a condition and its values must be added together.
 */
#include "file_query.h"

#include "scope_match.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace sidecar {
namespace {

using nlohmann::json;

// `what` names the list in the error text. parse_file_query also passes the whole body here, so a
// library_root and folder_path beside the other options read as one entry.
std::expected<ScopeEntry, std::string> parse_entry(const json& e, const char* what) {
  if (!e.is_object()) return std::unexpected(std::string(what) + " entries must be objects");
  ScopeEntry s;
  if (!e.contains("library_root") || !e["library_root"].is_string())
    return std::unexpected(std::string(what) + " entries need a library_root");
  // Slashes at the end go, so "/music/" and "/music" name one library, but a root of "/" alone is
  // kept.
  s.library_root = e["library_root"].get<std::string>();
  while (s.library_root.size() > 1 && s.library_root.back() == '/') s.library_root.pop_back();
  if (e.contains("folder_path") && !e["folder_path"].is_null()) {
    if (!e["folder_path"].is_string()) return std::unexpected(std::string(what) + " folder_path must be text");
    s.folder_path = normalize_folder_path(e["folder_path"].get<std::string>());
  }
  return s;
}

std::expected<std::vector<int64_t>, std::string> int_list(const json& v, const char* key) {
  if (!v.is_array()) return std::unexpected(std::string(key) + " must be a list of integers");
  std::vector<int64_t> out;
  for (const auto& x : v) {
    if (!x.is_number_integer() && !x.is_number_unsigned()) return std::unexpected(std::string(key) + " must be a list of integers");
    out.push_back(x.get<int64_t>());
  }
  return out;
}

// Three outcomes: an error for a wrong type, an empty optional when the key is missing or null,
// else the number.
std::expected<std::optional<double>, std::string> opt_number(const json& f, const char* key) {
  if (!f.contains(key) || f[key].is_null()) return std::optional<double>{};
  if (!f[key].is_number()) return std::unexpected(std::string("filters.") + key + " must be a number");
  return std::optional<double>(f[key].get<double>());
}

}  // namespace

std::string normalize_folder_path(const std::string& in) {
  std::string s = in;
  for (auto& c : s)
    if (c == '\\') c = '/';
  size_t a = s.find_first_not_of('/');
  // Nothing but slashes gives "". Otherwise "\Drums\Kick" becomes "Drums/Kick/"; the closing slash
  // keeps a prefix test on "Kick/" from matching "Kicks/".
  s = a == std::string::npos ? "" : s.substr(a);
  if (!s.empty() && s.back() != '/') s.push_back('/');
  return s;
}

std::expected<FileQuery, std::string> parse_file_query(const json& b) {
  FileQuery q;
  if (!b.is_object()) return std::unexpected("request body must be a JSON object");
  if (b.contains("top_k") && !b["top_k"].is_null()) {
    // Zero and negatives are refused, while a large count is cut to 10000 without an error.
    if (!b["top_k"].is_number_integer() || b["top_k"].get<int64_t>() < 1)
      return std::unexpected("top_k must be a positive integer");
    q.top_k = std::min<int64_t>(b["top_k"].get<int64_t>(), 10000);
  }
  auto flag = [&](const char* key) -> std::expected<bool, std::string> {
    if (!b.contains(key) || b[key].is_null()) return false;
    if (!b[key].is_boolean()) return std::unexpected(std::string(key) + " must be a boolean");
    return b[key].get<bool>();
  };
  auto fav = flag("favorites_only");
  if (!fav) return std::unexpected(fav.error());
  q.favorites_only = *fav;
  auto ids_only = flag("ids_only");
  if (!ids_only) return std::unexpected(ids_only.error());
  q.ids_only = *ids_only;
  auto shuffle = flag("shuffle");
  if (!shuffle) return std::unexpected(shuffle.error());
  q.shuffle = *shuffle;
  if (b.contains("seed") && !b["seed"].is_null()) {
    if (!b["seed"].is_number_integer()) return std::unexpected("seed must be an integer");
    // A negative seed wraps to a large unsigned one, -1 to 2^64 - 1, so different seeds stay
    // different.
    q.seed = uint64_t(b["seed"].get<int64_t>());
  }
  if (b.contains("collection_id") && !b["collection_id"].is_null()) {
    if (!b["collection_id"].is_number_integer()) return std::unexpected("collection_id must be an integer");
    q.collection_id = b["collection_id"].get<int64_t>();
  }
  if (b.contains("scopes") && !b["scopes"].is_null()) {
    if (!b["scopes"].is_array()) return std::unexpected("scopes must be a list");
    for (const auto& e : b["scopes"]) {
      auto s = parse_entry(e, "scopes");
      if (!s) return std::unexpected(s.error());
      q.scopes.push_back(*s);
    }
  }
  // The single-library form counts only when no scope was listed; an empty "scopes" list falls
  // through to it as well.
  if (q.scopes.empty() && b.contains("library_root") && b["library_root"].is_string() &&
      !b["library_root"].get<std::string>().empty()) {
    auto s = parse_entry(b, "scope");
    if (!s) return std::unexpected(s.error());
    q.scopes.push_back(*s);
  }
  if (b.contains("excluded_scopes") && !b["excluded_scopes"].is_null()) {
    if (!b["excluded_scopes"].is_array()) return std::unexpected("excluded_scopes must be a list");
    for (const auto& e : b["excluded_scopes"]) {
      auto s = parse_entry(e, "excluded_scopes");
      if (!s) return std::unexpected(s.error());
      q.excluded.push_back(*s);
    }
  }
  // Two spellings of one list: when both are sent, within_ids comes second and replaces the other.
  // An empty list is still stored and later matches nothing, whereas a missing key leaves the
  // query unrestricted.
  for (const char* key : {"within_file_ids", "within_ids"}) {
    if (b.contains(key) && !b[key].is_null()) {
      auto ids = int_list(b[key], key);
      if (!ids) return std::unexpected(ids.error());
      q.within_ids = *ids;
    }
  }
  if (b.contains("filters") && !b["filters"].is_null()) {
    const auto& f = b["filters"];
    if (!f.is_object()) return std::unexpected("filters must be an object");
    // A null list is refused here, unlike the other filters, since int_list takes arrays only.
    if (f.contains("sample_rates")) {
      auto v = int_list(f["sample_rates"], "filters.sample_rates");
      if (!v) return std::unexpected(v.error());
      q.filters.sample_rates = *v;
    }
    if (f.contains("channels")) {
      auto v = int_list(f["channels"], "filters.channels");
      if (!v) return std::unexpected(v.error());
      q.filters.channels = *v;
    }
    // Both bounds are read as doubles and then cast, which drops a fraction: 44100.9 is kept as
    // 44100.
    for (auto [key, slot] : {std::pair{"sample_rate_min", &q.filters.sample_rate_min},
                             std::pair{"sample_rate_max", &q.filters.sample_rate_max}}) {
      auto v = opt_number(f, key);
      if (!v) return std::unexpected(v.error());
      // Clamped before the cast: a bound past any real rate must not overflow the integer.
      if (*v) *slot = int64_t(std::clamp(**v, -1e12, 1e12));
    }
    auto dmin = opt_number(f, "duration_min");
    if (!dmin) return std::unexpected(dmin.error());
    q.filters.duration_min = *dmin;
    auto dmax = opt_number(f, "duration_max");
    if (!dmax) return std::unexpected(dmax.error());
    q.filters.duration_max = *dmax;
    if (f.contains("multichannel") && !f["multichannel"].is_null()) {
      if (!f["multichannel"].is_boolean()) return std::unexpected("filters.multichannel must be a boolean");
      q.filters.multichannel = f["multichannel"].get<bool>();
    }
  }
  return q;
}

std::expected<json, std::string> query_params_to_json(const std::multimap<std::string, std::string>& params) {
  json out = json::object();
  // Equal keys come in the order they were inserted and each assignment overwrites the one before,
  // so the last is kept.
  for (const auto& [key, value] : params) {
    if (key == "scopes" || key == "filters" || key == "excluded_scopes" || key == "within_ids" ||
        key == "within_file_ids") {
      // With exceptions turned off, malformed text comes back as a discarded value, which must be
      // tested before use.
      auto parsed = json::parse(value, nullptr, false);
      if (parsed.is_discarded()) return std::unexpected(key + " is not valid JSON");
      out[key] = parsed;
    } else if (value == "true" || value == "false") {
      out[key] = value == "true";
    } else if (!value.empty() && (std::isdigit(static_cast<unsigned char>(value[0])) || value[0] == '-') &&
               value.find_first_not_of("0123456789", value[0] == '-' ? 1 : 0) == std::string::npos) {
      try {
        // stoll throws on a number outside 64 bits and on a lone "-", which the digit test lets
        // through; both get the same message. A value such as "1.5" never comes here and stays
        // text.
        out[key] = std::stoll(value);
      } catch (...) {
        return std::unexpected(key + " is out of range");
      }
    } else {
      out[key] = value;
    }
  }
  return out;
}

namespace {

// Libraries named in a scope that are listed for the query planner, which then
// reads only their rows (the files index); past this many every row is looked at.
constexpr size_t kListedScopeRoots = 64;

// The file lies in one of `scopes`: one term and one value, however many there are.
std::string scope_condition(const std::vector<ScopeEntry>& scopes, std::vector<SqlValue>& p) {
  // The value is pushed here while the caller appends the returned text, so call this only at the
  // point where that text joins the condition.
  p.push_back(SqlBlob{encode_scopes(scopes)});
  return std::string(kInScopesFunction) + "(?, f.library_root, f.relative_path)";
}

}  // namespace

SqlWhere build_file_where(const FileQuery& q, const std::vector<std::string>& left_out_roots,
                          const std::vector<int64_t>& collection_ids) {
  SqlWhere w;
  // A true term to begin with, so every later condition can start with " AND ".
  w.sql = "1";
  auto& p = w.params;
  for (const auto& root : left_out_roots) {
    w.sql += " AND f.library_root <> ?";
    p.push_back(root);
  }
  if (!q.scopes.empty()) {
    // The set counts a library once: three scopes in two libraries list two roots. The IN list
    // narrows by library only; the scope term after it still decides on folders and is needed
    // either way.
    std::set<std::string> roots;
    for (const auto& s : q.scopes) roots.insert(s.library_root);
    if (roots.size() <= kListedScopeRoots) {
      std::string list;
      for (const auto& r : roots) {
        list += list.empty() ? "?" : ",?";
        p.push_back(r);
      }
      w.sql += " AND f.library_root IN (" + list + ")";
    }
    w.sql += " AND " + scope_condition(q.scopes, p);
  }
  // A collection_id narrows the result only together with favorites_only.
  if (q.favorites_only && q.collection_id) {
    std::string ids;
    for (auto id : collection_ids) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    // IN (NULL) is true for no row, so a collection without ids matches nothing.
    if (ids.empty()) ids = "NULL";
    // A file listed in a collection is in regardless of exclusions. One that comes in through a
    // folder is held back only by an exclusion of that same collection, so another collection in
    // the subtree can still bring it in.
    w.sql += " AND (f.file_path IN (SELECT file_path FROM collection_files WHERE collection_id IN (" + ids +
             ")) OR EXISTS (SELECT 1 FROM collection_folders cf WHERE cf.collection_id IN (" + ids +
             ") AND cf.library_root = f.library_root AND (cf.folder_path = '' OR "
             "substr(f.relative_path, 1, length(cf.folder_path)) = cf.folder_path) AND NOT EXISTS "
             "(SELECT 1 FROM collection_excluded ce WHERE ce.collection_id = cf.collection_id AND "
             "ce.library_root = f.library_root AND ce.relative_path = f.relative_path)))";
  } else if (q.favorites_only) {
    // Here an exclusion belongs to no particular folder: it cancels every favourite folder that
    // covers the file. A file in fav_files stays in even so.
    w.sql +=
        " AND (f.file_path IN (SELECT file_path FROM fav_files) OR (EXISTS (SELECT 1 FROM fav_folders ff WHERE "
        "ff.library_root = f.library_root AND (ff.folder_path = '' OR substr(f.relative_path, 1, "
        "length(ff.folder_path)) = ff.folder_path)) AND NOT EXISTS (SELECT 1 FROM fav_exclusions fe WHERE "
        "fe.library_root = f.library_root AND fe.relative_path = f.relative_path)))";
  }
  // Joined with AND, so an excluded folder removes files that the scopes or favourites let in.
  if (!q.excluded.empty()) w.sql += " AND NOT " + scope_condition(q.excluded, p);
  const auto& fl = q.filters;
  // The outer brackets keep the OR from loosening the conditions before it: channels 1 and 2 with
  // multichannel give "(f.channels IN (?,?) OR f.channels >= 3)".
  auto in_list = [&](const char* col, const std::vector<int64_t>& vals, bool or_multi) {
    w.sql += std::string(" AND (") + col + " IN (";
    for (size_t i = 0; i < vals.size(); ++i) w.sql += i ? ",?" : "?";
    p.insert(p.end(), vals.begin(), vals.end());
    w.sql += ")";
    if (or_multi) w.sql += " OR f.channels >= 3";
    w.sql += ")";
  };
  if (!fl.sample_rates.empty()) in_list("f.sample_rate", fl.sample_rates, false);
  if (fl.sample_rate_min) { w.sql += " AND f.sample_rate >= ?"; p.push_back(*fl.sample_rate_min); }
  if (fl.sample_rate_max) { w.sql += " AND f.sample_rate <= ?"; p.push_back(*fl.sample_rate_max); }
  // Listed channel counts and "multichannel" widen one another: either matches.
  if (!fl.channels.empty()) in_list("f.channels", fl.channels, fl.multichannel);
  else if (fl.multichannel) w.sql += " AND f.channels >= 3";
  if (fl.duration_min) { w.sql += " AND f.duration >= ?"; p.push_back(*fl.duration_min); }
  if (fl.duration_max) { w.sql += " AND f.duration <= ?"; p.push_back(*fl.duration_max); }
  // Ids go into the text as integers, so a long list uses up none of SQLite's bound parameters.
  if (q.within_ids) {
    if (q.within_ids->empty()) {
      w.sql += " AND 0";
    } else {
      w.sql += " AND f.id IN (";
      for (size_t i = 0; i < q.within_ids->size(); ++i) w.sql += (i ? "," : "") + std::to_string((*q.within_ids)[i]);
      w.sql += ")";
    }
  }
  return w;
}

// Adding, xor-shifting and multiplying by an odd constant can each be undone modulo 2^64, so under
// one seed two different ids never share a key and the order has no ties. Changing a constant
// changes the order every seed gives.
uint64_t shuffle_key(int64_t id, uint64_t seed) {
  uint64_t z = uint64_t(id) + seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace sidecar
