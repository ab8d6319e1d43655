#include "http_service.h"

#include "http_connections.h"
#include "http_reply.h"
#include "http_request.h"
#include "routes.h"

#include <httplib.h>

namespace sidecar {

using httplib::Request;
using httplib::Response;

namespace {

// "/ping" has its own lane, the token's holders (the page, the host) theirs, and
// everyone else shares a small one.
Lane lane_of(const RequestHead* head, const std::string& token) {
  if (!head) return Lane::Open;
  if (head->method == "GET" && head->path == "/ping") return Lane::Ping;
  if (head->method != "OPTIONS" && bearer_value_matches(head->authorization, token)) return Lane::Main;
  return Lane::Open;
}

}  // namespace

HttpService::HttpService(LibraryService& lib, ServiceEnvironment env)
    : lib_(lib),
      env_(std::move(env)),
      server_(std::make_unique<GuardedServer>(
          ConnectionLimits{}, [token = env_.token](const RequestHead* head) { return lane_of(head, token); })),
      file_work_(kFileWorkPerLibrary, kFileWorkAtOnce) {
  server_->set_payload_max_length(kMaxUploadBytes);
  install_routes();
}

HttpService::~HttpService() = default;

std::expected<uint16_t, std::string> HttpService::bind() {
  auto port = server_->bind_guarded("127.0.0.1", env_.port);
  if (!port) return std::unexpected(port.error());
  return *port;
}

void HttpService::serve() { server_->serve_guarded(); }

void HttpService::stop() {
  stopping_ = true;
  // A search under way ends now rather than holding the stop up.
  lib_.store().db().interrupt_reads();
  server_->stop_guarded();
}

void HttpService::install_routes() {
  auto& s = *server_;

  // Runs once the head is read, before any of the body: a body is read only for
  // the token's holders, and only within its route's limit. A reply that leaves a
  // body unread ends the connection, whose next bytes would be that body.
  s.set_pre_routing_handler([this](const Request& req, Response& res) {
    if (req.method == "OPTIONS") {
      answer_preflight(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    // The host's liveness probe carries no token; the parser reads no body of a GET or HEAD.
    if (req.path == "/ping" && (req.method == "GET" || req.method == "HEAD"))
      return httplib::Server::HandlerResponse::Unhandled;
    if (!bearer_matches(req, env_.token)) {
      fail(res, {401, "unauthorized"});
      res.set_header("Connection", "close");
      add_cors(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    auto refused = refuse_encoded_body(req);
    if (!refused) refused = refuse_oversized_body(req);
    if (refused) {
      fail(res, *refused);
      res.set_header("Connection", "close");
      add_cors(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    limit_current_body(body_limit(req), chunked_body(req));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_post_routing_handler([](const Request& req, Response& res) { add_cors(req, res); });
  s.set_error_handler([](const Request& req, Response& res) {
    if (current_body_too_large()) {
      fail(res, {413, "request_too_large: the body went past " + std::to_string(body_limit(req)) + " bytes"});
      res.set_header("Connection", "close");
    } else if (res.body.empty()) {
      fail(res, {res.status, res.status == 404 ? "not_found" : "bad_request"});
    }
    add_cors(req, res);
  });
  s.set_exception_handler([](const Request& req, Response& res, std::exception_ptr ep) {
    std::string what = "internal_error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what += std::string(": ") + e.what();
    } catch (...) {
    }
    fail(res, {500, what});
    add_cors(req, res);
  });

  const RouteContext cx{lib_, env_, stopping_, pings_, file_work_};
  for (auto table : {service_routes(), file_routes(), search_routes(), library_routes(), favorite_routes(),
                     collection_routes()}) {
    for (const Route& r : table) {
      if (r.streamed) {
        s.Post(r.pattern, [cx, h = r.streamed](const Request& req, Response& res, const httplib::ContentReader& read) {
          h(cx, req, res, read);
        });
        continue;
      }
      auto handler = [cx, h = r.handler](const Request& req, Response& res) { h(cx, req, res); };
      switch (r.method) {
        case Method::Get: s.Get(r.pattern, handler); break;
        case Method::Post: s.Post(r.pattern, handler); break;
        case Method::Put: s.Put(r.pattern, handler); break;
        case Method::Delete: s.Delete(r.pattern, handler); break;
      }
    }
  }
}

}  // namespace sidecar
