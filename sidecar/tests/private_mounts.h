// File systems mounted for one test, in the test process's own mount namespace
// (so nothing shows outside it); unmounted when the test ends.
#pragma once
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace sidecar_test {

class PrivateMounts {
 public:
  // Why the test cannot have its own mounts here, or "" when it can.
  static std::string unavailable() {
    if (::geteuid() != 0) return "mounting file systems needs root (CI runs this as root)";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no private mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mounts cannot be made private: ") + std::strerror(errno);
    return "";
  }
  ~PrivateMounts() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  // `size` as tmpfs takes it: "16m", "2m".
  bool tmpfs(const std::filesystem::path& at, const std::string& size = "16m") {
    return track(at, ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()));
  }
  bool bind(const std::filesystem::path& from, const std::filesystem::path& at) {
    return track(at, ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr));
  }
  // A file or folder mounted again at `at`, read-only there.
  bool bind_read_only(const std::filesystem::path& from, const std::filesystem::path& at) {
    if (!bind(from, at)) return false;
    return ::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
    bool unmount(const std::filesystem::path& at) {
    std::erase(mounted_, at.string());
    return ::umount2(at.c_str(), 0) == 0;
  }

 private:
  bool track(const std::filesystem::path& at, int rc) {
    if (rc == 0) mounted_.push_back(at.string());
    return rc == 0;
  }
  std::vector<std::string> mounted_;
};

}  // namespace sidecar_test
