// /search/text, /search/audio, /search/audio-path and /library/browse: the
// scope and options of a request, handed to the search engine.
#include "example_sound.h"
#include "http_connections.h"
#include "http_reply.h"
#include "http_request.h"
#include "routes.h"
#include "search_engine.h"
#include "upload_scratch.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

namespace sidecar {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::json;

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

// What an example upload carried besides its sound.
struct ReceivedUpload {
  bool has_file = false;
  std::optional<std::string> within_ids;
};

// Reads an upload's body as it arrives. Of a multipart body, the first "file"
// part goes straight into `scratch` (passed over when there is none) and the
// first "within_ids" field into memory, held to the JSON body limit; other parts
// and any other body are passed over. What arrives, decoded, counts against the
// upload limit.
std::expected<ReceivedUpload, ServiceError> receive_upload(const Request& req, const httplib::ContentReader& read,
                                                           ScratchFile* scratch) {
  ReceivedUpload got;
  enum class Into { File, WithinIds, Nowhere } into = Into::Nowhere;
  uint64_t received = 0;
  bool too_large = false, stored = true;
  auto take = [&](const char* data, size_t n) {
    received += n;
    if (received > kMaxUploadBytes) return !(too_large = true);
    if (into == Into::File && scratch) return stored = scratch->append(data, n);
    if (into == Into::WithinIds) {
      if (got.within_ids->size() + n > kMaxJsonBodyBytes) return !(too_large = true);
      got.within_ids->append(data, n);
    }
    return true;
  };
  auto part_begins = [&](const httplib::MultipartFormData& part) {
    into = Into::Nowhere;
    if (part.name == "file" && !got.has_file) {
      got.has_file = true;
      into = Into::File;
    } else if (part.name == "within_ids" && !got.within_ids) {
      got.within_ids.emplace();
      into = Into::WithinIds;
    }
    return true;
  };
  const bool whole = req.is_multipart_form_data() ? read(part_begins, take) : read(take);
  if (whole) return got;
  if (too_large || current_body_too_large())
    return std::unexpected(ServiceError{413, "request_too_large: the upload went past " + std::to_string(kMaxUploadBytes) +
                                                 " bytes"});
  if (!stored) return std::unexpected(ServiceError{500, "cannot store upload"});
  return std::unexpected(ServiceError{400, "bad_request"});
}

// Searches by an uploaded sound. The body is read as it arrives, the sound into
// a scratch file that is decoded and removed, so an upload is never held whole.
// A refused upload is read too (its sound passed over), so that the client gets
// the answer rather than a connection cut under its upload; `body_read` says
// whether the whole body was.
std::expected<json, ServiceError> search_by_upload(const RouteContext& cx, const Request& req,
                                                   const httplib::ContentReader& read, bool& body_read) {
  const auto absent = sound_model_absent(cx.lib);
  std::optional<ScratchFile> scratch;
  if (!absent && req.is_multipart_form_data()) scratch.emplace(cx.lib.data_dir());
  auto upload = receive_upload(req, read, scratch && scratch->ok() ? &*scratch : nullptr);
  if (!upload) return std::unexpected(upload.error());
  body_read = true;
  if (absent) return std::unexpected(*absent);
  if (!upload->has_file) return std::unexpected(invalid_request("multipart field \"file\" is required"));
  if (!scratch->ok()) return std::unexpected(ServiceError{500, "cannot store upload"});
  std::multimap<std::string, std::string> params(req.params.begin(), req.params.end());
  if (upload->within_ids) params.emplace("within_ids", *upload->within_ids);
  auto j = params_json(params);
  if (!j) return std::unexpected(j.error());
  auto q = query_from_body(*j);
  if (!q) return std::unexpected(q.error());
  auto example = example_from_upload(cx.lib, scratch->path());
  if (!example) return std::unexpected(example.error());
  return search_by_descriptor(cx.lib, *q, example->descriptor, example->self_id);
}

void post_audio(const RouteContext& cx, const Request& req, Response& res, const httplib::ContentReader& read) {
  bool body_read = false;
  reply(res, search_by_upload(cx, req, read, body_read));
  // What was not read of the body would be taken for the next request.
  if (!body_read) res.set_header("Connection", "close");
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
    {Method::Post, "/search/audio", nullptr, post_audio},
    {Method::Post, "/search/audio-path", post_audio_path},
    {Method::Get, "/library/browse", get_browse},
};

}  // namespace

std::span<const Route> search_routes() { return kRoutes; }

}  // namespace sidecar
