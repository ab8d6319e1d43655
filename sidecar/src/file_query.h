// What a browse or search request narrows to: folder, favourites or collection
// scope, excluded scopes, property filters, a search-within id list, shuffle.
// Parsing and SQL building are pure so they can be tested with tables.
#pragma once
#include "sqlite_db.h"

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sidecar {

struct ScopeEntry {
  std::string library_root;
  std::string folder_path;  // "" for the whole library, else ends with "/"
};

struct PropertyFilters {
  std::vector<int64_t> sample_rates;
  std::optional<int64_t> sample_rate_min, sample_rate_max;
  std::vector<int64_t> channels;
  bool multichannel = false;
  std::optional<double> duration_min, duration_max;
};

struct FileQuery {
  std::vector<ScopeEntry> scopes;  // empty: every library
  bool favorites_only = false;
  std::optional<int64_t> collection_id;
  std::vector<ScopeEntry> excluded;
  PropertyFilters filters;
  std::optional<std::vector<int64_t>> within_ids;
  bool shuffle = false;
  uint64_t seed = 0;
  bool ids_only = false;
  int64_t top_k = 50;
};

// Folder paths arrive with either separator and with or without slashes.
std::string normalize_folder_path(const std::string& folder);

// Parses the scope, option and filter keys from a JSON body.
std::expected<FileQuery, std::string> parse_file_query(const nlohmann::json& body);

// Turns query-string parameters into the JSON shape parse_file_query reads:
// JSON-text values (scopes, filters, excluded_scopes, within ids) are parsed,
// "true"/"false" become booleans and digits become numbers.
std::expected<nlohmann::json, std::string> query_params_to_json(const std::multimap<std::string, std::string>& params);

struct SqlWhere {
  std::string sql;  // a condition on the files table aliased "f"
  std::vector<SqlValue> params;
};

// `collection_ids`: the collection's subtree when the query names one.
// `left_out_roots`: libraries whose files are never answered (LibraryService::roots_left_out).
SqlWhere build_file_where(const FileQuery& q, const std::vector<std::string>& left_out_roots,
                          const std::vector<int64_t>& collection_ids);

// Deterministic order key of a file under a shuffle seed.
uint64_t shuffle_key(int64_t id, uint64_t seed);

}  // namespace sidecar
