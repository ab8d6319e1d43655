// Writing replies, in one place for every route: the JSON envelope (its texts
// as wire text, wire/wire_names.h, so names of any bytes come back exactly), errors
// with their status, the bearer-token check, CORS for the front end's origin,
// and the one-piece replies the host's liveness probes expect.
#pragma once
#include "service_error.h"

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace sidecar {

inline constexpr const char* kFrontEndOrigin = "sonvex://localhost";

// {"success": true, "data": data, "error": null} with status 200.
void envelope_ok(httplib::Response& res, const nlohmann::json& data);
// {"success": false, "data": null, "error": e.code} with e.status.
void fail(httplib::Response& res, const ServiceError& e);
void reply(httplib::Response& res, const std::expected<nlohmann::json, ServiceError>& r);

// "Authorization: Bearer <token>", compared in constant time.
bool bearer_matches(const httplib::Request& req, const std::string& token);
// The same for the Authorization field's value.
bool bearer_value_matches(std::string_view authorization, const std::string& token);

// Preflights carry no token; only the front end's origin is granted.
void answer_preflight(const httplib::Request& req, httplib::Response& res);
// Grants the front end's origin and exposes the headers it reads; a reply that
// already carries its own grant is left alone.
void add_cors(const httplib::Request& req, httplib::Response& res);

// Writes status, headers and body in one piece with a Content-Length, never
// chunked, then closes the connection ("/ping" and "/health").
void send_whole_and_close(const httplib::Request& req, httplib::Response& res, int status, const std::string& body);

}  // namespace sidecar
