/*
 * Answers where library paths lead and whether a folder may be, or still is, a library. Links are
 * followed in one helper, and containment is then a comparison of text alone, so links count only
 * when both sides were resolved beforehand. Presence is split in two: one function looks at the
 * disk, the other judges what was seen against a device noted earlier. Nothing is kept between
 * calls, so an answer holds only for the moment of looking.
 */
#include "library_paths.h"

#include <dirent.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace sidecar {
namespace {

constexpr const char* kVirtualTrees[] = {"/proc", "/sys", "/dev", "/run"};

bool in_virtual_tree(const std::string& path) {
  for (const char* tree : kVirtualTrees)
    if (lies_inside(path, tree)) return true;
  return false;
}

// File systems that present the kernel's state, not a user's files.
bool virtual_file_system(const std::string& path) {
  struct statfs fs {};
  // A path that cannot be queried counts as not virtual; the root check resolves it first.
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC: case SYSFS_MAGIC: case DEVPTS_SUPER_MAGIC: case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC: case DEBUGFS_MAGIC: case TRACEFS_MAGIC: case SECURITYFS_MAGIC:
    case BPF_FS_MAGIC: case PSTOREFS_MAGIC: case EFIVARFS_MAGIC: case BINFMTFS_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> resolved_path(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(path.c_str(), nullptr), &std::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

std::string with_dot_dots_followed(const std::string& path) {
  std::string at;  // the folders so far, "" standing for "/"
  bool climbed = false;
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view name(path.data() + start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name != "..") {
      at += "/";
      at += name;
      continue;
    }
    climbed = true;
    // With "/near/link" leading to "/far/target", a ".." here leaves "/far". At the top, "/" is
    // cut to "", so climbing stops there.
    const std::string from = resolved_path(at.empty() ? "/" : at).value_or(at);
    at = from.substr(0, from.rfind('/') == std::string::npos ? 0 : from.rfind('/'));
  }
  if (!climbed) return path;
  return at.empty() ? "/" : at;
}

bool lies_inside(const std::string& resolved, const std::string& resolved_root) {
  // The general test below would look for a separator at index 1 and refuse "/a" under "/".
  if (resolved_root == "/") return !resolved.empty() && resolved.front() == '/';
  // The separator test keeps "/music2" out of "/music".
  return resolved == resolved_root ||
         (resolved.size() > resolved_root.size() && resolved.compare(0, resolved_root.size(), resolved_root) == 0 &&
          resolved[resolved_root.size()] == '/');
}

bool resolves_inside(const std::string& path, const std::string& root) {
  auto file = resolved_path(path);
  auto folder = resolved_path(root);
  return file && folder && lies_inside(*file, *folder);
}

bool leaves_library(const std::string& relative) {
  int depth = 0;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    if (end == std::string::npos) end = relative.size();
    const std::string_view part(relative.data() + start, end - start);
    if (part == "..") {
      // "A/../../B" goes 1, 0, -1 and is refused at once, even if later names would lead back in.
      if (--depth < 0) return true;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return false;
}

FolderSight look_at_folder(const std::string& path) {
  FolderSight seen;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(path.c_str(), R_OK | X_OK) != 0) return seen;
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
  if (!dir) return seen;
  seen.device = uint64_t(st.st_dev);
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return seen;  // a folder that cannot be listed cannot be read
      seen.empty = true;
      break;
    }
    // Hidden entries are not what a scan reads: a marker left in a mount point is no library.
    if (e->d_name[0] != '.') break;
  }
  seen.readable = true;
  return seen;
}

std::optional<NearestFolder> nearest_folder(const std::string& path, const std::string& root) {
  for (std::string folder = path; folder.size() > root.size() && lies_inside(folder, root);) {
    // Cut before looking, so `path` itself is never tested; from "/L/A/k.wav" under "/L", "/L/A"
    // is tried, then "/L".
    folder.resize(folder.rfind('/'));
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return NearestFolder{folder, uint64_t(st.st_dev)};
  }
  return std::nullopt;
}

FolderPresence folder_presence(const FolderSight& seen, std::optional<uint64_t> indexed_device) {
  if (!seen.readable) return FolderPresence::Unreachable;
  // An empty folder indexed on device 40 and now on 8 is unmounted; still on 40, or with no device
  // known, it is online and simply empty.
  if (seen.empty && indexed_device && *indexed_device != seen.device) return FolderPresence::Unmounted;
  return FolderPresence::Online;
}

std::expected<void, std::string> check_library_root(const std::string& root) {
  if (root == "/") return std::unexpected(std::string("the whole file system (\"/\") cannot be a library"));
  if (in_virtual_tree(root)) return std::unexpected(root + " is a system folder, not a library");
  auto real = resolved_path(root);
  if (!real) return std::unexpected(root + " does not exist");
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(root + " is not a folder");
  if (*real == "/") return std::unexpected(root + " leads to the whole file system (\"/\")");
  // Tested again on the resolved path, since a link elsewhere may lead into a system tree; the
  // type test catches such file systems mounted at other paths.
  if (in_virtual_tree(*real) || virtual_file_system(*real)) return std::unexpected(root + " is a system folder, not a library");
  return {};
}

}  // namespace sidecar
