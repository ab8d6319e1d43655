// One data folder, one search service. Two services on one folder would each
// write their own settings over the other's, so the service holds two locks for
// its whole life, both let go by the kernel when the process ends, however it
// ends, so a crash never leaves the folder held: an exclusive flock on the data
// folder itself, which nothing can remove or replace under it, and a write lock
// (an open-file-description lock) on a file in the folder, into which it writes
// its process id so that others can name it.
//
// The service takes the lock; the host only looks at it, before each start,
// to wait for a service that is still letting go of the folder.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace data_folder_lock {

// The lock file, in the data folder. The service never removes or replaces it;
// when someone else does, the lock on the folder still keeps a second service out.
inline constexpr std::string_view kLockFileName = "sonvex-service.lock";

// The process that holds a folder, as far as it can be told.
struct Holder {
  int pid = 0;          // 0 when the file names no live process
  std::string program;  // its program's file name, "" when it cannot be read
};

// "process 4242, sonvex-ornit-sidecar"; "a process that cannot be named" without a pid.
std::string holder_text(const Holder& holder);

// Who holds the folder now: nothing when nobody does. Never takes a lock itself:
// it asks for the lock file's, and looks for the folder's in /proc/locks.
std::optional<Holder> holder(const std::filesystem::path& dir);

// What take() got.
struct Taken {
  int fd = -1;                // holds the lock file's lock; kept open for the life of the process
  int folder_fd = -1;         // holds the folder's lock; kept open likewise (-1 where the file system keeps none)
  bool unsupported = false;   // the folder's file system keeps no locks: nothing is held
};

// Takes the folder's locks and writes this process's id into the lock file. The
// error is the problem in words, for "data folder unusable: <folder>: <problem>":
// "it is in use by another search service (process 4242, sonvex-ornit-sidecar)",
// or why the lock file cannot be used.
std::expected<Taken, std::string> take(const std::filesystem::path& dir);

// Whether the folder at `dir` is still the one whose lock this process took (the same device and
// inode): one moved away, or a link turned elsewhere, while the service runs is no longer its to
// write in. The error says so in words; with no folder's lock taken there is nothing to tell.
std::expected<void, std::string> still_held(const std::filesystem::path& dir);

}  // namespace data_folder_lock
