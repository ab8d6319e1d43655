// /search/text, /search/audio, /search/audio-path and /library/browse: the
// scope and options of a request, handed to the search engine.
#include "example_sound.h"
#include "http_reply.h"
#include "http_request.h"
#include "routes.h"
#include "search_engine.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace sidecar {
namespace {

using httplib::Request;
using httplib::Response;

void post_text(const RouteContext& cx, const Request& req, Response& res) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  auto text = str_field(*body, "query");
  if (!text) return fail(res, text.error());
  auto q = query_from_body(*body);
  if (!q) return fail(res, q.error());
  std::string mode = body->value("mode", "hybrid");
  const auto& faults = cx.env.faults;
  if (faults.slow_query && *text == *faults.slow_query) {
    // Test-only: this one query answers late, so callers can check that an
    // older reply never replaces a newer one.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(faults.slow_query_ms);
    while (!cx.stopping && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double alpha = 0.6;
  if (body->contains("alpha") && !(*body)["alpha"].is_null()) {
    if (!(*body)["alpha"].is_number()) return fail(res, invalid_request("alpha must be a number"));
    alpha = (*body)["alpha"].get<double>();
  }
  reply(res, search_text(cx.lib, *q, *text, mode, alpha));
}

void post_audio(const RouteContext& cx, const Request& req, Response& res) {
  if (auto absent = sound_model_absent(cx.lib)) return fail(res, *absent);
  if (!req.is_multipart_form_data() || !req.has_file("file"))
    return fail(res, invalid_request("multipart field \"file\" is required"));
  std::multimap<std::string, std::string> params(req.params.begin(), req.params.end());
  if (req.has_file("within_ids")) params.emplace("within_ids", req.get_file_value("within_ids").content);
  auto j = params_json(params);
  if (!j) return fail(res, j.error());
  auto q = query_from_body(*j);
  if (!q) return fail(res, q.error());
  auto example = example_from_upload(cx.lib, req.get_file_value("file").content);
  if (!example) return fail(res, example.error());
  reply(res, search_by_descriptor(cx.lib, *q, example->descriptor, example->self_id));
}

void post_audio_path(const RouteContext& cx, const Request& req, Response& res) {
  auto body = body_json(req);
  if (!body) return fail(res, body.error());
  auto path = str_field(*body, "path");
  if (!path) return fail(res, path.error());
  auto q = query_from_body(*body);
  if (!q) return fail(res, q.error());
  if (auto absent = sound_model_absent(cx.lib)) return fail(res, *absent);
  auto example = example_from_path(cx.lib, *path);
  if (!example) return fail(res, example.error());
  reply(res, search_by_descriptor(cx.lib, *q, example->descriptor, example->self_id));
}

void get_browse(const RouteContext& cx, const Request& req, Response& res) {
  auto j = params_json(req.params);
  if (!j) return fail(res, j.error());
  int64_t limit = 100, offset = 0;
  if (j->contains("limit")) {
    if (!(*j)["limit"].is_number_integer() || (*j)["limit"].get<int64_t>() < 1)
      return fail(res, invalid_request("limit must be a positive integer"));
    limit = std::min<int64_t>((*j)["limit"].get<int64_t>(), 10000);
  }
  if (j->contains("offset")) {
    if (!(*j)["offset"].is_number_integer() || (*j)["offset"].get<int64_t>() < 0)
      return fail(res, invalid_request("offset must be 0 or more"));
    offset = (*j)["offset"].get<int64_t>();
  }
  j->erase("limit");
  j->erase("offset");
  auto q = query_from_body(*j);
  if (!q) return fail(res, q.error());
  reply(res, browse_files(cx.lib, *q, limit, offset));
}

const Route kRoutes[] = {
    {Method::Post, "/search/text", post_text},
    {Method::Post, "/search/audio", post_audio},
    {Method::Post, "/search/audio-path", post_audio_path},
    {Method::Get, "/library/browse", get_browse},
};

}  // namespace

std::span<const Route> search_routes() { return kRoutes; }

}  // namespace sidecar
