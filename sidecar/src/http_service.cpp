#include "http_service.h"

#include "audio_file.h"
#include "coarse_peaks.h"
#include "favorites.h"
#include "file_query.h"
#include "search_engine.h"
#include "stream_validators.h"

#include <httplib.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace sidecar {
namespace {

using nlohmann::json;
using httplib::Request;
using httplib::Response;

// File names need not be UTF-8; such bytes are replaced rather than failing the reply.
std::string dump_json(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void envelope_ok(Response& res, const json& data) {
  res.status = 200;
  res.set_content(dump_json(json{{"success", true}, {"data", data}, {"error", nullptr}}), "application/json");
}

void envelope_err(Response& res, int status, const std::string& error) {
  res.status = status;
  res.set_content(dump_json(json{{"success", false}, {"data", nullptr}, {"error", error}}), "application/json");
}

// Error words map to statuses: not-found words 404, conflicts 409, the rest 400.
void fail(Response& res, const std::string& error) {
  auto word = error.substr(0, error.find(':'));
  int status = 400;
  if (word == "collection_not_found" || word == "library_not_found" || word == "favorite_folder_not_found" ||
      word == "unknown_file" || word == "not_found")
    status = 404;
  else if (word == "collection_name_taken" || word == "ingest_running" || word == "collection_has_children" ||
           word == "library_overlaps")
    status = 409;
  else if (word.rfind("sql error", 0) == 0)
    status = 500;
  envelope_err(res, status, error);
}

std::expected<json, std::string> body_json(const Request& req) {
  if (req.body.empty()) return json::object();
  auto j = json::parse(req.body, nullptr, false);
  if (j.is_discarded()) return std::unexpected("invalid_request: body is not valid JSON");
  if (!j.is_object()) return std::unexpected("invalid_request: body must be a JSON object");
  return j;
}

std::expected<std::string, std::string> str_field(const json& j, const char* key, bool required = true) {
  if (!j.contains(key) || j[key].is_null()) {
    if (required) return std::unexpected(std::string("invalid_request: ") + key + " is required");
    return std::string();
  }
  if (!j[key].is_string()) return std::unexpected(std::string("invalid_request: ") + key + " must be text");
  return j[key].get<std::string>();
}

std::expected<bool, std::string> bool_field(const json& j, const char* key, std::optional<bool> fallback) {
  if (!j.contains(key) || j[key].is_null()) {
    if (fallback) return *fallback;
    return std::unexpected(std::string("invalid_request: ") + key + " is required");
  }
  if (!j[key].is_boolean()) return std::unexpected(std::string("invalid_request: ") + key + " must be a boolean");
  return j[key].get<bool>();
}

std::expected<int64_t, std::string> int_field(const json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number_integer())
    return std::unexpected(std::string("invalid_request: ") + key + " must be an integer");
  return j[key].get<int64_t>();
}

// Locates the accepted socket of a request by its peer address, so "/ping" can
// be answered in one write and closed whatever the HTTP layer would do next.
int find_connection_fd(const std::string& peer_addr, int peer_port, uint16_t local_port) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  int found = -1;
  while (auto* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (fd <= 2) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != local_port) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof buf);
    if (ntohs(peer.sin_port) == peer_port && peer_addr == buf) {
      found = fd;
      break;
    }
  }
  closedir(d);
  return found;
}

void add_cors(const Request& req, Response& res);

// "/ping" and "/health" are written in one piece with a Content-Length, never
// chunked, and the connection is closed right after, as the host's probes expect.
void send_whole_and_close(const Request& req, Response& res, uint16_t port, int status, const std::string& body) {
  std::string head = std::string("HTTP/1.1 ") + std::to_string(status) + (status == 200 ? " OK" : " Service Unavailable") +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n";
  if (req.get_header_value("Origin") == kFrontEndOrigin)
    head += std::string("Access-Control-Allow-Origin: ") + kFrontEndOrigin + "\r\nVary: Origin\r\n";
  std::string reply = head + "\r\n" + body;
  int fd = find_connection_fd(req.remote_addr, req.remote_port, port);
  if (fd >= 0 && ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == ssize_t(reply.size())) {
    // The reply is complete; the HTTP layer's own answer then fails on the shut socket.
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(body, "application/json");
}

void add_cors(const Request& req, Response& res) {
  if (req.get_header_value("Origin") != kFrontEndOrigin || res.has_header("Access-Control-Allow-Origin")) return;
  res.set_header("Access-Control-Allow-Origin", kFrontEndOrigin);
  res.set_header("Access-Control-Expose-Headers",
                 "x-sonvex-error, x-sonvex-error-reason, x-sonvex-sample-rate, x-sonvex-layout, content-range, etag, "
                 "last-modified");
  res.set_header("Vary", "Origin");
}

struct Unavailable {
  int status;
  std::string reason;  // "missing", "unreachable" or "unreadable"
};

void answer_unavailable(Response& res, const Unavailable& u) {
  res.status = u.status;
  res.set_header("x-sonvex-error", "file_unavailable");
  res.set_header("x-sonvex-error-reason", u.reason);
  res.set_content(json{{"success", false}, {"data", nullptr}, {"error", "file_unavailable: " + u.reason}}.dump(),
                  "application/json");
}

Unavailable classify_open_error(int err, LibraryService& lib, const FileRecord& f) {
  if (err == ENOENT || err == ENOTDIR) {
    // A file gone from a library that is itself reachable is missing; a
    // library folder that cannot be read is an unreachable source.
    if (lib.root_reachable(f.library_root)) return {404, "missing"};
    return {503, "unreachable"};
  }
  if (err == EACCES || err == EPERM) return {403, "unreadable"};
  return {503, "unreachable"};
}

std::string content_type_for(const FileRecord& f) { return f.format == "flac" ? "audio/flac" : "audio/wav"; }

struct OpenedFile {
  int fd = -1;
  struct stat st {};
  std::string etag, last_modified;
  int64_t sample_rate = 0;
  bool layout_refused = false;
};

std::expected<OpenedFile, Unavailable> open_indexed(LibraryService& lib, const FileRecord& f) {
  OpenedFile o;
  o.fd = ::open(f.file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (o.fd < 0) return std::unexpected(classify_open_error(errno, lib, f));
  if (fstat(o.fd, &o.st) != 0 || !S_ISREG(o.st.st_mode)) {
    ::close(o.fd);
    return std::unexpected(Unavailable{503, "unreachable"});
  }
  int64_t mtime_ns = int64_t(o.st.st_mtim.tv_sec) * 1000000000 + o.st.st_mtim.tv_nsec;
  o.etag = make_etag({uint64_t(o.st.st_dev), uint64_t(o.st.st_ino), uint64_t(o.st.st_size), mtime_ns});
  o.last_modified = http_date(o.st.st_mtim.tv_sec);
  o.sample_rate = f.sample_rate;
  o.layout_refused = f.layout_refused;
  if (o.st.st_size != f.size || mtime_ns != f.mtime_ns) {
    // Changed since it was indexed: declare what the file says now.
    if (auto info = probe_audio_file(f.file_path)) {
      o.sample_rate = info->sample_rate;
      o.layout_refused = info->layout_refused;
    }
  }
  return o;
}

std::expected<int64_t, std::string> path_id(const Request& req) {
  try {
    size_t used = 0;
    auto s = req.matches[1].str();
    int64_t id = std::stoll(s, &used);
    if (used != s.size()) throw std::invalid_argument("id");
    return id;
  } catch (...) {
    return std::unexpected("invalid_request: file id must be an integer");
  }
}

json setup_json(const ServiceConfig& c) {
  json paths = json::array(), sources = json::object();
  for (const auto& r : c.library_roots) {
    paths.push_back(r.path);
    sources[r.path] = r.source_path;
  }
  return {{"paths", paths}, {"source_paths", sources}};
}

json device_json(const ServiceConfig& c) {
  double mem_gb = 0;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  long kb = 0;
  std::string unit;
  while (meminfo >> key >> kb >> unit)
    if (key == "MemAvailable:") { mem_gb = double(kb) / (1024.0 * 1024.0); break; }
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  int64_t batch = std::max<int64_t>(1, std::lround(double(hw) * 8 * c.resource_usage));
  return {{"gpu_name", nullptr},
          {"active_device", c.active_device},
          {"available_devices", json::array({"cpu"})},
          {"available_memory_gb", std::round(mem_gb * 10) / 10},
          {"batch_size", batch},
          {"resource_usage", c.resource_usage}};
}

std::expected<FileQuery, std::string> query_from_body(const json& body) {
  auto q = parse_file_query(body);
  if (!q) return std::unexpected("invalid_request: " + q.error());
  return q;
}

void reply_search(Response& res, const std::expected<json, SearchError>& r) {
  if (r) envelope_ok(res, *r);
  else envelope_err(res, r.error().status, r.error().code);
}

bool paths_overlap(const std::string& a, const std::string& b) {
  auto inside = [](const std::string& x, const std::string& y) { return x.size() > y.size() && x.rfind(y + "/", 0) == 0; };
  return a == b || inside(a, b) || inside(b, a);
}

}  // namespace

HttpService::HttpService(LibraryService& lib, ServiceEnvironment env)
    : lib_(lib), env_(std::move(env)), server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_->set_payload_max_length(512ull * 1024 * 1024);
  install_routes();
}

HttpService::~HttpService() = default;

std::expected<uint16_t, std::string> HttpService::bind() {
  int port = env_.port ? (server_->bind_to_port("127.0.0.1", env_.port) ? env_.port : -1)
                       : server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(env_.port));
  port_ = uint16_t(port);
  return port_;
}

void HttpService::serve() { server_->listen_after_bind(); }

void HttpService::stop() {
  stopping_ = true;
  server_->stop();
}

void HttpService::install_routes() {
  auto& s = *server_;

  s.set_pre_routing_handler([this](const Request& req, Response& res) {
    if (req.method == "OPTIONS") {
      // Preflights carry no token; only the front end's origin is granted.
      res.status = 204;
      if (req.get_header_value("Origin") == kFrontEndOrigin) {
        res.set_header("Access-Control-Allow-Origin", kFrontEndOrigin);
        res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "authorization, content-type, range, if-range");
        res.set_header("Access-Control-Max-Age", "600");
        res.set_header("Vary", "Origin");
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path == "/ping") return httplib::Server::HandlerResponse::Unhandled;
    const std::string expected = "Bearer " + env_.token;
    const std::string got = req.get_header_value("Authorization");
    bool ok = got.size() == expected.size() && sodium_memcmp(got.data(), expected.data(), got.size()) == 0;
    if (!ok) {
      envelope_err(res, 401, "unauthorized");
      add_cors(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_post_routing_handler([](const Request& req, Response& res) { add_cors(req, res); });
  s.set_error_handler([](const Request& req, Response& res) {
    if (res.body.empty()) envelope_err(res, res.status, res.status == 404 ? "not_found" : "bad_request");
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
    envelope_err(res, 500, what);
    add_cors(req, res);
  });

  // ---- process contract ----
  s.Get("/ping", [this](const Request& req, Response& res) {
    unsigned n = ++pings_;
    const auto& f = env_.faults;
    if (f.hang_ping || (f.hang_ping_after && n > *f.hang_ping_after)) {
      while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;
    }
    int status = f.ping_503 ? 503 : 200;
    std::string body = json{{"success", status == 200},
                            {"data", {{"warming", !lib_.model_ready()}}},
                            {"error", status == 200 ? json(nullptr) : json("unavailable")}}
                           .dump();
    send_whole_and_close(req, res, port_, status, body);
  });

  s.Get("/health", [this](const Request& req, Response& res) {
    json data = {{"status", "ok"},
                 {"audio_files_count", lib_.store().file_count()},
                 {"fts5_row_count", lib_.store().keyword_row_count()},
                 {"device", lib_.config().active_device},
                 {"model_ready", lib_.model_ready()}};
    send_whole_and_close(req, res, port_, 200, json{{"success", true}, {"data", data}, {"error", nullptr}}.dump());
  });

  // ---- files ----
  s.Get(R"(/file/([^/]+)/stream)", [this](const Request& req, Response& res) {
    auto id = path_id(req);
    if (!id) return fail(res, id.error());
    auto rec = lib_.store().file_by_id(*id);
    if (!rec) return envelope_err(res, 500, rec.error());
    if (!*rec) return envelope_err(res, 404, "unknown_file");
    const FileRecord& f = **rec;
    auto opened = open_indexed(lib_, f);
    if (!opened) return answer_unavailable(res, opened.error());
    auto o = std::make_shared<OpenedFile>(*opened);
    const uint64_t size = uint64_t(o->st.st_size);
    res.set_header("ETag", o->etag);
    res.set_header("Last-Modified", o->last_modified);
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("x-sonvex-sample-rate", std::to_string(o->sample_rate));
    if (o->layout_refused) res.set_header("x-sonvex-layout", "refused");
    // Ranges are decided here (If-Range included), never by the HTTP layer.
    const std::string range_header = req.get_header_value("Range");
    const_cast<Request&>(req).ranges.clear();
    RangeDecision d;
    if (!range_header.empty() && if_range_allows(req.get_header_value("If-Range"), o->etag, o->last_modified))
      d = decide_range(range_header, size);
    if (d.verdict == RangeVerdict::Unsatisfiable) {
      ::close(o->fd);
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content(json{{"success", false}, {"data", nullptr}, {"error", "range_not_satisfiable"}}.dump(),
                      "application/json");
      return;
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
    if (length == 0) {
      ::close(o->fd);
      res.set_content("", content_type_for(f));
      return;
    }
    res.set_content_provider(
        size_t(length), content_type_for(f),
        [o, first](size_t offset, size_t want, httplib::DataSink& sink) {
          char buf[65536];
          size_t n = std::min(want, sizeof buf);
          ssize_t got = ::pread(o->fd, buf, n, off_t(first + offset));
          if (got <= 0) return false;
          return sink.write(buf, size_t(got));
        },
        [o](bool) { ::close(o->fd); });
  });

  s.Get(R"(/file/([^/]+)/waveform)", [this](const Request& req, Response& res) {
    auto id = path_id(req);
    if (!id) return fail(res, id.error());
    auto rec = lib_.store().file_by_id(*id);
    if (!rec) return envelope_err(res, 500, rec.error());
    if (!*rec) return envelope_err(res, 404, "unknown_file");
    auto opened = open_indexed(lib_, **rec);
    if (!opened) return answer_unavailable(res, opened.error());
    ::close(opened->fd);
    if (auto cached = lib_.store().cached_peaks(*id, opened->etag)) {
      res.set_content(*cached, "application/octet-stream");
      return;
    }
    auto info = probe_audio_file((*rec)->file_path);
    if (!info) return envelope_err(res, 422, "undecodable_audio: " + info.error());
    std::string bytes;
    if (info->frames > 0) {
      StreamingPeaks peaks(info->channels, info->frames, kCoarsePeakCount);
      auto streamed = stream_audio_file((*rec)->file_path, [&](const std::vector<const float*>& ch, size_t frames) {
        peaks.add(ch, frames);
      });
      if (!streamed) return envelope_err(res, 422, "undecodable_audio: " + streamed.error());
      bytes = encode_coarse_peaks(peaks.result());
    } else {
      // A stream that does not declare its length is decoded whole.
      auto audio = decode_audio_file((*rec)->file_path);
      if (!audio) return envelope_err(res, 422, "undecodable_audio: " + audio.error());
      bytes = encode_coarse_peaks(compute_coarse_peaks(audio->channels, kCoarsePeakCount));
    }
    lib_.store().store_peaks(*id, opened->etag, bytes);
    res.set_content(bytes, "application/octet-stream");
  });

  // ---- search ----
  s.Post("/search/text", [this](const Request& req, Response& res) {
    auto body = body_json(req);
    if (!body) return fail(res, body.error());
    auto text = str_field(*body, "query");
    if (!text) return fail(res, text.error());
    auto q = query_from_body(*body);
    if (!q) return fail(res, q.error());
    std::string mode = body->value("mode", "hybrid");
    if (env_.faults.slow_query && *text == *env_.faults.slow_query) {
      // Test-only: this one query answers late, so callers can check that an
      // older reply never replaces a newer one.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(env_.faults.slow_query_ms);
      while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double alpha = 0.6;
    if (body->contains("alpha") && !(*body)["alpha"].is_null()) {
      if (!(*body)["alpha"].is_number()) return fail(res, "invalid_request: alpha must be a number");
      alpha = (*body)["alpha"].get<double>();
    }
    reply_search(res, search_text(lib_, *q, *text, mode, alpha));
  });

  s.Post("/search/audio", [this](const Request& req, Response& res) {
    if (!lib_.model_ready()) return envelope_err(res, 503, "model_loading");
    if (!req.is_multipart_form_data() || !req.has_file("file"))
      return fail(res, "invalid_request: multipart field \"file\" is required");
    std::multimap<std::string, std::string> params(req.params.begin(), req.params.end());
    if (req.has_file("within_ids")) params.emplace("within_ids", req.get_file_value("within_ids").content);
    auto j = query_params_to_json(params);
    if (!j) return fail(res, "invalid_request: " + j.error());
    auto q = query_from_body(*j);
    if (!q) return fail(res, q.error());
    // The upload is decoded from a private temporary file, removed at once.
    std::filesystem::create_directories(lib_.data_dir() + "/tmp");
    std::string tmpl = lib_.data_dir() + "/tmp/upload-XXXXXX";
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return envelope_err(res, 500, "cannot store upload");
    const auto& content = req.get_file_value("file").content;
    bool written = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
    ::close(fd);
    auto model = lib_.model();
    std::expected<DecodedAudio, std::string> audio =
        written ? decode_audio_seconds(tmpl, model->max_seconds) : std::unexpected(std::string("cannot store upload"));
    ::unlink(tmpl.c_str());
    if (!audio) return envelope_err(res, 422, "unsupported_audio: " + audio.error());
    auto desc = compute_descriptor(*model, mono_mix(*audio), audio->info.sample_rate);
    reply_search(res, search_by_descriptor(lib_, *q, desc, -1));
  });

  s.Post("/search/audio-path", [this](const Request& req, Response& res) {
    auto body = body_json(req);
    if (!body) return fail(res, body.error());
    auto path = str_field(*body, "path");
    if (!path) return fail(res, path.error());
    auto q = query_from_body(*body);
    if (!q) return fail(res, q.error());
    if (!lib_.model_ready()) return envelope_err(res, 503, "model_loading");
    auto rec = lib_.store().file_by_path(*path);
    if (!rec) return envelope_err(res, 500, rec.error());
    std::vector<float> desc;
    int64_t self = -1;
    if (!*rec) {
      // Only sounds inside a configured library are read as examples.
      auto cfg = lib_.config();
      bool inside = std::any_of(cfg.library_roots.begin(), cfg.library_roots.end(),
                                [&](const LibraryRoot& r) { return path->rfind(r.path + "/", 0) == 0; });
      if (!inside) return envelope_err(res, 404, "unknown_file");
    }
    if (*rec && (*rec)->analyzed_with == lib_.model()->version && (*rec)->descriptor.size() == lib_.model()->dimensions()) {
      desc = (*rec)->descriptor;
      self = (*rec)->id;
    } else {
      auto audio = decode_audio_seconds(*path, lib_.model()->max_seconds);
      if (!audio) return envelope_err(res, 404, "unknown_file: " + audio.error());
      desc = compute_descriptor(*lib_.model(), mono_mix(*audio), audio->info.sample_rate);
      if (*rec) self = (*rec)->id;
    }
    reply_search(res, search_by_descriptor(lib_, *q, desc, self));
  });

  s.Get("/library/browse", [this](const Request& req, Response& res) {
    std::multimap<std::string, std::string> params(req.params.begin(), req.params.end());
    auto j = query_params_to_json(params);
    if (!j) return fail(res, "invalid_request: " + j.error());
    int64_t limit = 100, offset = 0;
    if (j->contains("limit")) {
      if (!(*j)["limit"].is_number_integer() || (*j)["limit"].get<int64_t>() < 1)
        return fail(res, "invalid_request: limit must be a positive integer");
      limit = std::min<int64_t>((*j)["limit"].get<int64_t>(), 10000);
    }
    if (j->contains("offset")) {
      if (!(*j)["offset"].is_number_integer() || (*j)["offset"].get<int64_t>() < 0)
        return fail(res, "invalid_request: offset must be 0 or more");
      offset = (*j)["offset"].get<int64_t>();
    }
    j->erase("limit");
    j->erase("offset");
    auto q = query_from_body(*j);
    if (!q) return fail(res, q.error());
    reply_search(res, browse_files(lib_, *q, limit, offset));
  });

  // ---- library ----
  s.Get("/library/status", [this](const Request&, Response& res) { envelope_ok(res, lib_.status_json()); });
  s.Get("/library/setup", [this](const Request&, Response& res) { envelope_ok(res, setup_json(lib_.config())); });

  s.Post("/library/setup", [this](const Request& req, Response& res) {
    auto body = body_json(req);
    if (!body) return fail(res, body.error());
    if (!body->contains("paths") || !(*body)["paths"].is_array())
      return fail(res, "invalid_request: paths must be a list of folder paths");
    std::vector<LibraryRoot> wanted;
    for (const auto& p : (*body)["paths"]) {
      if (!p.is_string()) return fail(res, "invalid_request: paths must be a list of folder paths");
      auto norm = normalize_root_path(p.get<std::string>());
      if (!norm) return fail(res, "invalid_request: " + norm.error());
      if (!std::filesystem::is_directory(*norm)) return fail(res, "library_not_found: " + *norm);
      bool dup = false;
      for (const auto& w : wanted) {
        if (w.path == *norm) { dup = true; break; }
        if (paths_overlap(w.path, *norm)) return fail(res, "library_overlaps: " + w.path + " and " + *norm);
      }
      if (dup) continue;
      LibraryRoot r;
      r.path = *norm;
      r.source_path = p.get<std::string>();
      r.name = std::filesystem::path(*norm).filename().string();
      wanted.push_back(r);
    }
    auto old = lib_.config();
    std::vector<std::string> dropped;
    for (const auto& r : old.library_roots) {
      bool kept = false;
      for (auto& w : wanted)
        if (w.path == r.path) {
          kept = true;
          w.enabled = r.enabled;
          w.ignored = r.ignored;
          if (w.source_path == w.path) w.source_path = r.source_path;
        }
      if (!kept) dropped.push_back(r.path);
    }
    if (!dropped.empty() && lib_.busy()) {
      lib_.request_stop();
      lib_.wait_idle();
    }
    auto saved = lib_.update_config([&](ServiceConfig& c) -> std::expected<void, std::string> {
      c.library_roots = wanted;
      return {};
    });
    if (!saved) return envelope_err(res, 500, saved.error());
    for (const auto& d : dropped) lib_.store().delete_root(d);
    lib_.start_rescan({});
    envelope_ok(res, setup_json(*saved));
  });

  s.Post("/library/remove", [this](const Request& req, Response& res) {
    auto body = body_json(req);
    if (!body) return fail(res, body.error());
    auto path = str_field(*body, "path");
    if (!path) return fail(res, path.error());
    auto norm = normalize_root_path(*path);
    if (!norm) return fail(res, "invalid_request: " + norm.error());
    auto cfg = lib_.config();
    auto it = std::find_if(cfg.library_roots.begin(), cfg.library_roots.end(), [&](auto& r) { return r.path == *norm; });
    if (it == cfg.library_roots.end()) return fail(res, "library_not_found: " + *norm);
    bool was_busy = lib_.busy();
    if (was_busy) {
      lib_.request_stop();
      lib_.wait_idle();
    }
    auto saved = lib_.update_config([&](ServiceConfig& c) -> std::expected<void, std::string> {
      std::erase_if(c.library_roots, [&](auto& r) { return r.path == *norm; });
      return {};
    });
    if (!saved) return envelope_err(res, 500, saved.error());
    auto removed = lib_.store().delete_root(*norm);
    if (!removed) return envelope_err(res, 500, removed.error());
    if (was_busy) lib_.start_rescan({});
    auto data = setup_json(*saved);
    data["removed_files"] = *removed;
    envelope_ok(res, data);
  });

  auto root_flag = [this](const char* key, bool LibraryRoot::*member) {
    return [this, key, member](const Request& req, Response& res) {
      auto body = body_json(req);
      if (!body) return fail(res, body.error());
      auto path = str_field(*body, "path");
      if (!path) return fail(res, path.error());
      auto flag = bool_field(*body, key, std::nullopt);
      if (!flag) return fail(res, flag.error());
      auto norm = normalize_root_path(*path);
      if (!norm) return fail(res, "invalid_request: " + norm.error());
      const bool value = *flag;
      auto saved = lib_.update_config([&](ServiceConfig& c) -> std::expected<void, std::string> {
        for (auto& r : c.library_roots)
          if (r.path == *norm) {
            r.*member = value;
            return {};
          }
        return std::unexpected("library_not_found: " + *norm);
      });
      if (!saved) return fail(res, saved.error());
      json data = {{"path", *norm}, {key, value}};
      if (member == &LibraryRoot::enabled && value && !lib_.root_reachable(*norm))
        data["reaudit_error"] = "The library folder cannot be reached right now; its index is kept.";
      envelope_ok(res, data);
    };
  };
  s.Post("/library/ignore", root_flag("ignored", &LibraryRoot::ignored));
  s.Post("/library/enabled", root_flag("enabled", &LibraryRoot::enabled));

  s.Post("/library/rescan", [this](const Request& req, Response& res) {
    auto body = body_json(req);
    if (!body) return fail(res, body.error());
    auto force = bool_field(*body, "force", false);
    if (!force) return fail(res, force.error());
    RescanRequest r{*force, {}};
    if (body->contains("paths") && !(*body)["paths"].is_null()) {
      if (!(*body)["paths"].is_array()) return fail(res, "invalid_request: paths must be a list");
      auto cfg = lib_.config();
      for (const auto& p : (*body)["paths"]) {
        auto norm = p.is_string() ? normalize_root_path(p.get<std::string>()) : std::unexpected(std::string("not text"));
        if (!norm) return fail(res, "invalid_request: paths must be library folders");
        bool known = std::any_of(cfg.library_roots.begin(), cfg.library_roots.end(), [&](auto& x) { return x.path == *norm; });
        if (!known) return fail(res, "library_not_found: " + *norm);
        r.roots.push_back(*norm);
      }
    }
    lib_.start_rescan(r);
    envelope_ok(res, {{"started", true}});
  });

  s.Post("/library/stop", [this](const Request&, Response& res) {
    bool was = lib_.busy();
    lib_.request_stop();
    envelope_ok(res, {{"stopping", was}});
  });

  s.Post("/library/repair-index", [this](const Request&, Response& res) {
    if (lib_.busy()) return fail(res, "ingest_running");
    if (auto started = lib_.start_repair(); !started) return envelope_err(res, 503, started.error());
    envelope_ok(res, {{"started", true}});
  });

  s.Post("/library/keyword-update", [this](const Request&, Response& res) {
    if (lib_.busy()) return fail(res, "ingest_running");
    auto n = lib_.store().rebuild_keyword_table();
    if (!n) {
      lib_.record_keyword_end("failed", "The keyword index update stopped: " + n.error());
      return envelope_err(res, 500, n.error());
    }
    lib_.record_keyword_end("done", "Keyword index updated (" + std::to_string(*n) + " files)");
    envelope_ok(res, {{"state", "keyed"}, {"files", *n}});
  });

  s.Post("/library/keyword-update/ignore", [this](const Request& req, Response& res) {
    auto body = body_json(req);
    if (!body) return fail(res, body.error());
    auto flag = bool_field(*body, "ignored", std::nullopt);
    if (!flag) return fail(res, flag.error());
    auto saved = lib_.update_config([&](ServiceConfig& c) -> std::expected<void, std::string> {
      c.keyword_update_ignored = *flag;
      return {};
    });
    if (!saved) return envelope_err(res, 500, saved.error());
    envelope_ok(res, {{"ignored", *flag}});
  });

  s.Post("/library/rehash", [this](const Request& req, Response& res) {
    auto body = body_json(req);
    if (!body) return fail(res, body.error());
    auto path = str_field(*body, "path");
    if (!path) return fail(res, path.error());
    auto norm = normalize_root_path(*path);
    if (!norm) return fail(res, "invalid_request: " + norm.error());
    auto cfg = lib_.config();
    if (std::none_of(cfg.library_roots.begin(), cfg.library_roots.end(), [&](auto& r) { return r.path == *norm; }))
      return fail(res, "library_not_found: " + *norm);
    if (lib_.busy()) return fail(res, "ingest_running");
    // Refreshing fingerprints in place: the files are the same, only their
    // timestamps moved, so nothing is analysed again.
    auto fps = lib_.store().fingerprints_under(*norm);
    if (!fps) return envelope_err(res, 500, fps.error());
    int64_t refreshed = 0;
    for (const auto& [p, fp] : *fps) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) continue;
      int64_t m = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      if (m == fp.mtime_ns && st.st_size == fp.size) continue;
      if (lib_.store().update_fingerprint(fp.id, st.st_size, m, int64_t(st.st_dev), int64_t(st.st_ino))) ++refreshed;
    }
    envelope_ok(res, {{"refreshed", refreshed}});
  });

  s.Post("/library/remap", [this](const Request& req, Response& res) {
    auto body = body_json(req);
    if (!body) return fail(res, body.error());
    auto old_root = str_field(*body, "old_root");
    if (!old_root) return fail(res, old_root.error());
    auto new_root = str_field(*body, "new_root");
    if (!new_root) return fail(res, new_root.error());
    auto force = bool_field(*body, "force", false);
    if (!force) return fail(res, force.error());
    auto from = normalize_root_path(*old_root), to = normalize_root_path(*new_root);
    if (!from || !to) return fail(res, "invalid_request: library paths must be absolute");
    auto cfg = lib_.config();
    auto it = std::find_if(cfg.library_roots.begin(), cfg.library_roots.end(), [&](auto& r) { return r.path == *from; });
    if (it == cfg.library_roots.end()) return fail(res, "library_not_found: " + *from);
    if (!std::filesystem::is_directory(*to)) return fail(res, "library_not_found: " + *to);
    for (const auto& r : cfg.library_roots)
      if (r.path != *from && paths_overlap(r.path, *to)) return fail(res, "library_overlaps: " + r.path + " and " + *to);
    if (lib_.busy()) return fail(res, "ingest_running");
    auto fps = lib_.store().fingerprints_under(*from);
    if (!fps) return envelope_err(res, 500, fps.error());
    int64_t checked = 0, found = 0, changed = 0;
    for (const auto& [p, fp] : *fps) {
      if (checked >= 500) break;
      ++checked;
      struct stat st;
      std::string moved = *to + p.substr(from->size());
      if (::stat(moved.c_str(), &st) != 0) continue;
      ++found;
      int64_t m = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      if (m != fp.mtime_ns || st.st_size != fp.size) ++changed;
    }
    if (checked > 0 && found * 2 < checked && !*force)
      return envelope_err(res, 409, "The folder " + *to + " doesn't look like " + it->name + ": only " +
                                        std::to_string(found) + " of " + std::to_string(checked) +
                                        " checked files are there.");
    auto& db = lib_.store().db();
    const std::string F = *from, T = *to;
    auto moved = db.transaction([&]() -> std::expected<void, std::string> {
      for (const char* sql : {
               "UPDATE files SET file_path = ? || substr(file_path, ?) WHERE substr(file_path, 1, ?) = ?",
               "UPDATE fav_files SET file_path = ? || substr(file_path, ?) WHERE substr(file_path, 1, ?) = ?",
               "UPDATE collection_files SET file_path = ? || substr(file_path, ?) WHERE substr(file_path, 1, ?) = ?"}) {
        // Parameters: new root, cut position, prefix length, old prefix.
        auto r = db.run(sql, {T, int64_t(F.size() + 1), int64_t(F.size() + 1), F + "/"});
        if (!r) return std::unexpected(r.error());
      }
      for (const char* table : {"files", "fav_folders", "fav_exclusions", "collection_folders", "collection_excluded"}) {
        auto r = db.run(std::string("UPDATE ") + table + " SET library_root = ? WHERE library_root = ?", {T, F});
        if (!r) return std::unexpected(r.error());
      }
      return {};
    });
    if (!moved) return envelope_err(res, 500, moved.error());
    auto saved = lib_.update_config([&](ServiceConfig& c) -> std::expected<void, std::string> {
      for (auto& r : c.library_roots)
        if (r.path == F) {
          r.path = T;
          r.source_path = *new_root;
          r.name = std::filesystem::path(T).filename().string();
        }
      return {};
    });
    if (!saved) return envelope_err(res, 500, saved.error());
    envelope_ok(res, {{"new_root", T}, {"fingerprint_drift", {{"checked", checked}, {"changed", changed}}}});
  });

  s.Get("/library/folders", [this](const Request&, Response& res) {
    json libs = json::array();
    for (const auto& r : lib_.config().library_roots) {
      std::set<std::string> folders;
      lib_.store().db().query("SELECT relative_path FROM files WHERE library_root = ?", {r.path}, [&](const SqlRow& row) {
        std::string rel = row.text(0);
        for (size_t p = rel.find('/'); p != std::string::npos; p = rel.find('/', p + 1)) folders.insert(rel.substr(0, p + 1));
      });
      libs.push_back({{"path", r.path}, {"folders", json(std::vector<std::string>(folders.begin(), folders.end()))}});
    }
    envelope_ok(res, {{"libraries", libs}});
  });

  // ---- favourites ----
  auto& db = lib_.store().db();
  s.Get("/favorites", [&db](const Request&, Response& res) { envelope_ok(res, favorites_json(db)); });
  auto fav_file = [&db](bool on) {
    return [&db, on](const Request& req, Response& res) {
      auto body = body_json(req);
      if (!body) return fail(res, body.error());
      auto path = str_field(*body, "file_path");
      if (!path) return fail(res, path.error());
      if (auto r = set_favorite_file(db, *path, on); !r) return fail(res, r.error());
      envelope_ok(res, {{"file_path", *path}, {"favorite", on}});
    };
  };
  s.Post("/favorites", fav_file(true));
  s.Delete("/favorites", fav_file(false));
  auto fav_folder = [&db](bool on) {
    return [&db, on](const Request& req, Response& res) {
      auto body = body_json(req);
      if (!body) return fail(res, body.error());
      auto root = str_field(*body, "library_root");
      if (!root) return fail(res, root.error());
      auto folder = str_field(*body, "folder_path", false);
      if (!folder) return fail(res, folder.error());
      if (auto r = set_favorite_folder(db, *root, *folder, on); !r) return fail(res, r.error());
      envelope_ok(res, {{"library_root", *root}, {"folder_path", normalize_folder_path(*folder)}, {"favorite", on}});
    };
  };
  s.Post("/favorites/folder", fav_folder(true));
  s.Delete("/favorites/folder", fav_folder(false));
  s.Post("/favorites/folder/name", [&db](const Request& req, Response& res) {
    auto body = body_json(req);
    if (!body) return fail(res, body.error());
    auto root = str_field(*body, "library_root");
    if (!root) return fail(res, root.error());
    auto folder = str_field(*body, "folder_path", false);
    if (!folder) return fail(res, folder.error());
    auto name = str_field(*body, "display_name", false);
    if (!name) return fail(res, name.error());
    if (auto r = rename_favorite_folder(db, *root, *folder, *name); !r) return fail(res, r.error());
    envelope_ok(res, json::object());
  });
  auto fav_excl = [&db](bool on) {
    return [&db, on](const Request& req, Response& res) {
      auto body = body_json(req);
      if (!body) return fail(res, body.error());
      auto root = str_field(*body, "library_root");
      if (!root) return fail(res, root.error());
      auto rel = str_field(*body, "relative_path");
      if (!rel) return fail(res, rel.error());
      if (auto r = set_favorite_exclusion(db, *root, *rel, on); !r) return fail(res, r.error());
      envelope_ok(res, json::object());
    };
  };
  s.Post("/favorites/exclusion", fav_excl(true));
  s.Delete("/favorites/exclusion", fav_excl(false));

  // ---- collections ----
  s.Post("/collections", [&db](const Request& req, Response& res) {
    auto body = body_json(req);
    if (!body) return fail(res, body.error());
    if (!body->contains("name") || !(*body)["name"].is_string()) return fail(res, "collection_name_invalid");
    std::optional<int64_t> parent;
    if (body->contains("parent_id") && !(*body)["parent_id"].is_null()) {
      auto p = int_field(*body, "parent_id");
      if (!p) return fail(res, p.error());
      parent = *p;
    }
    auto id = create_collection(db, (*body)["name"].get<std::string>(), parent);
    if (!id) return fail(res, id.error());
    envelope_ok(res, {{"collection", {{"id", *id}, {"name", (*body)["name"]}, {"parent_id", parent ? json(*parent) : json(nullptr)}}}});
  });
  s.Post("/collections/rename", [&db](const Request& req, Response& res) {
    auto body = body_json(req);
    if (!body) return fail(res, body.error());
    auto id = int_field(*body, "id");
    if (!id) return fail(res, id.error());
    if (!body->contains("name") || !(*body)["name"].is_string()) return fail(res, "collection_name_invalid");
    if (auto r = rename_collection(db, *id, (*body)["name"].get<std::string>()); !r) return fail(res, r.error());
    envelope_ok(res, json::object());
  });
  s.Delete("/collections", [&db](const Request& req, Response& res) {
    auto body = body_json(req);
    if (!body) return fail(res, body.error());
    auto id = int_field(*body, "id");
    if (!id) return fail(res, id.error());
    auto children = str_field(*body, "children", false);
    if (!children) return fail(res, children.error());
    auto r = delete_collection(db, *id, *children);
    if (!r) return fail(res, r.error());
    envelope_ok(res, *r);
  });
  auto items = [&db](bool add) {
    return [&db, add](const Request& req, Response& res) {
      auto body = body_json(req);
      if (!body) return fail(res, body.error());
      auto id = int_field(*body, "collection_id");
      if (!id) return fail(res, id.error());
      CollectionItems it;
      if (body->contains("files") && !(*body)["files"].is_null()) {
        if (!(*body)["files"].is_array()) return fail(res, "invalid_request: files must be a list");
        for (const auto& f : (*body)["files"]) {
          if (!f.is_string()) return fail(res, "invalid_request: files must be file paths");
          it.files.push_back(f.get<std::string>());
        }
      }
      if (body->contains("folders") && !(*body)["folders"].is_null()) {
        if (!(*body)["folders"].is_array()) return fail(res, "invalid_request: folders must be a list");
        for (const auto& f : (*body)["folders"]) {
          if (!f.is_object() || !f.contains("library_root") || !f["library_root"].is_string())
            return fail(res, "invalid_request: folders need a library_root");
          std::string folder = f.contains("folder_path") && f["folder_path"].is_string() ? f["folder_path"].get<std::string>() : "";
          it.folders.emplace_back(f["library_root"].get<std::string>(), folder);
        }
      }
      auto r = add ? add_collection_items(db, *id, it) : remove_collection_items(db, *id, it);
      if (!r) return fail(res, r.error());
      envelope_ok(res, {{"files", it.files.size()}, {"folders", it.folders.size()}});
    };
  };
  s.Post("/collections/items", items(true));
  s.Delete("/collections/items", items(false));

  // ---- device settings ----
  s.Get("/settings/device", [this](const Request&, Response& res) { envelope_ok(res, device_json(lib_.config())); });
  s.Put("/settings/device", [this](const Request& req, Response& res) {
    auto body = body_json(req);
    if (!body) return fail(res, body.error());
    auto saved = lib_.update_config([&](ServiceConfig& c) -> std::expected<void, std::string> {
      if (body->contains("device")) {
        if (!(*body)["device"].is_string() || (*body)["device"] != "cpu")
          return std::unexpected("unknown_device: only cpu is available");
        c.active_device = "cpu";
      }
      if (body->contains("resource_usage")) {
        const auto& v = (*body)["resource_usage"];
        if (!v.is_number() || v.get<double>() <= 0 || v.get<double>() > 1)
          return std::unexpected("invalid_request: resource_usage must be above 0 and at most 1");
        c.resource_usage = v.get<double>();
      }
      return {};
    });
    if (!saved) return fail(res, saved.error());
    envelope_ok(res, device_json(*saved));
  });
}

}  // namespace sidecar
