#include "http_connections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

namespace sidecar {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Set on a connection's thread when the reply just written said "Connection: close"
// (a body refused unread, for one): the connection must not read on.
thread_local bool t_reply_closes = false;

// Waits until `fd` is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, int(std::min<long long>(left, 1000 * 60)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

void ip_and_port(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0 || addr.ss_family != AF_INET) return;
  auto* in = reinterpret_cast<sockaddr_in*>(&addr);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  ip = buf;
  port = ntohs(in->sin_port);
}

// The connection as the parser sees it. Until the blank line that ends the
// request head has passed, every read is held to the head's deadline; after it,
// each read has the read time-out and the request as a whole its own deadline.
// In the head, every Range field reaches the parser as kRangeAsSent (the suffix
// is put between the field's name and its colon): the parser refuses a Range it
// cannot read with a bare 416 before any route runs, and ranges are for the
// file routes to decide.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int fd, const ConnectionLimits& limits) : fd_(fd), limits_(limits) {}

  void begin_request() {
    const auto now = Clock::now();
    head_done_ = false;
    head_match_ = 0;
    head_line_ = 0;
    name_match_ = kNotRange;
    head_deadline_ = now + limits_.header_timeout;
    request_deadline_ = now + limits_.request_timeout;
  }
  bool has_buffered() const { return pos_ < len_; }
  // A request that ran out of time ends its connection, whatever was answered.
  bool timed_out() const { return timed_out_; }

  bool is_readable() const override { return has_buffered() || wait_ready(fd_, POLLIN, read_deadline()); }
  bool is_writable() const override {
    return wait_ready(fd_, POLLOUT, Clock::now() + limits_.write_timeout);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (inject_left_ > 0) return serve_injection(ptr, size);
    if (!has_buffered()) {
      if (!wait_ready(fd_, POLLIN, read_deadline())) {
        timed_out_ = true;
        return -1;
      }
      ssize_t n;
      do n = ::recv(fd_, buf_, sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = size_t(n);
    }
    size_t k = std::min(size, len_ - pos_);
    if (!head_done_) k = scan_head(k);
    if (k == 0) return serve_injection(ptr, size);  // a Range colon was next
    std::memcpy(ptr, buf_ + pos_, k);
    pos_ += k;
    return ssize_t(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip_and_port(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { ip_and_port(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  Clock::time_point read_deadline() const {
    if (!head_done_) return head_deadline_;
    return std::min(request_deadline_, Clock::now() + limits_.read_timeout);
  }

  // Looks at up to k buffered head bytes: notes the blank line that ends the head,
  // and answers how many may be handed on before the suffix must be put in.
  size_t scan_head(size_t k) {
    static constexpr char kEnd[] = "\r\n\r\n";
    static constexpr char kName[] = "range";
    for (size_t i = 0; i < k; ++i) {
      const char c = buf_[pos_ + i];
      if (head_line_ > 0 && name_match_ != kNotRange) {
        if (name_match_ < 5 && std::tolower(static_cast<unsigned char>(c)) == kName[name_match_]) {
          ++name_match_;
        } else if (name_match_ == 5 && c == ':') {
          name_match_ = kNotRange;  // the suffix goes first, then this colon
          inject_left_ = sizeof kRangeSuffix - 1;
          return i;
        } else {
          name_match_ = kNotRange;
        }
      }
      if (c == '\n') {
        ++head_line_;
        name_match_ = 0;
      }
      head_match_ = c == kEnd[head_match_] ? head_match_ + 1 : (c == '\r' ? 1 : 0);
      if (head_match_ == 4) {
        head_done_ = true;
        return k;
      }
    }
    return k;
  }

  ssize_t serve_injection(char* ptr, size_t size) {
    const size_t total = sizeof kRangeSuffix - 1;
    const size_t k = std::min(size, inject_left_);
    std::memcpy(ptr, kRangeSuffix + (total - inject_left_), k);
    inject_left_ -= k;
    return ssize_t(k);
  }

  static constexpr unsigned kNotRange = 99;
  int fd_;
  const ConnectionLimits& limits_;
  bool head_done_ = false;
  bool timed_out_ = false;
  unsigned head_match_ = 0;
  unsigned head_line_ = 0;          // lines of the head begun so far (0: the request line)
  unsigned name_match_ = kNotRange; // letters of "range" the current field name began with
  size_t inject_left_ = 0;          // suffix bytes still to hand on
  Clock::time_point head_deadline_{}, request_deadline_{};
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
  set_keep_alive_max_count(limits.keep_alive_max);
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.keep_alive_timeout).count());
  set_logger([](const httplib::Request&, const httplib::Response& res) {
    if (res.get_header_value("Connection") == "close") t_reply_closes = true;
  });
}

GuardedServer::~GuardedServer() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::expected<uint16_t, std::string> GuardedServer::bind_guarded(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("cannot listen on " + host + ":" + std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  listen_fd_ = fd;
  svr_sock_ = fd;  // the parser's content writers keep going only while this is set
  return ntohs(addr.sin_port);
}

void GuardedServer::serve_guarded() {
  while (!stopping_) {
    {
      // At the cap, later connections wait in the backlog until one ends.
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return stopping_ || open_.size() < limits_.max_connections; });
    }
    if (stopping_) break;
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        break;
      }
      open_.insert(fd);
    }
    std::thread([this, fd] { serve_connection(fd); }).detach();
  }
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return open_.empty(); });
}

void GuardedServer::serve_connection(int fd) {
  DeadlineStream strm(fd, limits_);
  for (unsigned count = limits_.keep_alive_max; count > 0 && !stopping_; --count) {
    if (!strm.has_buffered() && !wait_ready(fd, POLLIN, Clock::now() + limits_.keep_alive_timeout)) break;
    strm.begin_request();
    bool closed = false;
    t_reply_closes = false;
    bool ok = process_request(strm, count == 1 || stopping_, closed, nullptr);
    if (!ok || closed || t_reply_closes || strm.timed_out()) break;
  }
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lock(mu_);
  ::close(fd);
  open_.erase(fd);
  changed_.notify_all();
}

void GuardedServer::stop_guarded() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  svr_sock_ = INVALID_SOCKET;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  // Blocked reads and writes return at once; each connection then ends itself.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  changed_.notify_all();
}

}  // namespace sidecar
