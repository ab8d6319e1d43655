/*
 * Packs a search's folder scopes into one string and answers, from inside SQLite, whether a file
 * lies in one of them. encode_scopes writes root and folder in turn, each prefixed with its byte
 * length, and ScopeSet::decode must read them in that same order. in_scopes decodes the string
 * when SQLite holds no set for it yet, then asks holds() for the row. A connection needs
 * add_scope_function before it runs a statement that calls in_scopes.
 */
#include "scope_match.h"

#include <sqlite3.h>

#include <charconv>
#include <memory>

namespace sidecar {
namespace {

void put(std::string& out, std::string_view part) {
  // The length counts bytes, so a name may itself hold digits or colons: "a:1/" becomes "4:a:1/".
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

// The next "<length>:<bytes>" of `in`, which it leaves behind.
std::optional<std::string_view> take(std::string_view& in) {
  size_t n = 0;
  const auto [after, ec] = std::from_chars(in.data(), in.data() + in.size(), n);
  if (ec != std::errc() || after == in.data() + in.size() || *after != ':') return std::nullopt;
  const size_t start = size_t(after - in.data()) + 1;
  // Compared by subtraction because start + n could wrap round for a huge length; `start` cannot
  // exceed the size, as the colon was found inside `in`.
  if (n > in.size() - start) return std::nullopt;
  const std::string_view part = in.substr(start, n);
  in.remove_prefix(start + n);
  return part;
}

std::string_view text_of(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, size_t(sqlite3_value_bytes(v))) : std::string_view();
}

// in_scopes(list, library_root, relative_path). The list is decoded once per
// statement: SQLite keeps it with the bound value it came from.
void in_scopes(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* scopes = static_cast<const ScopeSet*>(sqlite3_get_auxdata(ctx, 0));
  std::unique_ptr<ScopeSet> decoded;
  if (!scopes) {
    const auto* p = static_cast<const char*>(sqlite3_value_blob(argv[0]));
    auto set = ScopeSet::decode(p ? std::string_view(p, size_t(sqlite3_value_bytes(argv[0]))) : std::string_view());
    if (!set) return sqlite3_result_error(ctx, "in_scopes: the scope list cannot be read", -1);
    decoded = std::make_unique<ScopeSet>(std::move(*set));
    scopes = decoded.get();
  }
  // NULL is ruled out before text_of, which would turn it into an empty name that could match. The
  // answer is then 0, not NULL.
  const bool holds = sqlite3_value_type(argv[1]) != SQLITE_NULL && sqlite3_value_type(argv[2]) != SQLITE_NULL &&
                     scopes->holds(text_of(argv[1]), text_of(argv[2]));
  sqlite3_result_int(ctx, holds ? 1 : 0);
  // Handed over last: SQLite may free it at once.
  if (decoded) sqlite3_set_auxdata(ctx, 0, decoded.release(), [](void* p) { delete static_cast<ScopeSet*>(p); });
}

}  // namespace

std::string encode_scopes(const std::vector<ScopeEntry>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    put(out, s.library_root);
    put(out, s.folder_path);
  }
  return out;
}

std::optional<ScopeSet> ScopeSet::decode(std::string_view in) {
  ScopeSet set;
  while (!in.empty()) {
    const auto root = take(in);
    const auto folder = root ? take(in) : std::nullopt;
    if (!folder) return std::nullopt;
    set.folders_[std::string(*root)].emplace(*folder);
  }
  return set;
}

// For "drums/kicks/a.wav" it looks up "drums/", then "drums/kicks/". A file directly in the root
// has no slash, so it matches only through the empty folder.
bool ScopeSet::holds(std::string_view root, std::string_view relative_path) const {
  const auto it = folders_.find(root);
  if (it == folders_.end()) return false;
  const Names& folders = it->second;
  if (folders.count(std::string_view())) return true;
  // Each folder above the file: the path up to each of its slashes.
  for (size_t slash = relative_path.find('/'); slash != std::string_view::npos; slash = relative_path.find('/', slash + 1))
    if (folders.count(relative_path.substr(0, slash + 1))) return true;
  return false;
}

bool add_scope_function(sqlite3* db) {
  return sqlite3_create_function_v2(db, kInScopesFunction, 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, in_scopes, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace sidecar
