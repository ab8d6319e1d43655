#include "http_request.h"

#include <httplib.h>

#include <stdexcept>

namespace sidecar {

using nlohmann::json;

std::expected<json, ServiceError> body_json(const httplib::Request& req) {
  if (req.body.empty()) return json::object();
  auto j = json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(invalid_request("body is not valid JSON"));
  if (!j.is_object()) return std::unexpected(invalid_request("body must be a JSON object"));
  return j;
}

std::expected<std::string, ServiceError> str_field(const json& j, const char* key, bool required) {
  if (!j.contains(key) || j[key].is_null()) {
    if (required) return std::unexpected(invalid_request(std::string(key) + " is required"));
    return std::string();
  }
  if (!j[key].is_string()) return std::unexpected(invalid_request(std::string(key) + " must be text"));
  return j[key].get<std::string>();
}

std::expected<bool, ServiceError> bool_field(const json& j, const char* key, std::optional<bool> fallback) {
  if (!j.contains(key) || j[key].is_null()) {
    if (fallback) return *fallback;
    return std::unexpected(invalid_request(std::string(key) + " is required"));
  }
  if (!j[key].is_boolean()) return std::unexpected(invalid_request(std::string(key) + " must be a boolean"));
  return j[key].get<bool>();
}

std::expected<int64_t, ServiceError> int_field(const json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number_integer())
    return std::unexpected(invalid_request(std::string(key) + " must be an integer"));
  return j[key].get<int64_t>();
}

std::expected<int64_t, ServiceError> path_id(const httplib::Request& req) {
  try {
    size_t used = 0;
    auto s = req.matches[1].str();
    int64_t id = std::stoll(s, &used);
    if (used != s.size()) throw std::invalid_argument("id");
    return id;
  } catch (...) {
    return std::unexpected(invalid_request("file id must be an integer"));
  }
}

std::expected<FileQuery, ServiceError> query_from_body(const json& body) {
  auto q = parse_file_query(body);
  if (!q) return std::unexpected(invalid_request(q.error()));
  return *q;
}

std::expected<json, ServiceError> params_json(const std::multimap<std::string, std::string>& params) {
  auto j = query_params_to_json(params);
  if (!j) return std::unexpected(invalid_request(j.error()));
  return *j;
}

}  // namespace sidecar
