// The service's own connection handling in front of the HTTP parser. One thread
// accepts every connection at once and waits for request heads on all of them
// (a connection that has not sent its head within a short deadline is closed);
// each complete head is sorted into a lane with threads of its own:
//  - Ping: "/ping", so the host's liveness probe is answered whatever other
//    clients do;
//  - Main: requests that carry the bearer token;
//  - Open: everything else (preflights, requests without the token), one
//    request per connection, so clients without the token never take the
//    capacity the page and the host need.
// A request that waits for a thread waits in its lane's queue; a kept-alive
// connection goes back to waiting for its next head between requests.
#pragma once
#include "deadline_stream.h"
#include "request_head.h"

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sidecar {

enum class Lane { Ping = 0, Main = 1, Open = 2 };

struct ConnectionLimits {
  std::chrono::milliseconds idle_timeout{5000};        // for a request's first byte, new or kept-alive connection
  std::chrono::milliseconds header_timeout{5000};      // from that byte to the end of the head
  std::chrono::milliseconds read_timeout{10000};       // each wait for body bytes
  std::chrono::milliseconds request_timeout{120000};   // head and body together
  std::chrono::milliseconds write_timeout{30000};      // each wait to send
  unsigned keep_alive_max = 100;                       // requests per connection
  unsigned max_open = 512;                             // connections held at once, in every stage
  size_t max_head_bytes = 64 * 1024;
  std::array<unsigned, 3> lane_threads{4, 64, 4};      // by Lane
  int backlog = 128;
};

// Which lane a request belongs to; `head` is null for a head that cannot be read.
using LaneSorter = std::function<Lane(const RequestHead* head)>;

class GuardedServer : public httplib::Server {
 public:
  GuardedServer(ConnectionLimits limits, LaneSorter sort);
  ~GuardedServer() override;

  // Binds `host`:`port` (0: any); answers the bound port.
  std::expected<uint16_t, std::string> bind_guarded(const std::string& host, uint16_t port);
  // Accepts and serves until stop_guarded(); returns once every connection has ended.
  void serve_guarded();
  // Any thread: stops accepting and cuts the open connections short.
  void stop_guarded();

 private:
  struct Connection;
  using ConnectionPtr = std::unique_ptr<Connection>;
  struct LaneState {
    unsigned running = 0;
    std::deque<ConnectionPtr> queue;
  };

  enum class HeadState { Waiting, Complete, Failed };

  void accept_new(std::vector<ConnectionPtr>& waiting);
  // With every place taken: closes a connection that may give way; false when none may.
  bool make_room(std::vector<ConnectionPtr>& waiting);
  // Reads what `c` has sent so far, without blocking.
  HeadState read_head(Connection& c);
  // Hands a complete head to its lane, closes a failed or overdue connection; either empties `c`.
  void settle(ConnectionPtr& c, HeadState state, std::chrono::steady_clock::time_point now);
  void dispatch(ConnectionPtr c);
  void run_lane(Lane lane, ConnectionPtr c);
  bool serve_one(Connection& c, Lane lane);  // true: the connection stays open
  void hand_back(ConnectionPtr c);
  void close_connection(ConnectionPtr c);
  void wake_poller();

  ConnectionLimits limits_;
  LaneSorter sort_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<int> open_;                 // every connection held, in any stage
  std::vector<ConnectionPtr> returned_;  // back from a lane, for the poller
  std::array<LaneState, 3> lanes_;
};

// The socket of the request being served on the calling thread (-1 outside one):
// "/ping" and "/health" write their one-piece replies to it directly.
int current_connection_fd();

// Called once the head of the request served on the calling thread has been read,
// before its body: the body may hold `limit` bytes; a chunked one counts what its
// chunks declare, as each size arrives, so it is refused before those bytes are
// sent. A body past its limit (or with framing that cannot be read) fails to read,
// and its connection ends after the reply.
void limit_current_body(uint64_t limit, bool chunked);
// The body of the request served on the calling thread went past its limit.
bool current_body_too_large();

}  // namespace sidecar
