// Reading a request: its JSON body, typed fields, the file id in the path and
// the scope and option keys. Texts arrive as wire text (wire/wire_names.h) and
// are read back into the bytes they stand for. A request that cannot be read is
// refused with 400 "invalid_request: <detail>".
#pragma once
#include "file_query.h"
#include "service_error.h"

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace httplib {
struct Request;
}

namespace sidecar {

// What one request may carry: an example upload may be a long recording; every
// other body is a small JSON object whose lists hold at most kMaxListEntries.
inline constexpr size_t kMaxUploadBytes = 512ull * 1024 * 1024;
inline constexpr size_t kMaxJsonBodyBytes = 8ull * 1024 * 1024;
inline constexpr size_t kMaxListEntries = 100000;

// The most the request's body may hold: kMaxUploadBytes for an example upload, else kMaxJsonBodyBytes.
size_t body_limit(const httplib::Request& req);
// The body comes in chunks: the first Transfer-Encoding field says "chunked", as the parser reads it.
bool chunked_body(const httplib::Request& req);
// 413 for a declared body past the route's limit, 411 for a JSON body of unknown length.
std::optional<ServiceError> refuse_oversized_body(const httplib::Request& req);
// 415 for a body sent with a Content-Encoding other than "identity": the parser would
// inflate it past every limit above, and the page and the host never encode theirs.
std::optional<ServiceError> refuse_encoded_body(const httplib::Request& req);

// The body as a JSON object; an empty body is an empty object. Texts holding a
// NUL byte and lists longer than kMaxListEntries are refused.
std::expected<nlohmann::json, ServiceError> body_json(const httplib::Request& req);

// Text field; when not `required`, a missing or null field is "".
std::expected<std::string, ServiceError> str_field(const nlohmann::json& j, const char* key, bool required = true);
// Boolean field; a missing or null field is `fallback`, or refused without one.
std::expected<bool, ServiceError> bool_field(const nlohmann::json& j, const char* key, std::optional<bool> fallback);
std::expected<int64_t, ServiceError> int_field(const nlohmann::json& j, const char* key);

// The file id captured from "/file/{id}/...".
std::expected<int64_t, ServiceError> path_id(const httplib::Request& req);

// Scope, option and filter keys of a JSON body.
std::expected<FileQuery, ServiceError> query_from_body(const nlohmann::json& body);
// Query-string parameters in the JSON shape query_from_body reads.
std::expected<nlohmann::json, ServiceError> params_json(const std::multimap<std::string, std::string>& params);

}  // namespace sidecar
