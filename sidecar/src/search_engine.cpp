#include "search_engine.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>

namespace sidecar {
namespace {

using nlohmann::json;

std::expected<SqlWhere, ServiceError> where_for(LibraryService& lib, const FileQuery& q) {
  std::vector<int64_t> coll;
  if (q.favorites_only && q.collection_id) {
    coll = collection_subtree(lib.store().db(), *q.collection_id);
    if (coll.empty()) return std::unexpected(ServiceError{404, "collection_not_found"});
  }
  return build_file_where(q, lib.disabled_roots(), coll);
}

std::expected<std::vector<int64_t>, ServiceError> allowed_ids(LibraryService& lib, const FileQuery& q) {
  auto w = where_for(lib, q);
  if (!w) return std::unexpected(w.error());
  std::vector<int64_t> ids;
  auto r = lib.store().db().query("SELECT f.id FROM files f WHERE " + w->sql, w->params,
                                  [&](const SqlRow& row) { ids.push_back(row.i64(0)); });
  if (!r) return std::unexpected(ServiceError{500, r.error()});
  return ids;
}

struct Scored {
  int64_t id;
  double score;
  double semantic;
};

std::expected<json, ServiceError> reply_rows(LibraryService& lib, const FileQuery& q, std::vector<Scored> scored,
                                             const std::vector<std::string>& words) {
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (int64_t(scored.size()) > q.top_k) scored.resize(size_t(q.top_k));
  if (q.shuffle && !q.ids_only)
    std::sort(scored.begin(), scored.end(),
              [&](const Scored& a, const Scored& b) { return shuffle_key(a.id, q.seed) < shuffle_key(b.id, q.seed); });
  json out = json::array();
  if (q.ids_only) {
    for (const auto& s : scored) out.push_back(s.id);
    return out;
  }
  std::vector<int64_t> ids;
  for (const auto& s : scored) ids.push_back(s.id);
  auto files = lib.store().files_by_ids(ids);
  if (!files) return std::unexpected(ServiceError{500, files.error()});
  std::unordered_map<int64_t, const FileRecord*> by_id;
  for (const auto& f : *files) by_id[f.id] = &f;
  for (const auto& s : scored) {
    auto it = by_id.find(s.id);
    if (it == by_id.end()) continue;
    json row = file_row_json(*it->second);
    row["semantic_score"] = s.semantic;
    row["score"] = s.score;
    if (!words.empty()) row["matched_fields"] = matched_fields(keyword_fields(*it->second), words);
    out.push_back(row);
  }
  return out;
}

std::string fts_expression(const std::vector<std::string>& words) {
  std::string e;
  for (const auto& w : words) e += (e.empty() ? "" : " AND ") + ("\"" + w + "\"*");
  return e;
}

// One excluded word or phrase as a keyword match: the words in a row, the last
// one as a prefix, like the words of the query itself.
std::string fts_phrase(const std::vector<std::string>& words) {
  std::string e;
  for (const auto& w : words) e += (e.empty() ? "" : " ") + w;
  return "\"" + e + "\"*";
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Double-quoted runs (quotes kept) and runs of non-space characters.
std::vector<std::string> query_tokens(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (is_space(text[i])) { ++i; continue; }
    if (text[i] == '"') {
      size_t close = text.find('"', i + 1);
      if (close != std::string::npos) {
        out.push_back(text.substr(i, close - i + 1));
        i = close + 1;
        continue;
      }
    }
    size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// The average descriptor of a keyword match list plus the model's sound words:
// what a query "sounds like". All zeros when nothing is known.
std::vector<float> sound_probe(LibraryService& lib, const std::vector<int64_t>& matches,
                               const std::vector<std::string>& words) {
  auto model = lib.model();
  std::vector<float> probe(model->dimensions(), 0.0f);
  size_t used = 0;
  for (size_t i = 0; i < matches.size() && used < 20; ++i) {
    auto d = lib.descriptor_of(matches[i]);
    if (!d || d->size() != probe.size()) continue;
    for (size_t k = 0; k < probe.size(); ++k) probe[k] += (*d)[k];
    ++used;
  }
  if (used) for (auto& x : probe) x /= float(used);
  for (const auto& word : words) {
    auto t = model->terms.find(word);
    if (t == model->terms.end()) continue;
    for (size_t k = 0; k < probe.size(); ++k) probe[k] += t->second[k];
  }
  return probe;
}

bool any_nonzero(const std::vector<float>& v) {
  return std::any_of(v.begin(), v.end(), [](float x) { return x != 0; });
}

}  // namespace

ParsedQuery parse_query_exclusions(const std::string& text) {
  ParsedQuery out;
  auto tokens = query_tokens(text);
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == "NOT") {
      if (i + 1 >= tokens.size()) break;  // a trailing NOT names nothing
      std::string term = tokens[++i];
      if (!term.empty() && term.front() == '"') term.erase(0, 1);
      if (!term.empty() && term.back() == '"') term.pop_back();
      if (!term.empty()) out.exclusions.push_back(term);
      continue;
    }
    out.positive += (out.positive.empty() ? "" : " ") + tokens[i];
  }
  return out;
}

std::vector<std::string> query_words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || u >= 0x80) cur.push_back(char(std::tolower(u)));
    else if (!cur.empty()) { out.push_back(cur); cur.clear(); }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::vector<std::string> matched_fields(const KeywordFields& k, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  auto hit = [&](const std::string& field) {
    auto fw = query_words(field);
    for (const auto& q : words)
      for (const auto& w : fw)
        if (w.rfind(q, 0) == 0) return true;
    return false;
  };
  if (hit(k.file_name)) out.push_back("file_name");
  if (hit(k.folder)) out.push_back("folder");
  if (hit(k.description)) out.push_back("description");
  if (hit(k.info)) out.push_back("info");
  return out;
}

std::expected<json, ServiceError> browse_files(LibraryService& lib, const FileQuery& q, int64_t limit, int64_t offset) {
  auto w = where_for(lib, q);
  if (!w) return std::unexpected(w.error());
  auto& db = lib.store().db();
  auto total = db.scalar("SELECT count(*) FROM files f WHERE " + w->sql, w->params);
  if (!total) return std::unexpected(ServiceError{500, total.error()});
  json files = json::array();
  if (q.shuffle) {
    std::vector<int64_t> ids;
    db.query("SELECT f.id FROM files f WHERE " + w->sql, w->params, [&](const SqlRow& r) { ids.push_back(r.i64(0)); });
    std::sort(ids.begin(), ids.end(),
              [&](int64_t a, int64_t b) { return shuffle_key(a, q.seed) < shuffle_key(b, q.seed); });
    std::vector<int64_t> page;
    for (int64_t i = offset; i < int64_t(ids.size()) && i < offset + limit; ++i) page.push_back(ids[size_t(i)]);
    auto rows = lib.store().files_by_ids(page);
    if (!rows) return std::unexpected(ServiceError{500, rows.error()});
    for (const auto& f : *rows) files.push_back(file_row_json(f));
  } else {
    auto params = w->params;
    params.push_back(limit);
    params.push_back(offset);
    auto r = db.query(std::string("SELECT ") + kFileColumns + " FROM files f WHERE " + w->sql +
                          " ORDER BY f.library_root, f.relative_path LIMIT ? OFFSET ?",
                      params, [&](const SqlRow& row) { files.push_back(file_row_json(read_file_row(row))); });
    if (!r) return std::unexpected(ServiceError{500, r.error()});
  }
  return json{{"files", files}, {"total", *total}};
}

std::expected<json, ServiceError> search_text(LibraryService& lib, const FileQuery& q, const std::string& text,
                                              const std::string& mode, double alpha) {
  if (mode != "metadata" && mode != "semantic" && mode != "hybrid")
    return std::unexpected(ServiceError{400, "invalid_request: mode must be metadata, semantic or hybrid"});
  if (alpha < 0 || alpha > 1) return std::unexpected(ServiceError{400, "invalid_request: alpha must lie from 0 to 1"});
  if (mode != "metadata" && !lib.model_ready()) return std::unexpected(ServiceError{503, "model_loading"});
  const ParsedQuery parsed = parse_query_exclusions(text);
  auto words = query_words(parsed.positive);
  std::vector<std::vector<std::string>> excluded_phrases;
  for (const auto& e : parsed.exclusions)
    if (auto ew = query_words(e); !ew.empty()) excluded_phrases.push_back(std::move(ew));
  if (words.empty() && excluded_phrases.empty()) return json::array();
  const double w_sound = mode == "metadata" ? 0.0 : mode == "semantic" ? 1.0 : alpha;

  auto w = where_for(lib, q);
  if (!w) return std::unexpected(w.error());
  auto& db = lib.store().db();

  // What NOT names by its text (names, folders, embedded texts) leaves the list in every mode.
  std::unordered_set<int64_t> excluded;
  std::vector<int64_t> excluded_matches;  // best first, for what the excluded words sound like
  std::vector<std::string> excluded_words;
  for (const auto& phrase : excluded_phrases) {
    excluded_words.insert(excluded_words.end(), phrase.begin(), phrase.end());
    auto r = db.query("SELECT rowid FROM keywords WHERE keywords MATCH ? ORDER BY bm25(keywords)", {fts_phrase(phrase)},
                      [&](const SqlRow& row) {
                        if (excluded.insert(row.i64(0)).second) excluded_matches.push_back(row.i64(0));
                      });
    if (!r) return std::unexpected(ServiceError{500, r.error()});
  }

  std::unordered_map<int64_t, Scored> scored;
  std::vector<std::pair<int64_t, double>> kw;
  if (words.empty()) {
    // NOT alone: everything else in scope, in library order.
    auto ids = allowed_ids(lib, q);
    if (!ids) return std::unexpected(ids.error());
    for (int64_t id : *ids)
      if (!excluded.count(id)) scored[id] = Scored{id, 1.0, 0};
  } else {
    // Keyword side: bm25 over the keyword table, within the scope.
    auto params = w->params;
    params.insert(params.begin(), fts_expression(words));
    auto r = db.query(
        "SELECT keywords.rowid, -bm25(keywords) FROM keywords JOIN files f ON f.id = keywords.rowid "
        "WHERE keywords MATCH ? AND " + w->sql + " ORDER BY bm25(keywords) LIMIT 2000",
        params, [&](const SqlRow& row) {
          if (!excluded.count(row.i64(0))) kw.emplace_back(row.i64(0), row.f64(1));
        });
    if (!r) return std::unexpected(ServiceError{500, r.error()});
    double best = 0;
    for (const auto& [id, s] : kw) best = std::max(best, s);
    for (const auto& [id, s] : kw) scored[id] = Scored{id, (1 - w_sound) * (best > 0 ? s / best : 1.0), 0};
  }

  if (w_sound > 0 && !words.empty()) {
    // Sound side: what the best keyword matches sound like, plus sound words
    // of the model ("bright", "low", "short" ...), compared with every file.
    std::vector<int64_t> kw_ids;
    for (const auto& [id, s] : kw) kw_ids.push_back(id);
    auto probe = sound_probe(lib, kw_ids, words);
    // Toward sonic, NOT also removes sounds that are more like what it names
    // than like what the query asks for.
    std::vector<float> away;
    if (!excluded_words.empty()) away = sound_probe(lib, excluded_matches, excluded_words);
    const bool exclude_by_sound = !away.empty() && any_nonzero(away);
    constexpr double kSoundExclusionFloor = 0.5;
    if (any_nonzero(probe)) {
      auto ids = allowed_ids(lib, q);
      if (!ids) return std::unexpected(ids.error());
      std::unordered_set<int64_t> allowed(ids->begin(), ids->end());
      // Without keyword support a file needs a clear sound likeness to enter the list.
      const double entry_floor = mode == "semantic" ? 0.0 : 0.5;
      for (const auto& [id, vec] : lib.descriptors_snapshot()) {
        if (!allowed.count(id) || excluded.count(id)) continue;
        double sim = cosine_similarity(probe, vec);
        if (exclude_by_sound) {
          double unlike = cosine_similarity(away, vec);
          if (unlike >= kSoundExclusionFloor && unlike > sim) {
            scored.erase(id);
            continue;
          }
        }
        if (sim <= 0) continue;
        auto it = scored.find(id);
        if (it == scored.end()) {
          if (sim < entry_floor) continue;
          it = scored.emplace(id, Scored{id, 0, 0}).first;
        }
        it->second.semantic = sim;
        it->second.score += w_sound * sim;
      }
    }
  }
  std::vector<Scored> list;
  for (auto& [id, s] : scored)
    if (s.score > 0) list.push_back(s);
  std::sort(list.begin(), list.end(), [](const Scored& a, const Scored& b) { return a.id < b.id; });
  return reply_rows(lib, q, std::move(list), words);
}

std::expected<json, ServiceError> search_by_descriptor(LibraryService& lib, const FileQuery& q,
                                                       const std::vector<float>& example, int64_t exclude_id) {
  auto ids = allowed_ids(lib, q);
  if (!ids) return std::unexpected(ids.error());
  std::unordered_set<int64_t> allowed(ids->begin(), ids->end());
  std::vector<Scored> list;
  for (const auto& [id, vec] : lib.descriptors_snapshot()) {
    if (id == exclude_id || !allowed.count(id)) continue;
    double sim = cosine_similarity(example, vec);
    list.push_back(Scored{id, sim, std::max(0.0, sim)});
  }
  std::sort(list.begin(), list.end(), [](const Scored& a, const Scored& b) { return a.id < b.id; });
  return reply_rows(lib, q, std::move(list), {});
}

}  // namespace sidecar
