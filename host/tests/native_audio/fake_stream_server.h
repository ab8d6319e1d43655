// A stand-in for the search service's file-stream endpoint on 127.0.0.1, serving one byte string
// with ranges, an entity tag and the service's headers, and able to misbehave on request.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loading_test {

// A loopback port that nobody listens on: bound, read back and closed again.
inline int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The most a loopback connection holds in flight: the largest send and receive buffers the kernel
// lets a TCP socket grow to. What a server sent before the client hung up is at most that.
inline std::uint64_t socket_buffers_bytes() {
  std::uint64_t sum = 0;
  for (const char* path : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
    std::ifstream in(path);
    std::uint64_t low = 0, normal = 0, most = 0;
    in >> low >> normal >> most;
    EXPECT_GT(most, 0u) << path;
    sum += most;
  }
  return sum;
}

struct StreamBehaviour {
  std::string etag = "\"v1\"";
  bool send_etag = true;
  std::optional<std::string> last_modified;
  std::optional<std::string> rate = std::string("48000");
  std::optional<std::string> layout;
  std::optional<std::string> error, error_reason;
  bool ignore_range = false;          // answer 200 with the whole body
  std::optional<int> status;          // force a status (body empty)
  std::uint64_t range_shift = 0;      // answer from start + shift
  std::uint64_t short_body = 0;       // send this many bytes fewer than the range holds
  std::optional<std::string> content_range;  // override the header verbatim
};

class FakeStreamServer {
 public:
  explicit FakeStreamServer(std::vector<std::uint8_t> file)
      : file_(std::make_shared<const std::vector<std::uint8_t>>(std::move(file))) {
    server_.Get(R"(/file/(-?\d+)/stream)", [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    });
    // One request per connection, so stopping never waits out an idle keep-alive.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeStreamServer() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(std::int64_t id = 7) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/file/" + std::to_string(id) + "/stream";
  }
  void set(const StreamBehaviour& b) {
    std::lock_guard l(mu_);
    b_ = b;
  }
  void set_file(std::vector<std::uint8_t> f) {
    std::lock_guard l(mu_);
    file_ = std::make_shared<const std::vector<std::uint8_t>>(std::move(f));
  }
  std::atomic<int> range_requests{0}, whole_requests{0};
  std::atomic<std::uint64_t> bytes_provided{0};
  std::vector<std::string> if_range_seen() {
    std::lock_guard l(mu_);
    return if_range_;
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    // The server library would slice bodies by the Range header on its own; this fake decides
    // every answer itself, misbehaviours included.
    const_cast<httplib::Request&>(req).ranges.clear();
    StreamBehaviour b;
    std::shared_ptr<const std::vector<std::uint8_t>> shared;
    {
      std::lock_guard l(mu_);
      b = b_;
      shared = file_;
      if (req.has_header("If-Range")) if_range_.push_back(req.get_header_value("If-Range"));
    }
    if (b.send_etag) res.set_header("ETag", b.etag);
    if (b.last_modified) res.set_header("Last-Modified", *b.last_modified);
    if (b.rate) res.set_header("x-sonvex-sample-rate", *b.rate);
    if (b.layout) res.set_header("x-sonvex-layout", *b.layout);
    if (b.error) res.set_header("x-sonvex-error", *b.error);
    if (b.error_reason) res.set_header("x-sonvex-error-reason", *b.error_reason);
    if (b.status) {
      res.status = *b.status;
      return;
    }
    const std::vector<std::uint8_t>& file = *shared;
    const bool ranged = req.has_header("Range") && !b.ignore_range;
    (req.has_header("Range") ? range_requests : whole_requests)++;
    std::uint64_t start = 0, end = file.empty() ? 0 : file.size() - 1;
    if (ranged) {
      const auto r = req.get_header_value("Range");  // bytes=a-b
      const auto dash = r.find('-');
      start = std::stoull(r.substr(6, dash - 6)) + b.range_shift;
      end = std::min<std::uint64_t>(std::stoull(r.substr(dash + 1)), file.size() - 1);
      res.status = 206;
      res.set_header("Content-Range", b.content_range ? *b.content_range
                                                     : "bytes " + std::to_string(start) + "-" + std::to_string(end) +
                                                           "/" + std::to_string(file.size()));
    } else {
      res.status = 200;
    }
    const std::uint64_t n = end + 1 - start - std::min(b.short_body, end + 1 - start);
    res.set_content_provider(n, "application/octet-stream",
                             [this, shared, start](size_t offset, size_t length, httplib::DataSink& sink) {
                               const size_t m = std::min<size_t>(length, 1 << 16);
                               bytes_provided += m;
                               return sink.write(reinterpret_cast<const char*>(shared->data() + start + offset), m);
                             });
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::shared_ptr<const std::vector<std::uint8_t>> file_;  // shared with the answers being sent
  StreamBehaviour b_;
  std::vector<std::string> if_range_;
};

}  // namespace loading_test
