/*
 * Carries one request's bytes between a socket and the HTTP parser under deadlines. A read serves
 * a suffix already begun, then buffered bytes, and goes to the socket only when both are used up.
 * Until the head ends, scan_head goes over the bytes about to be handed on and cuts the read short
 * where the suffix belongs. The buffer is the caller's, so it must outlive the stream.
 */
#include "deadline_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace sidecar {
namespace {

using std::chrono::milliseconds;

// On failure, or for an address that is not IPv4, ip and port keep the values the caller gave
// them.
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

}  // namespace

// The time left is worked out anew on every pass, so interrupted waits do not extend the deadline.
// An error or hang-up also counts as ready; the recv or send that follows reports it.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, int(std::min<long long>(left, 1000 * 60)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

DeadlineStream::DeadlineStream(int fd, std::string& pending, const StreamDeadlines& deadlines)
    : fd_(fd), buf_(pending), deadlines_(deadlines) {
  const auto now = Clock::now();
  head_deadline_ = now + deadlines_.head;
  request_deadline_ = now + deadlines_.request;
}

// Drops only what was handed on; the rest stays for the next request on the connection.
DeadlineStream::~DeadlineStream() { buf_.erase(0, pos_); }

// Once the head is done the read time-out starts afresh with each wait, but never reaches past the
// request's deadline.
DeadlineStream::Clock::time_point DeadlineStream::read_deadline() const {
  if (!head_done_) return head_deadline_;
  return std::min(request_deadline_, Clock::now() + deadlines_.read);
}

bool DeadlineStream::is_readable() const { return has_buffered() || wait_ready(fd_, POLLIN, read_deadline()); }

bool DeadlineStream::is_writable() const { return wait_ready(fd_, POLLOUT, Clock::now() + deadlines_.write); }

ssize_t DeadlineStream::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  if (inject_left_ > 0) return serve_injection(ptr, size);
  if (!has_buffered()) {
    buf_.clear();
    pos_ = 0;
    char chunk[4096];
    for (;;) {
      if (!wait_ready(fd_, POLLIN, read_deadline())) {
        timed_out_ = true;
        return -1;
      }
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      // Readiness can prove false by the time of the recv, so it waits again instead of failing.
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return n;
      buf_.append(chunk, size_t(n));
      break;
    }
  }
  size_t k = std::min(size, buf_.size() - pos_);
  if (!head_done_) k = scan_head(k);
  // Returning 0 here would look like the end of the stream.
  if (k == 0) return serve_injection(ptr, size);  // a Range colon was next
  std::memcpy(ptr, buf_.data() + pos_, k);
  pos_ += k;
  return ssize_t(k);
}

// One deadline covers the whole call, and fewer than size bytes may be sent. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE that could end the process.
ssize_t DeadlineStream::write(const char* ptr, size_t size) {
  const auto deadline = Clock::now() + deadlines_.write;
  for (;;) {
    ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_ready(fd_, POLLOUT, deadline)) return -1;
  }
}

void DeadlineStream::get_remote_ip_and_port(std::string& ip, int& port) const { ip_and_port(fd_, true, ip, port); }
void DeadlineStream::get_local_ip_and_port(std::string& ip, int& port) const { ip_and_port(fd_, false, ip, port); }

// Looks at up to k buffered head bytes: notes the blank line that ends the head,
// and answers how many may be handed on before the suffix must be put in.
size_t DeadlineStream::scan_head(size_t k) {
  static constexpr char kEnd[] = "\r\n\r\n";
  static constexpr char kName[] = "range";
  for (size_t i = 0; i < k; ++i) {
    const char c = buf_[pos_ + i];
    // The request line is left out, and a name must match from its first letter: "X-Range" fails
    // at once, "Ranges" at its sixth letter.
    if (head_line_ > 0 && name_match_ != kNotRange) {
      if (name_match_ < 5 && std::tolower(static_cast<unsigned char>(c)) == kName[name_match_]) {
        ++name_match_;
      } else if (name_match_ == 5 && c == ':') {
        name_match_ = kNotRange;  // the suffix goes first, then this colon
        inject_left_ = sizeof kRangeSuffix - 1;
        // The colon is not consumed. The next scan starts at it with name_match_ cleared, so it
        // passes and the suffix goes in once.
        return i;
      } else {
        name_match_ = kNotRange;
      }
    }
    if (c == '\n') {
      ++head_line_;
      name_match_ = 0;
    }
    // A '\r' that breaks a match may begin a new one, so it counts as 1, not 0.
    head_match_ = c == kEnd[head_match_] ? head_match_ + 1 : (c == '\r' ? 1 : 0);
    if (head_match_ == 4) {
      head_done_ = true;
      // Whatever follows the blank line is body and goes on unscanned.
      return k;
    }
  }
  return k;
}

// A small buffer takes the suffix in parts: with size 1, its eight bytes need eight reads,
// inject_left_ marking the place.
ssize_t DeadlineStream::serve_injection(char* ptr, size_t size) {
  const size_t total = sizeof kRangeSuffix - 1;
  const size_t k = std::min(size, inject_left_);
  std::memcpy(ptr, kRangeSuffix + (total - inject_left_), k);
  inject_left_ -= k;
  return ssize_t(k);
}

}  // namespace sidecar
