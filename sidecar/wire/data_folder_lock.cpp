#include "wire/data_folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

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

bool no_locks_here(int why) { return why == ENOLCK || why == EOPNOTSUPP || why == ENOSYS || why == EINVAL; }

// The process whose flock /proc/locks lists on the file `st` describes: a process of this pid
// namespace, or no pid (one of another, or none listed).
std::optional<Holder> flock_holder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:02:1234567 0 EOF"; a waiter's line has "->" after the number.
    std::istringstream in(line);
    std::string number, kind, mode, access, id;
    long pid = 0;
    if (!(in >> number >> kind) || kind != "FLOCK" || !(in >> mode >> access >> pid >> id)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(id.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode != st.st_ino || major != ::major(st.st_dev) || minor != ::minor(st.st_dev)) continue;
    Holder holder;
    if (pid > 0 && (::kill(int(pid), 0) == 0 || errno == EPERM)) {
      holder.pid = int(pid);
      holder.program = program_of(holder.pid);
    }
    return holder;
  }
  return std::nullopt;
}

// The folder whose lock this process holds (-1: none), for still_held().
std::atomic<int> held_folder_fd{-1};

// The folder opened to hold its lock.
int open_folder(const std::filesystem::path& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
}

}  // namespace

std::string holder_text(const Holder& holder) {
  if (holder.pid <= 0) return "a process that cannot be named";
  return "process " + std::to_string(holder.pid) + (holder.program.empty() ? "" : ", " + holder.program);
}

std::optional<Holder> holder(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kLockFileName;
  std::optional<Holder> found;
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY); fd >= 0) {
    struct flock fl = whole_file_write_lock();
    if (::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) found = holder_named_in(fd);
    ::close(fd);
  }
  // A lock file removed or replaced under its service: the folder's own lock still tells.
  struct stat st {};
  if (!found && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) found = flock_holder(st);
  return found;
}

namespace {

// The lock file's lock, taken once the folder's is held (folder_fd; -1 when its file system keeps
// none), and this process's id written into it. A refusal lets go of the folder's.
std::expected<Taken, std::string> take_lock_file(const std::filesystem::path& path, const std::string& name,
                                                 int folder_fd) {
  auto fail = [&](std::string why) {
    if (folder_fd >= 0) ::close(folder_fd);
    return std::unexpected(std::move(why));
  };
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return fail("its lock file cannot be opened (" + name + ": " + std::strerror(errno) + ")");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("its lock file is not a regular file (" + name + ")");
  }
  struct flock fl = whole_file_write_lock();
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int why = errno;
    if (why == EAGAIN || why == EACCES) {
      const Holder other = holder_named_in(fd);
      ::close(fd);
      return fail(std::string(start_faults::kDataFolderInUse) + " (" + holder_text(other) + ")");
    }
    ::close(fd);
    // A file system that keeps no locks (or a kernel without these) cannot guard the folder; the
    // service still runs there, as it always did.
    if (no_locks_here(why)) {
      if (folder_fd >= 0) return Taken{-1, folder_fd, false};
      return Taken{-1, -1, true};
    }
    return fail("its lock file cannot be locked (" + name + ": " + std::strerror(why) + ")");
  }
  // Written in place: the lock belongs to this file, and a replaced one would hold none. A pid
  // that cannot be written (a full disk) leaves the folder held all the same, by a process the
  // next one cannot name.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return Taken{fd, folder_fd, false};
}

}  // namespace

std::expected<Taken, std::string> take(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / kLockFileName;
  const std::string name(kLockFileName);
  const auto in_use = [](const Holder& other) {
    return std::unexpected(std::string(start_faults::kDataFolderInUse) + " (" + holder_text(other) + ")");
  };
  // The folder's lock first: the lock file may have been removed or replaced under a service that
  // holds the folder, and then only this one keeps a second service out.
  const int folder_fd = open_folder(dir);
  if (folder_fd < 0) return std::unexpected("it cannot be opened to be locked (" + std::string(std::strerror(errno)) + ")");
  if (::flock(folder_fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    struct stat st {};
    std::optional<Holder> other;
    if (why == EWOULDBLOCK) {
      other = holder(dir);
      if (!other && ::fstat(folder_fd, &st) == 0) other = flock_holder(st);
    }
    ::close(folder_fd);
    if (why == EWOULDBLOCK) return in_use(other.value_or(Holder{}));
    if (!no_locks_here(why) && why != EBADF)
      return std::unexpected("it cannot be locked (" + std::string(std::strerror(why)) + ")");
    // A file system whose folders take no flock (one that turns it into a byte-range lock needs a
    // file open for writing): the lock file guards it alone.
    return take_lock_file(path, name, -1);
  }
  auto taken = take_lock_file(path, name, folder_fd);
  if (taken && taken->folder_fd >= 0) held_folder_fd = taken->folder_fd;
  return taken;
}

std::expected<void, std::string> still_held(const std::filesystem::path& dir) {
  const int fd = held_folder_fd;
  if (fd < 0) return {};
  struct stat held {}, now {};
  if (::fstat(fd, &held) != 0) return {};
  if (::stat(dir.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) return {};
  return std::unexpected("the data folder at " + dir.string() +
                         " is no longer the folder this search service holds (it was moved or replaced while the "
                         "service ran), so nothing is written there");
}


}  // namespace data_folder_lock
