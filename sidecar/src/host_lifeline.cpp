#include "host_lifeline.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>

namespace sidecar {

std::optional<int> parse_lifeline_fd(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  int fd = -1;
  const char* first = value->data();
  const char* last = first + value->size();
  auto [p, ec] = std::from_chars(first, last, fd);
  if (ec != std::errc() || p != last || fd <= 2) return std::nullopt;
  return fd;
}

bool watch_host_lifeline(int fd, std::function<void()> on_gone) {
  // A descriptor that is not open was not handed over by a host: nothing to watch.
  if (::fcntl(fd, F_GETFD) < 0) return false;
  try {
    std::thread([fd, on_gone = std::move(on_gone)] {
      char buf[256];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;  // not a descriptor we can wait on: treat it like a closed lifeline
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) continue;
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;  // end of file: every writer, that is the host, is gone
      }
      on_gone();
    }).detach();
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace sidecar
