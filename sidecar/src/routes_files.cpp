// /file/{id}/stream and /file/{id}/waveform: an indexed file's bytes, with the
// ranges and validators the audition cache relies on, and its coarse peaks.
#include "http_connections.h"
#include "http_reply.h"
#include "http_request.h"
#include "indexed_file.h"
#include "routes.h"
#include "stream_validators.h"

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

namespace sidecar {
namespace {

using httplib::Request;
using httplib::Response;
using std::chrono::seconds;

// Opening a file, and reading it for its peaks, may wait on the file system
// without end (a mount that stopped answering). That work runs aside and the
// request waits for it this long, then answers that the file's source cannot
// be reached and frees its thread. Generous: a slow disk is not a dead one.
constexpr seconds kOpenLimit{10};
constexpr seconds kPeaksLimit{60};

std::string content_type_for(const FileRecord& f) { return f.format == "flac" ? "audio/flac" : "audio/wav"; }

// An opened file whose descriptor closes with its last holder, whether the
// request that asked for it is still there or has given up waiting.
using SharedFile = std::shared_ptr<OpenedFile>;
SharedFile share(OpenedFile o) {
  return SharedFile(new OpenedFile(std::move(o)), [](OpenedFile* p) {
    if (p->fd >= 0) ::close(p->fd);
    delete p;
  });
}

void answer_unavailable(Response& res, const Unavailable& u) {
  res.set_header("x-sonvex-error", "file_unavailable");
  res.set_header("x-sonvex-error-reason", u.reason);
  fail(res, {u.status, "file_unavailable: " + u.reason});
}

// Work on a file that did not end in time (or found no room to start) is a source that cannot be reached.
const Unavailable kNotInTime{503, "unreachable"};

// Test runs only: opening a file of this name never ends, as on a mount that stopped answering.
[[noreturn]] void stall_for_good() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The indexed file a "/file/{id}/..." request names, opened. When it cannot
// be, the answer is already written.
SharedFile open_requested(const RouteContext& cx, const Request& req, Response& res) {
  auto id = path_id(req);
  if (!id) {
    fail(res, id.error());
    return nullptr;
  }
  auto rec = cx.lib.store().file_by_id(*id);
  if (!rec) {
    fail(res, storage_failure(rec.error()));
    return nullptr;
  }
  if (!*rec) {
    // An id names one file for ever: one that names none now was a file that left the index, and
    // the player says so as it does for a file gone from its library.
    res.set_header("x-sonvex-error", "file_unavailable");
    res.set_header("x-sonvex-error-reason", "missing");
    fail(res, ServiceError{404, "unknown_file"});
    return nullptr;
  }
  const bool stall = cx.env.faults.stall_on_file &&
                     std::filesystem::path((*rec)->file_path).filename() == *cx.env.faults.stall_on_file;
  using Outcome = std::expected<SharedFile, Unavailable>;
  auto opened = cx.file_work.run<Outcome>(
      (*rec)->library_root,
      [&lib = cx.lib, f = **rec, stall]() -> Outcome {
        if (stall) stall_for_good();
        auto o = open_indexed(lib, f);
        if (!o) return std::unexpected(o.error());
        return share(std::move(*o));
      },
      kOpenLimit);
  if (!opened || !*opened) {
    answer_unavailable(res, opened ? opened->error() : kNotInTime);
    return nullptr;
  }
  return std::move(**opened);
}

void get_stream(const RouteContext& cx, const Request& req, Response& res) {
  auto o = open_requested(cx, req, res);
  if (!o) return;
  const uint64_t size = o->size;
  res.set_header("ETag", o->etag);
  res.set_header("Last-Modified", o->last_modified);
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("x-sonvex-sample-rate", std::to_string(o->sample_rate));
  if (o->layout_refused) res.set_header("x-sonvex-layout", "refused");
  // Ranges are decided here (If-Range included), never by the HTTP layer. Several
  // Range fields are read as one list, which is then no single range.
  std::string range_header;
  for (size_t i = 0, n = req.get_header_value_count(kRangeAsSent); i < n; ++i)
    range_header += (i ? ", " : "") + req.get_header_value(kRangeAsSent, i);
  RangeDecision d;
  if (!range_header.empty() && if_range_allows(req.get_header_value("If-Range"), o->etag, o->last_modified))
    d = decide_range(range_header, size);
  if (d.verdict == RangeVerdict::Unsatisfiable) {
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return fail(res, {416, "range_not_satisfiable"});
  }
  uint64_t first = 0, length = size;
  if (d.verdict == RangeVerdict::Satisfiable) {
    first = d.range.first;
    length = d.range.last - d.range.first + 1;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(d.range.first) + "-" + std::to_string(d.range.last) +
                                        "/" + std::to_string(size));
  } else {
    res.status = 200;
  }
  const std::string content_type = content_type_for(o->record);
  if (length == 0) {
    res.set_content("", content_type);
    return;
  }
  res.set_content_provider(
      size_t(length), content_type,
      [o, first](size_t offset, size_t want, httplib::DataSink& sink) {
        char buf[65536];
        size_t n = std::min(want, sizeof buf);
        ssize_t got = ::pread(o->fd, buf, n, off_t(first + offset));
        if (got <= 0) return false;
        return sink.write(buf, size_t(got));
      });
}

void get_waveform(const RouteContext& cx, const Request& req, Response& res) {
  auto o = open_requested(cx, req, res);
  if (!o) return;
  using Outcome = std::expected<std::string, ServiceError>;
  auto bytes = cx.file_work.run<Outcome>(
      o->record.library_root,
      [&store = cx.lib.store(), f = o->record, version = o->etag] { return waveform_peaks(store, f, version); },
      kPeaksLimit);
  if (!bytes) return answer_unavailable(res, kNotInTime);
  if (!*bytes) return fail(res, bytes->error());
  res.set_content(**bytes, "application/octet-stream");
}

const Route kRoutes[] = {
    {Method::Get, R"(/file/([^/]+)/stream)", get_stream},
    {Method::Get, R"(/file/([^/]+)/waveform)", get_waveform},
};

}  // namespace

std::span<const Route> file_routes() { return kRoutes; }

}  // namespace sidecar
