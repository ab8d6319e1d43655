// Which mount a place is on. A device number does not tell mounts apart: a
// bind mount shares its disk's number, and an unmounted share's bare mount
// point lies on the disk below it. The system's mount table does: each mount
// has its mount point and the folder of its file system it shows there. That
// pair, the mount's key, stays the same when the same thing is mounted at the
// same place again (after a restart, a remount under another device number),
// and differs for the folder a mount point is without its mount. The key also
// names the disk shown there where it has an identity (disk_identity.h):
// another disk mounted at the same place is another mount. A disk without one
// is told by its place alone.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sidecar {

// One line of /proc/self/mountinfo, its texts as the table writes them (a
// space, tab, newline or backslash in a path stands as an octal escape).
struct MountEntry {
  uint64_t id = 0;
  uint64_t device = 0;      // its major:minor, as st_dev gives it
  std::string root;         // the folder of the file system shown at the mount point
  std::string mount_point;
  std::string type;         // the file system's type ("ext4", "overlay")
  std::string options;      // the file system's own (super) options
};

// The entries of a mountinfo text in order (later lines are mounted over
// earlier ones at the same point); lines that do not parse are left out.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

// The mount's key: its mount point and root, as the table writes them, and the
// identity of the disk shown there when it has one ("" leaves it out, as keys
// noted by older versions do).
std::string mount_key(const MountEntry& entry, const std::string& disk = "");

// A key's mount point, its escapes turned back into bytes.
std::string key_mount_point(std::string_view key);

// What a mount key noted for a file says of the mount a folder is on now.
enum class MountMatch {
  Same,     // the same place, showing the same disk, or a disk the noted key names no identity of
            // (noted by an older version, or a disk that has none: its place tells it), or a
            // disk without one now whose id an older version took for its own
  Other,    // another mount, or another disk at the same place (or none that can be named where
            // the noted key names one)
  Unknown,  // a key is missing: devices decide
};
// Pure. A device number ("dev:", as the version before noted it) names no disk: it is lent per
// plug-in, and another disk may hold it now.
MountMatch match_mounts(std::string_view noted, std::string_view now);

// Mounts a scan found away: the key noted for files it kept out of reach because the mount or
// disk they were found on is not at their place, and the folder where it was looked for.
using AwayMounts = std::map<std::string, std::string>;

// The entry whose mount point is the longest one holding `resolved` (a path
// with every link followed, unescaped), the latest of those mounted at the
// same point; for a kernel that does not say which mount a file is on.
std::optional<MountEntry> covering_mount(const std::vector<MountEntry>& table, const std::string& resolved);

// The mount table of this process as it is when first asked, read again when a
// place turns out to be on a mount it does not hold. Not for sharing between
// threads; make one per scan, as mount ids of mounts that ended are reused.
class MountTable {
 public:
  // The key of the mount `path` is on (links followed); "" when it cannot be told.
  std::string key_of(const std::string& path);

 private:
  void read();
  std::vector<MountEntry> entries_;
  std::unordered_map<uint64_t, size_t> by_id_;  // entry of each mount id
  std::unordered_map<uint64_t, std::string> disks_;  // the disk each mount id shows, once looked at
  bool read_ = false;
};

// The key of the mount `path` is on now, from a fresh look at the table.
std::string current_mount_key(const std::string& path);

// The entry of the mount `path` is on now (links followed), from a fresh look at the table.
std::optional<MountEntry> current_mount_of(const std::string& path);

// A path as the table writes it, its octal escapes turned back into bytes.
std::string unescaped_mount_path(std::string_view text);

}  // namespace sidecar
