#include "disk_identity.h"

#include "wire/test_switches.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <cstdio>
#include <memory>

namespace sidecar {
namespace {

// A device number as the kernel encodes it when it hands one out as a file system's id.
uint64_t kernel_encoded(uint64_t device) {
  const uint64_t major = ::major(device), minor = ::minor(device);
  return (minor & 0xff) | (major << 8) | ((minor & ~uint64_t(0xff)) << 12);
}

std::string hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// A name a mount key can hold: the key's parts are parted by spaces, and one key is one line.
bool fits_a_key(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (const char c : name)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return true;
}

// The value of option `name` in a comma-separated list of options; nothing when it is not there.
std::optional<std::string_view> option_value(std::string_view options, std::string_view name) {
  while (!options.empty()) {
    const size_t comma = options.find(',');
    const std::string_view option = options.substr(0, comma);
    options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
    if (option.size() > name.size() && option.starts_with(name) && option[name.size()] == '=')
      return option.substr(name.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string disk_identity(const FileSystemFacts& f,
                          const std::function<std::optional<std::string>(uint64_t device)>& published_uuid) {
  const bool own_id = f.fsid != 0 && !f.fsid_borrowed && f.fsid != f.device && f.fsid != kernel_encoded(f.device);
  if (own_id) return "fsid:" + hex(f.fsid);
  // An overlay's device number is lent to it alone: no UUID is published for it.
  if (f.fsid_borrowed) return "lent:" + hex(f.fsid);
  if (auto uuid = published_uuid(f.device)) return "uuid:" + *uuid;
  return "";
}

bool borrows_fsid(std::string_view type, std::string_view options) {
  if (type != "overlay") return false;
  // Without a UUID of its own an overlay gives its upper (or uppermost) layer's id.
  const auto uuid = option_value(options, "uuid");
  return uuid && (*uuid == "null" || *uuid == "off");
}

bool names_a_disk(std::string_view identity) {
  return identity.starts_with("fsid:") || identity.starts_with("uuid:");
}

std::optional<std::string> published_uuid(const std::string& by_uuid, uint64_t device) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(by_uuid.c_str()));
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (!fits_a_key(name)) continue;
    struct stat st {};
    if (::stat((by_uuid + "/" + name).c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || uint64_t(st.st_rdev) != device)
      continue;
    // Two names for one device: which is its disk's cannot be told.
    if (found) return std::nullopt;
    found = name;
  }
  return found;
}

const std::string& disks_by_uuid() {
  static const std::string folder =
      test_switches::test_switch("SONVEX_DEV_SIDECAR_DISKS_BY_UUID").value_or("/dev/disk/by-uuid");
  return folder;
}

std::optional<std::string> disk_of(const std::string& path, uint64_t device, std::string_view type,
                                   std::string_view options) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return std::nullopt;
  const FileSystemFacts facts{uint64_t(uint32_t(fs.f_fsid.__val[1])) << 32 | uint32_t(fs.f_fsid.__val[0]), device,
                              borrows_fsid(type, options)};
  return disk_identity(facts, [](uint64_t d) { return published_uuid(disks_by_uuid(), d); });
}

}  // namespace sidecar
