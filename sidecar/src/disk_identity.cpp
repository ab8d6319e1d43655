#include "disk_identity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <charconv>
#include <cstdio>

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

constexpr std::string_view kDevice = "dev:";

}  // namespace

std::string disk_identity(uint64_t fsid, uint64_t device) {
  if (fsid != 0 && fsid != device && fsid != kernel_encoded(device)) return "fsid:" + hex(fsid);
  return std::string(kDevice) + hex(device);
}

std::string disk_of(const std::string& path) {
  struct statfs fs {};
  struct stat st {};
  if (::statfs(path.c_str(), &fs) != 0 || ::stat(path.c_str(), &st) != 0) return "";
  const uint64_t fsid = uint64_t(uint32_t(fs.f_fsid.__val[1])) << 32 | uint32_t(fs.f_fsid.__val[0]);
  return disk_identity(fsid, uint64_t(st.st_dev));
}

std::optional<uint64_t> identity_device(std::string_view identity) {
  if (!identity.starts_with(kDevice)) return std::nullopt;
  identity.remove_prefix(kDevice.size());
  uint64_t device = 0;
  const auto parsed = std::from_chars(identity.data(), identity.data() + identity.size(), device, 16);
  if (identity.empty() || parsed.ec != std::errc() || parsed.ptr != identity.data() + identity.size())
    return std::nullopt;
  return device;
}

}  // namespace sidecar
