#include "wire/data_folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

#include "wire/start_faults.h"

namespace data_folder_lock {
namespace {

struct flock whole_file_write_lock() {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however long the file grows
  return fl;
}

std::string first_line_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return text.substr(0, text.find_first_of(std::string_view("\n\0", 2)));
}

// The file name of the program the process runs (its first argument), or the kernel's short name
// for it when that is empty.
std::string program_of(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string argv0 = first_line_of(proc + "/cmdline");
  if (auto slash = argv0.rfind('/'); slash != std::string::npos) argv0.erase(0, slash + 1);
  return argv0.empty() ? first_line_of(proc + "/comm") : argv0;
}

// The holder the lock file names: a live process, or no pid (a file that names none yet, or a
// process of another pid namespace).
Holder holder_named_in(int fd) {
  char buf[24] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  int pid = 0;
  if (n > 0) {
    const auto [end, ec] = std::from_chars(buf, buf + n, pid);
    if (ec != std::errc() || (end != buf + n && *end != '\n')) pid = 0;
  }
  Holder holder;
  if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) {
    holder.pid = pid;
    holder.program = program_of(pid);
  }
  return holder;
}

}  // namespace

std::string holder_text(const Holder& holder) {
  if (holder.pid <= 0) return "a process that cannot be named";
  return "process " + std::to_string(holder.pid) + (holder.program.empty() ? "" : ", " + holder.program);
}

std::optional<Holder> holder(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kLockFileName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct flock fl = whole_file_write_lock();
  std::optional<Holder> found;
  if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) found = holder_named_in(fd);
  ::close(fd);
  return found;
}

std::expected<Taken, std::string> take(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kLockFileName;
  const std::string name(kLockFileName);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return std::unexpected("its lock file cannot be opened (" + name + ": " + std::strerror(errno) + ")");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected("its lock file is not a regular file (" + name + ")");
  }
  struct flock fl = whole_file_write_lock();
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int why = errno;
    if (why == EAGAIN || why == EACCES) {
      const Holder other = holder_named_in(fd);
      ::close(fd);
      return std::unexpected(std::string(start_faults::kDataFolderInUse) + " (" + holder_text(other) + ")");
    }
    ::close(fd);
    // A file system that keeps no locks (or a kernel without these) cannot guard the folder; the
    // service still runs there, as it always did.
    if (why == ENOLCK || why == EOPNOTSUPP || why == ENOSYS || why == EINVAL) return Taken{-1, true};
    return std::unexpected("its lock file cannot be locked (" + name + ": " + std::strerror(why) + ")");
  }
  // Written in place: the lock belongs to this file, and a replaced one would hold none. A pid
  // that cannot be written (a full disk) leaves the folder held all the same, by a process the
  // next one cannot name.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return Taken{fd, false};
}

}  // namespace data_folder_lock
