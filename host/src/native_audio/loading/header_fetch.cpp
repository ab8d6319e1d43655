/*
 * Makes the two requests a load can begin with and turns each answer into one variant outcome.
 * fetch_stream_header accepts only a 206 from offset 0 with a strong entity tag; answers that
 * merely rule out streaming become StreamRefusal, while other failures become NativeLoadError.
 * fetch_whole_file passes the body through a ServedFileKeeper, which may end the transfer early.
 * Both report a timeout apart from other failures.
 */
#include "native_audio/loading/header_fetch.h"

#include <new>

#include "native_audio/loading/header_validators.h"
#include "native_audio/loading/served_file_keeper.h"

namespace native_audio {
namespace {

std::string prefix() { return std::string(kLoadCommand) + ": "; }

const char* reason_phrase(long s) {
  switch (s) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

NativeLoadError fetch_failed(const std::string& what, const std::string& detail) {
  return {"source_fetch_failed", prefix() + what + ": " + detail};
}

const char* kVersionTail =
    "; the streaming load requires an immutable version token - refusing (no fallback engine since S7)";

}  // namespace

std::string status_text(long status) {
  std::string s = std::to_string(status);
  const char* r = reason_phrase(status);
  // A status without a known phrase, such as 418, yields the bare number with no trailing blank.
  if (*r) s += std::string(" ") + r;
  return s;
}

HeaderOutcome fetch_stream_header(sidecar::SidecarHttpClient& client, const std::string& url, std::int64_t file_id,
                                  std::uint64_t count, std::chrono::steady_clock::time_point deadline) {
  sidecar::HttpRequest req;
  req.url = url;
  // Range ends are inclusive, so a count of 4096 asks for bytes=0-4095. A count of 0 would wrap in
  // the subtraction and asks for the single byte 0-0 instead.
  req.headers.emplace_back("Range", "bytes=0-" + std::to_string(count == 0 ? 0 : count - 1));
  req.deadline = deadline;
  // Only a 206 answer is worth its body; anything else is decided from the head.
  bool body_started = false;
  req.on_head = [&](long status, const std::vector<sidecar::Header>&) {
    body_started = status == 206;
    return body_started;
  };
  auto res = client.get(req);
  if (!res) {
    if (res.error().kind == sidecar::HttpErrorKind::Timeout) return FetchTimedOut{};
    // A body that breaks off after a 206 head only rules out streaming, so the load can still go
    // on to the whole file. Without such a head the failure is an error of the load.
    if (body_started) return StreamRefusal{prefix() + "header body read failed: " + res.error().text};
    return fetch_failed("header fetch failed", res.error().text);
  }
  // Comes before the status checks, so that a file the service cannot serve is not reported as
  // lacking range support or as a bare status.
  if (auto e = NativeLoadError::unavailable_from_headers(kLoadCommand, file_id, res->headers)) return *e;
  if (res->status == 200)
    return StreamRefusal{prefix() +
                         "the server ignored the Range request (200 whole-body); the streaming load requires range "
                         "support"};
  if (res->status != 206) return fetch_failed("header fetch failed", status_text(res->status));

  const auto cr_text = header_text(res->headers, "Content-Range");
  const auto cr = cr_text ? parse_content_range(*cr_text) : std::nullopt;
  if (!cr) return StreamRefusal{prefix() + "no exactly-parseable Content-Range on the header response"};
  // Only the start is fixed. The end may fall short of the request: a 1000-byte file answers a
  // request for 4096 bytes with 0-999/1000.
  if (cr->start != 0)
    return StreamRefusal{prefix() + "header range answered from offset " + std::to_string(cr->start) + " instead of 0"};
  const auto etag = header_text(res->headers, "ETag");
  if (!etag) return StreamRefusal{prefix() + "no entity tag on the stream response" + kVersionTail};
  // A weak tag such as W/"a" fails here. The later range reads send the tag in If-Range, which
  // works only with a strong one.
  if (!etag_is_strong(*etag))
    return StreamRefusal{prefix() + "entity tag " + debug_quoted(*etag) + " is not a strong validator" + kVersionTail};

  FetchedHeader h;
  h.total = cr->total;
  h.etag = *etag;
  h.last_modified = header_text(res->headers, "Last-Modified");
  h.rate_text = header_text(res->headers, "x-sonvex-sample-rate");
  h.layout_refused = layout_refused_from_headers(res->headers);
  h.bytes.assign(res->body.begin(), res->body.end());
  return h;
}

WholeOutcome fetch_whole_file(sidecar::SidecarHttpClient& client, const std::string& url, std::int64_t file_id,
                              std::chrono::steady_clock::time_point deadline) {
  sidecar::HttpRequest req;
  req.url = url;
  req.deadline = deadline;
  bool body_started = false;
  // A copy of the head, taken as it arrives: when the sink ends the transfer on purpose, the
  // result of get may hold no response to take the status and headers from.
  sidecar::HttpResponse head;
  req.on_head = [&](long status, const std::vector<sidecar::Header>& headers) {
    head.status = status;
    head.headers = headers;
    // The body of any other status is turned away, so an error page never reaches the keeper as if
    // it were the file.
    body_started = status >= 200 && status <= 299;
    return body_started;
  };
  WholeFile out;
  bool too_large = false;
  // Of a FLAC or a WAV only what the decoder needs is held, and the transfer ends after a WAV's
  // data; the body goes straight into the byte vector instead of through a text copy.
  ServedFileKeeper keeper;
  const KeptBytes keep = [&](std::span<const std::uint8_t> b) { out.bytes.insert(out.bytes.end(), b.begin(), b.end()); };
  req.body_sink = [&](std::string_view piece) {
    // Growing the vector can throw. The exception is caught inside the callback, so it does not
    // pass through the client, and is left as a flag to be read after get returns.
    try {
      keeper.feed(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()), keep);
      return !keeper.done() && !keeper.refusal();
    } catch (const std::bad_alloc&) {
      too_large = true;
      return false;
    } catch (const std::length_error&) {
      too_large = true;
      return false;
    }
  };
  auto res = client.get(req);
  // The sink's own verdicts are looked at before res, since a transfer it stopped could otherwise
  // be reported as a failed body read.
  if (too_large) {
    return NativeLoadError{"load_failed", prefix() + "the file is too large to load whole into memory"};
  }
  if (keeper.refusal()) return NativeLoadError{"load_failed", prefix() + *keeper.refusal()};
  if (keeper.done()) res = std::move(head);  // the transfer was ended with all that is wanted
  if (!res) {
    if (res.error().kind == sidecar::HttpErrorKind::Timeout) return FetchTimedOut{};
    if (body_started) return fetch_failed("stream body read failed", res.error().text);
    return fetch_failed("stream fetch failed", res.error().text);
  }
  if (auto e = NativeLoadError::unavailable_from_headers(kLoadCommand, file_id, res->headers)) return *e;
  if (res->status < 200 || res->status > 299) return fetch_failed("stream fetch failed", status_text(res->status));
  try {
    // finish may still pass held bytes to keep, so the vector can grow, and run out of memory,
    // here too.
    keeper.finish(keep);
  } catch (const std::bad_alloc&) {
    return NativeLoadError{"load_failed", prefix() + "the file is too large to load whole into memory"};
  }
  out.rate_text = header_text(res->headers, "x-sonvex-sample-rate");
  out.layout_refused = layout_refused_from_headers(res->headers);
  return out;
}

}  // namespace native_audio
