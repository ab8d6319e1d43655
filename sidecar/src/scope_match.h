// Whether a file lies in one of a search's folder scopes, asked as one SQL
// function over the whole list: a condition of one term per folder costs every
// row every term and is refused by SQLite past about a thousand terms, while a
// list as one value costs a row only a look-up per folder above it, however
// many folders a search names.
#pragma once
#include "file_query.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct sqlite3;

namespace sidecar {

// The SQL function the scope conditions call: in_scopes(list, library_root,
// relative_path) is 1 when the file lies in a scope of `list` (encode_scopes).
inline constexpr const char* kInScopesFunction = "in_scopes";

// The scopes as one SQL value: each library root and folder with its length.
std::string encode_scopes(const std::vector<ScopeEntry>& scopes);

class ScopeSet {
 public:
  // Nothing from a value encode_scopes did not write.
  static std::optional<ScopeSet> decode(std::string_view encoded);

  // The file lies in its library's scope, or under one of the scope's folders
  // (a folder ends with "/"; the names are compared byte for byte).
  bool holds(std::string_view library_root, std::string_view relative_path) const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Names = std::unordered_set<std::string, Hash, std::equal_to<>>;
  std::unordered_map<std::string, Names, Hash, std::equal_to<>> folders_;  // by library root; "" is all of it
};

// Adds in_scopes() to a connection; false when SQLite would not take it.
bool add_scope_function(sqlite3* db);

}  // namespace sidecar
