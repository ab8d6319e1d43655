/*
 * Polls the marker with stat every 2 ms, so removing the file is what releases the waiting thread;
 * the 30 s limit runs on the steady clock, which wall-clock changes do not move.
 */
#include "test_hold.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace sidecar {

void hold_until_removed(const std::string& marker, const std::string& what, const std::function<void()>& each_poll) {
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // Without a marker there is nothing to remove, so the work goes on unheld.
  if (fd < 0) return;
  ::close(fd);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct stat st {};
  while (::stat(marker.c_str(), &st) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "sonvex-ornit-sidecar: %s was not let go; it goes on\n", what.c_str());
      ::unlink(marker.c_str());
      return;
    }
    if (each_poll) each_poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace sidecar
