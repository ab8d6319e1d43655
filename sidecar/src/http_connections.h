// The service's own connection handling in front of the HTTP parser: our listening
// socket (with a backlog fit for a page's burst of requests), one thread per
// connection up to a cap, and deadlines on every read, so a client that trickles
// its request or never finishes it holds only its own connection, for a bounded time.
#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <set>
#include <string>

namespace sidecar {

// The name a request's Range field has when the route reads it: the HTTP layer
// never sees a Range field (see http_connections.cpp), the file routes decide.
inline constexpr char kRangeSuffix[] = "-As-Sent";
inline constexpr char kRangeAsSent[] = "Range-As-Sent";

struct ConnectionLimits {
  std::chrono::milliseconds header_timeout{10000};     // request line and headers, whole
  std::chrono::milliseconds read_timeout{10000};       // each wait for body bytes
  std::chrono::milliseconds request_timeout{120000};   // head and body together
  std::chrono::milliseconds write_timeout{30000};      // each wait to send
  std::chrono::milliseconds keep_alive_timeout{5000};  // idle wait for the next request
  unsigned keep_alive_max = 100;                       // requests per connection
  unsigned max_connections = 64;                       // served at once; more wait in the backlog
  int backlog = 128;
};

class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(ConnectionLimits limits);
  ~GuardedServer() override;

  // Binds `host`:`port` (0: any); answers the bound port.
  std::expected<uint16_t, std::string> bind_guarded(const std::string& host, uint16_t port);
  // Accepts and serves until stop_guarded(); returns once every connection has ended.
  void serve_guarded();
  // Any thread: stops accepting and cuts the open connections short.
  void stop_guarded();

 private:
  void serve_connection(int fd);
  ConnectionLimits limits_;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<int> open_;  // connections being served
};

}  // namespace sidecar
