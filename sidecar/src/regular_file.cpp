/*
 * Opens a path without blocking, judges what was opened by its mode, and hands the descriptor over
 * only for a regular file, with O_NONBLOCK cleared again.
 */
#include "regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sidecar {

std::string non_regular_reason(mode_t mode) {
  if (S_ISREG(mode)) return "";
  const char* kind = S_ISFIFO(mode)  ? "a named pipe"
                     : S_ISDIR(mode) ? "a folder"
                     : S_ISCHR(mode) ? "a character device"
                     : S_ISBLK(mode) ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "of an unknown kind";
  return std::string("not a regular file (") + kind + ")";
}

std::expected<int, std::string> open_regular_file(const std::string& path) {
  int fd = ::open(path.c_str(), kOpenForReading);
  if (fd < 0) return std::unexpected(std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  // fstat asks the open descriptor, not the path, so a file swapped in at the path after the open
  // cannot change what is judged.
  if (::fstat(fd, &st) != 0) {
    // The text is taken before close(), which may overwrite errno.
    std::string why = std::string("cannot open: ") + std::strerror(errno);
    ::close(fd);
    return std::unexpected(why);
  }
  if (auto why = non_regular_reason(st.st_mode); !why.empty()) {
    ::close(fd);
    return std::unexpected(why);
  }
  // Reads of a regular file never wait for a writer; blocking mode keeps stdio's reads whole.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace sidecar
