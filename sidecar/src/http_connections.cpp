/*
 * Runs the connections in front of httplib's parser: one poller thread accepts sockets and gathers
 * request heads, and detached lane threads serve the requests. A connection has one owner at a
 * time, passing from the poller's waiting list to a lane's queue or thread, and back through
 * returned_. mu_ guards the lanes, returned_ and open_, while the eventfd wakes the poller for a
 * returned connection or a stop. State of the request being served is kept in thread-locals, as a
 * lane thread serves one request at a time. bind_guarded must succeed before serve_guarded runs.
 */
#include "http_connections.h"

#include "body_meter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

namespace sidecar {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Set on a lane's thread when the reply just written said "Connection: close"
// (a body refused unread, for one): the connection must not read on.
thread_local bool t_reply_closes = false;
thread_local int t_connection_fd = -1;
// The body of the request being served, once its limit is known (limit_current_body).
thread_local std::optional<BodyMeter> t_body_meter;
// Tells an oversized body from one with unreadable framing, since both fail the read in the same
// way.
thread_local bool t_body_too_large = false;

// Connections accepted per turn of the poller, so reads are not held up by a connect flood.
constexpr int kAcceptsPerTurn = 64;

// Ping connections end after one reply too, so only Main ones come back to the poller.
bool lane_keeps_alive(Lane lane) { return lane == Lane::Main; }

// The connection's stream as the parser reads it, with the body held to its
// limit: a body past it stops being read (the read fails), and the connection
// ends after the reply.
class MeteredStream : public httplib::Stream {
 public:
  explicit MeteredStream(DeadlineStream& inner) : inner_(inner) {}

  bool is_readable() const override { return !refused_ && inner_.is_readable(); }
  bool is_writable() const override { return inner_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override {
    if (refused_) return -1;
    const ssize_t n = inner_.read(ptr, size);
    // The head passes through here before limit_current_body has set a meter, so it is not
    // counted.
    if (n <= 0 || !t_body_meter) return n;
    const auto verdict = t_body_meter->feed(std::string_view(ptr, size_t(n)));
    if (verdict != BodyMeter::Verdict::TooLarge && verdict != BodyMeter::Verdict::Malformed) return n;
    refused_ = t_reply_closes = true;
    t_body_too_large = verdict == BodyMeter::Verdict::TooLarge;
    return -1;
  }
  ssize_t write(const char* ptr, size_t size) override { return inner_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { inner_.get_remote_ip_and_port(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { inner_.get_local_ip_and_port(ip, port); }
  socket_t socket() const override { return inner_.socket(); }

 private:
  DeadlineStream& inner_;
  bool refused_ = false;
};

}  // namespace

int current_connection_fd() { return t_connection_fd; }

void limit_current_body(uint64_t limit, bool chunked) { t_body_meter.emplace(limit, chunked); }

bool current_body_too_large() { return t_body_too_large; }

// The destructor does not close fd. Whoever drops a connection must close it and erase it from
// open_, normally through close_connection, or the descriptor leaks and keeps its place under
// max_open.
struct GuardedServer::Connection {
  int fd = -1;
  std::string pending;                        // read, not yet handed to the parser
  size_t searched = 0;                        // bytes of `pending` already searched for the head's end
  Clock::time_point waiting_since{};          // began waiting for this head
  std::optional<Clock::time_point> first_byte;
  unsigned requests = 0;
  Lane lane = Lane::Open;

  // Bytes left over from the last request count as the next head's first byte, so header_timeout
  // applies to them at once. `requests` is kept, as it counts over the connection's whole life.
  void start_waiting(Clock::time_point now) {
    waiting_since = now;
    searched = 0;
    first_byte = pending.empty() ? std::nullopt : std::optional(now);
  }
  // Later bytes do not move the deadline, so trickling gains nothing. With the defaults, a first
  // byte 3 s into the wait puts it at 8 s, where it stays.
  Clock::time_point deadline(const ConnectionLimits& l) const {
    return first_byte ? *first_byte + l.header_timeout : waiting_since + l.idle_timeout;
  }
};

GuardedServer::GuardedServer(ConnectionLimits limits, LaneSorter sort) : limits_(limits), sort_(std::move(sort)) {
  set_keep_alive_max_count(limits.keep_alive_max);
  // The logger runs on the thread that wrote the reply, so serve_one finds the flag set when
  // process_request returns.
  set_logger([](const httplib::Request&, const httplib::Response& res) {
    if (res.get_header_value("Connection") == "close") t_reply_closes = true;
  });
  // Non-blocking because the poller empties it by reading until a read fails; a blocking one would
  // hang there.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

GuardedServer::~GuardedServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::expected<uint16_t, std::string> GuardedServer::bind_guarded(const std::string& host, uint16_t port) {
  if (wake_fd_ < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  // Non-blocking, so accept_new's loop ends when no client is pending instead of stalling the
  // poller.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return std::unexpected("not an IPv4 address: " + host);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, limits_.backlog) != 0) {
    // Copied before close, which may change errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
  }
  // With port 0 the kernel picks the port, so the real one is read back.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen_fd_ = fd;
  svr_sock_ = fd;  // the parser's content writers keep going only while this is set
  return ntohs(addr.sin_port);
}

// Each turn takes back served connections, polls until the nearest deadline, settles what arrived
// or ran out of time, and accepts last. After a stop it closes what no thread is serving and waits
// for the lanes.
void GuardedServer::serve_guarded() {
  // Connections waiting for their next head; only this thread touches them.
  std::vector<ConnectionPtr> waiting;
  std::vector<pollfd> fds;
  while (!stopping_) {
    const auto now = Clock::now();
    {
      // Swapped out so that mu_ is free again before settle, which locks it in dispatch and
      // close_connection.
      std::vector<ConnectionPtr> back;
      {
        std::lock_guard lock(mu_);
        back.swap(returned_);
      }
      for (auto& c : back) {
        c->start_waiting(now);
        // Its next head may be here already (a client that sent it early).
        if (!c->pending.empty()) settle(c, read_head(*c), now);
        // settle leaves c null once it has been dispatched or closed.
        if (c) waiting.push_back(std::move(c));
      }
    }

    auto next = now + milliseconds(1000);
    fds.assign({{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}});
    for (const auto& c : waiting) {
      fds.push_back({c->fd, POLLIN, 0});
      next = std::min(next, c->deadline(limits_));
    }
    const auto wait = std::chrono::duration_cast<milliseconds>(next - now).count();
    // The cast drops fractions, so one is added: 2.4 ms left becomes 2 and is polled as 3, rather
    // than waking just before the deadline and spinning. A deadline already past gives 0.
    if (::poll(fds.data(), fds.size(), int(std::clamp<long long>(wait + 1, 0, 1000))) < 0) {
      // Serving goes on whatever poll met (out of memory, for one); only a stop ends it.
      if (errno != EINTR) std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    if (stopping_) break;
    if (fds[0].revents) {
      uint64_t n;
      while (::read(wake_fd_, &n, sizeof n) > 0) {}
    }
    // Read again because poll may have slept for up to a second.
    const auto later = Clock::now();
    // The first two entries of fds are the eventfd and the listener, so waiting[i] belongs to
    // fds[i + 2]. Nulls are erased and new connections added only after this loop, or the indexes
    // would no longer match.
    for (size_t i = 0; i < waiting.size(); ++i)
      settle(waiting[i], fds[i + 2].revents ? read_head(*waiting[i]) : HeadState::Waiting, later);
    std::erase(waiting, nullptr);
    if (fds[1].revents) accept_new(waiting);
  }
  for (auto& c : waiting) close_connection(std::move(c));
  std::unique_lock lock(mu_);
  // Closed by hand here because close_connection would lock mu_ again. These requests end without
  // a reply.
  for (auto& l : lanes_) {
    for (auto& c : l.queue) {
      ::close(c->fd);
      open_.erase(c->fd);
    }
    l.queue.clear();
  }
  for (auto& c : returned_) {
    ::close(c->fd);
    open_.erase(c->fd);
  }
  returned_.clear();
  // Lane threads still use this object, so returning earlier would let it be destroyed under them.
  // An empty open_ is not enough: a thread erases its socket before it leaves run_lane.
  changed_.wait(lock, [&] {
    return open_.empty() && std::all_of(lanes_.begin(), lanes_.end(), [](const LaneState& l) { return l.running == 0; });
  });
}

void GuardedServer::accept_new(std::vector<ConnectionPtr>& waiting) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors, the pending client keeps the listener readable and poll would return
      // at once; the pause prevents a busy loop.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(milliseconds(10));
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool full;
    {
      std::lock_guard lock(mu_);
      full = open_.size() >= limits_.max_open;
    }
    if (full && !make_room(waiting)) {
      ::close(fd);
      continue;
    }
    {
      // Only the poller inserts into open_, so the count cannot have grown since it was checked
      // above.
      std::lock_guard lock(mu_);
      open_.insert(fd);
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->start_waiting(Clock::now());
    waiting.push_back(std::move(c));
  }
}

bool GuardedServer::make_room(std::vector<ConnectionPtr>& waiting) {
  // The connection that has waited longest for its head goes: a flood of idle
  // or trickling connections cannot lock new clients out.
  auto oldest = std::min_element(waiting.begin(), waiting.end(), [](const ConnectionPtr& a, const ConnectionPtr& b) {
    return a->waiting_since < b->waiting_since;
  });
  if (oldest != waiting.end()) {
    close_connection(std::move(*oldest));
    waiting.erase(oldest);
    return true;
  }
  // Else the oldest tokenless request still waiting for a thread: those never take anyone else's place.
  ConnectionPtr queued;
  {
    std::lock_guard lock(mu_);
    auto& open = lanes_[size_t(Lane::Open)].queue;
    if (open.empty()) return false;
    queued = std::move(open.front());
    open.pop_front();
  }
  // Done after the lock is released, since close_connection takes mu_ itself.
  close_connection(std::move(queued));
  return true;
}

GuardedServer::HeadState GuardedServer::read_head(Connection& c) {
  char chunk[16384];
  for (;;) {
    // Searched before receiving, so a head that came along with the previous request is found
    // without new bytes.
    if (auto end = head_length(c.pending, c.searched)) {
      auto head = parse_request_head(std::string_view(c.pending).substr(0, *end));
      // An unreadable head still counts as complete: it is served in whatever lane sort_ picks for
      // null.
      c.lane = sort_(head ? &*head : nullptr);
      return HeadState::Complete;
    }
    c.searched = c.pending.size();
    // Checked before each recv, so an unfinished head outgrows the limit by at most one 16 KiB
    // chunk.
    if (c.pending.size() > limits_.max_head_bytes) return HeadState::Failed;
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? HeadState::Waiting : HeadState::Failed;
    if (n == 0) return HeadState::Failed;
    if (!c.first_byte) c.first_byte = Clock::now();
    c.pending.append(chunk, size_t(n));
  }
}

void GuardedServer::settle(ConnectionPtr& c, HeadState state, Clock::time_point now) {
  // A complete head is served even if its deadline has just passed.
  if (state == HeadState::Complete) dispatch(std::move(c));
  else if (state == HeadState::Failed || now >= c->deadline(limits_)) close_connection(std::move(c));
}

void GuardedServer::dispatch(ConnectionPtr c) {
  const Lane lane = c->lane;
  std::unique_lock lock(mu_);
  if (stopping_) {
    lock.unlock();
    close_connection(std::move(c));
    return;
  }
  auto& l = lanes_[size_t(lane)];
  if (l.running >= limits_.lane_threads[size_t(lane)]) {
    l.queue.push_back(std::move(c));
    return;
  }
  // Counted before the thread exists, so the lane limit and the wait at the end of serve_guarded
  // both include it.
  ++l.running;
  // Kept as a raw pointer so that the catch below can still close the connection when no thread
  // can be started.
  Connection* raw = c.release();
  try {
    std::thread([this, lane, raw] { run_lane(lane, ConnectionPtr(raw)); }).detach();
  } catch (const std::system_error&) {
    --l.running;
    lock.unlock();
    close_connection(ConnectionPtr(raw));
  }
}

void GuardedServer::run_lane(Lane lane, ConnectionPtr c) {
  for (;;) {
    if (serve_one(*c, lane)) hand_back(std::move(c));
    else close_connection(std::move(c));
    std::lock_guard lock(mu_);
    auto& l = lanes_[size_t(lane)];
    // The empty queue and the lower count are settled under one lock, the same one dispatch holds
    // when it chooses between queueing and a new thread. Otherwise a request could be queued just
    // as the last thread leaves, and wait unserved.
    if (stopping_ || l.queue.empty()) {
      --l.running;
      changed_.notify_all();
      return;
    }
    c = std::move(l.queue.front());
    l.queue.pop_front();
  }
}

bool GuardedServer::serve_one(Connection& c, Lane lane) {
  ++c.requests;
  // The count is raised first, so with keep_alive_max at 100 the hundredth request is the last.
  const bool last = !lane_keeps_alive(lane) || c.requests >= limits_.keep_alive_max || stopping_;
  bool closed = false, ok = false, timed_out = false;
  t_reply_closes = t_body_too_large = false;
  t_body_meter.reset();
  t_connection_fd = c.fd;
  {
    DeadlineStream strm(c.fd, c.pending,
                        {limits_.header_timeout, limits_.read_timeout, limits_.request_timeout, limits_.write_timeout});
    MeteredStream metered(strm);
    ok = process_request(metered, last, closed, nullptr);
    timed_out = strm.timed_out();
  }
  t_connection_fd = -1;
  t_body_meter.reset();
  // After a refused body or a timeout, unread bytes may remain that would be taken for the next
  // head, so such a connection is not reused.
  return ok && !closed && !last && !t_reply_closes && !timed_out && !stopping_;
}

void GuardedServer::hand_back(ConnectionPtr c) {
  {
    std::lock_guard lock(mu_);
    // Tested under mu_: once stopped, the poller may already have emptied returned_, and nobody
    // would close a connection added later.
    if (!stopping_) {
      returned_.push_back(std::move(c));
      c = nullptr;
    }
  }
  if (c) close_connection(std::move(c));
  else wake_poller();
}

void GuardedServer::close_connection(ConnectionPtr c) {
  if (!c) return;
  ::shutdown(c->fd, SHUT_RDWR);
  // Closing and erasing share one lock, so stop_guarded cannot shut down a descriptor number that
  // the kernel has already given to something else.
  std::lock_guard lock(mu_);
  ::close(c->fd);
  open_.erase(c->fd);
  changed_.notify_all();
}

void GuardedServer::wake_poller() {
  const uint64_t one = 1;
  // The write can find the counter full, but then the eventfd is readable already and the poller
  // wakes anyway.
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

// Sockets are only shut down here, and their owners close them. stopping_ is not cleared again, so
// a stopped server cannot serve a second time.
void GuardedServer::stop_guarded() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    svr_sock_ = INVALID_SOCKET;
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    // Blocked reads and writes return at once; each connection then ends itself.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
  }
  wake_poller();
}

}  // namespace sidecar
