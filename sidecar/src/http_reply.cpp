/*
 * Builds the service's replies: JSON in a success/data/error envelope, CORS headers for one
 * front-end origin, the bearer check, and a short reply written straight to the socket. Envelopes
 * pass through dump_json, whichever of envelope_ok and fail makes them. The direct write needs the
 * socket that current_connection_fd gives while a request is being served; without one, the reply
 * is left to httplib.
 */
#include "http_reply.h"

#include "http_connections.h"
#include "wire_json.h"

#include <httplib.h>
#include <sodium.h>

#include <sys/socket.h>

namespace sidecar {
namespace {

using nlohmann::json;

// File names need not be UTF-8: every text goes out as wire text, which always is.
std::string dump_json(json j) {
  // Must come before dump, which throws on text that is not UTF-8. j is a copy, so the caller's
  // data stays as it was.
  json_to_wire(j);
  return j.dump();
}

}  // namespace

void envelope_ok(httplib::Response& res, const json& data) {
  res.status = 200;
  res.set_content(dump_json(json{{"success", true}, {"data", data}, {"error", nullptr}}), "application/json");
}

void fail(httplib::Response& res, const ServiceError& e) {
  res.status = e.status;
  res.set_content(dump_json(json{{"success", false}, {"data", nullptr}, {"error", e.code}}), "application/json");
}

void reply(httplib::Response& res, const std::expected<json, ServiceError>& r) {
  if (r) envelope_ok(res, *r);
  else fail(res, r.error());
}

bool bearer_matches(const httplib::Request& req, const std::string& token) {
  return bearer_value_matches(req.get_header_value("Authorization"), token);
}

bool bearer_value_matches(std::string_view got, const std::string& token) {
  const std::string expected = "Bearer " + token;
  // sodium_memcmp needs equal lengths, so sizes are compared first. It takes the same time
  // wherever the texts differ, so timing does not show how much of a token matched.
  return got.size() == expected.size() && sodium_memcmp(got.data(), expected.data(), got.size()) == 0;
}

void answer_preflight(const httplib::Request& req, httplib::Response& res) {
  res.status = 204;
  // Another origin gets a 204 without CORS headers, which a browser treats as a refusal.
  if (req.get_header_value("Origin") != kFrontEndOrigin) return;
  res.set_header("Access-Control-Allow-Origin", kFrontEndOrigin);
  res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "authorization, content-type, range, if-range");
  res.set_header("Access-Control-Max-Age", "600");
  res.set_header("Vary", "Origin");
}

void add_cors(const httplib::Request& req, httplib::Response& res) {
  // set_header adds a header rather than replacing it, and browsers reject a doubled
  // Access-Control-Allow-Origin.
  if (req.get_header_value("Origin") != kFrontEndOrigin || res.has_header("Access-Control-Allow-Origin")) return;
  res.set_header("Access-Control-Allow-Origin", kFrontEndOrigin);
  res.set_header("Access-Control-Expose-Headers",
                 "x-sonvex-error, x-sonvex-error-reason, x-sonvex-sample-rate, x-sonvex-layout, content-range, etag, "
                 "last-modified");
  res.set_header("Vary", "Origin");
}

void send_whole_and_close(const httplib::Request& req, httplib::Response& res, int status, const std::string& body) {
  std::string head = std::string("HTTP/1.1 ") + std::to_string(status) + (status == 200 ? " OK" : " Service Unavailable") +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n";
  if (req.get_header_value("Origin") == kFrontEndOrigin)
    head += std::string("Access-Control-Allow-Origin: ") + kFrontEndOrigin + "\r\nVary: Origin\r\n";
  // A HEAD is answered with the same head and no body.
  std::string whole = head + "\r\n" + (req.method == "HEAD" ? std::string() : body);
  const int fd = current_connection_fd();
  // MSG_NOSIGNAL turns a client that has gone into an error instead of a SIGPIPE, which would by
  // default end the process.
  if (fd >= 0 && ::send(fd, whole.data(), whole.size(), MSG_NOSIGNAL) == ssize_t(whole.size())) {
    // The reply is complete; the HTTP layer's own answer then fails on the shut socket.
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(body, "application/json");
}

}  // namespace sidecar
