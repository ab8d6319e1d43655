#include "mount_table.h"

#include "disk_identity.h"
#include "library_paths.h"

// The kernel's statx: glibc's struct statx of this age has no room named for the mount id.
#include <fcntl.h>
#include <linux/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

namespace sidecar {
namespace {

// The next space-separated field of `line` from `at`.
std::string_view next_field(std::string_view line, size_t& at) {
  while (at < line.size() && line[at] == ' ') ++at;
  const size_t start = at;
  while (at < line.size() && line[at] != ' ') ++at;
  return line.substr(start, at - start);
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// A path of the table with its octal escapes (\040 for a space) turned back into bytes.
std::string unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) && is_octal(text[i + 2]) &&
        is_octal(text[i + 3])) {
      out.push_back(char((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The id of the mount `path` is on, when the kernel says.
std::optional<uint64_t> mount_id_of(const std::string& path) {
  struct statx sx {};
  if (::syscall(SYS_statx, AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) != 0) return std::nullopt;
  if (!(sx.stx_mask & STATX_MNT_ID)) return std::nullopt;
  return uint64_t(sx.stx_mnt_id);
}

std::string read_mountinfo() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    size_t at = 0;
    const std::string_view id = next_field(line, at);
    next_field(line, at);  // the parent's id
    const std::string_view numbers = next_field(line, at);
    const std::string_view root = next_field(line, at), mount_point = next_field(line, at);
    // Optional fields up to a lone "-", then the file system's type, its source and its own options.
    for (std::string_view field = next_field(line, at); !field.empty() && field != "-"; field = next_field(line, at)) {
    }
    const std::string_view type = next_field(line, at);
    next_field(line, at);  // the source
    const std::string_view options = next_field(line, at);
    MountEntry e;
    const auto parsed = std::from_chars(id.data(), id.data() + id.size(), e.id);
    if (const size_t colon = numbers.find(':'); colon != std::string_view::npos) {
      unsigned major = 0, minor = 0;
      const auto a = std::from_chars(numbers.data(), numbers.data() + colon, major);
      const auto b = std::from_chars(numbers.data() + colon + 1, numbers.data() + numbers.size(), minor);
      if (a.ec == std::errc() && b.ec == std::errc()) e.device = ::makedev(major, minor);
    }
    if (parsed.ec != std::errc() || parsed.ptr != id.data() + id.size() || root.empty() || mount_point.empty())
      continue;
    e.root = root;
    e.mount_point = mount_point;
    e.type = unescaped(type);
    e.options = unescaped(options);
    out.push_back(std::move(e));
  }
  return out;
}

std::string mount_key(const MountEntry& entry, const std::string& disk) {
  return entry.mount_point + " " + entry.root + (disk.empty() ? "" : " " + disk);
}

namespace {

// A key's place (its mount point and root) and the disk that follows them. None of them holds a bare space.
std::pair<std::string_view, std::string_view> split_key(std::string_view key) {
  const size_t first = key.find(' ');
  const size_t second = first == std::string_view::npos ? first : key.find(' ', first + 1);
  if (second == std::string_view::npos) return {key, std::string_view()};
  return {key.substr(0, second), key.substr(second + 1)};
}

}  // namespace

std::string key_mount_point(std::string_view key) { return unescaped(key.substr(0, key.find(' '))); }

MountMatch match_mounts(std::string_view noted, std::string_view now) {
  if (noted.empty() || now.empty()) return MountMatch::Unknown;
  const auto [noted_place, noted_disk] = split_key(noted);
  const auto [place, disk] = split_key(now);
  if (noted_place != place) return MountMatch::Other;
  // A disk noted without an identity is told by its place; one noted with an identity is this one
  // only when the disk there now shows the same.
  if (!names_a_disk(noted_disk) || noted_disk == disk) return MountMatch::Same;
  // The version before took the id an overlay without a UUID lends from its upper layer for the
  // overlay's own: such an overlay is told by its place whatever id was noted for it.
  if (disk.starts_with("lent:") && noted_disk.starts_with("fsid:")) return MountMatch::Same;
  return MountMatch::Other;
}

std::optional<MountEntry> covering_mount(const std::vector<MountEntry>& table, const std::string& resolved) {
  std::optional<MountEntry> best;
  size_t best_length = 0;
  for (const auto& e : table) {
    const std::string point = unescaped(e.mount_point);
    if (!lies_inside(resolved, point)) continue;
    if (!best || point.size() >= best_length) {
      best = e;
      best_length = point.size();
    }
  }
  return best;
}

void MountTable::read() {
  entries_ = parse_mountinfo(read_mountinfo());
  by_id_.clear();
  disks_.clear();  // a mount id may have gone to another mount since
  for (size_t i = 0; i < entries_.size(); ++i) by_id_[entries_[i].id] = i;
  read_ = true;
}

std::string MountTable::key_of(const std::string& path) {
  if (!read_) read();
  const auto id = mount_id_of(path);
  if (!id) {
    const auto resolved = resolved_path(path);
    if (!resolved) return "";
    const auto covering = covering_mount(entries_, *resolved);
    if (!covering) return "";
    const auto disk = disk_of(path, covering->device, covering->type, covering->options);
    return disk ? mount_key(*covering, *disk) : "";
  }
  auto found = by_id_.find(*id);
  if (found == by_id_.end()) {
    read();  // mounted since the table was read
    found = by_id_.find(*id);
  }
  if (found == by_id_.end()) return "";
  const MountEntry& entry = entries_[found->second];
  // One mount shows one file system: its disk is looked at once (statfs may ask a share across the network).
  if (auto disk = disks_.find(*id); disk != disks_.end()) return mount_key(entry, disk->second);
  const auto disk = disk_of(path, entry.device, entry.type, entry.options);
  // A disk that cannot be looked at leaves the mount untold, for devices to decide.
  if (!disk) return "";
  disks_[*id] = *disk;
  return mount_key(entry, *disk);
}

std::string current_mount_key(const std::string& path) {
  MountTable table;
  return table.key_of(path);
}

std::optional<MountEntry> current_mount_of(const std::string& path) {
  const auto entries = parse_mountinfo(read_mountinfo());
  if (const auto id = mount_id_of(path)) {
    for (const auto& e : entries)
      if (e.id == *id) return e;
  }
  const auto resolved = resolved_path(path);
  if (!resolved) return std::nullopt;
  return covering_mount(entries, *resolved);
}

std::string unescaped_mount_path(std::string_view text) { return unescaped(text); }

}  // namespace sidecar
