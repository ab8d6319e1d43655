// Reading a request: its JSON body, typed fields, the file id in the path and
// the scope and option keys. A request that cannot be read is refused with
// 400 "invalid_request: <detail>".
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

// The body as a JSON object; an empty body is an empty object.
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
