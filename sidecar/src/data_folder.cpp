#include "data_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace sidecar {
namespace {

std::string mode_text(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
  return mode;
}

// ", owned by <user>" when another user owns the file (a run with sudo leaves root's files behind).
std::string other_owner_text(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return "";
  char buf[4096];
  passwd pw {};
  passwd* found = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found) return std::string(", owned by ") + pw.pw_name;
  return ", owned by user " + std::to_string(st.st_uid);
}

// A settings file that is there must be one this user can read: only a missing one is a first start.
// The file's name comes after a few words: the host scrubs paths from the line it shows, and takes a
// file name right after the folder's path for part of that path.
std::optional<std::string> settings_problem(const std::filesystem::path& settings) {
  const std::string name = settings.filename().string();
  struct stat st {};
  if (::lstat(settings.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return "its settings file cannot be looked at (" + name + ": " + std::strerror(errno) + ")";
  }
  if (::stat(settings.c_str(), &st) != 0) return "its settings file cannot be read (" + name + ": " + std::strerror(errno) + ")";
  if (S_ISDIR(st.st_mode)) return "its settings file is a folder (" + name + "), not a file";
  if (!S_ISREG(st.st_mode)) return "its settings file is not a regular file (" + name + ")";
  const int fd = ::open(settings.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const std::string why = std::strerror(errno);
    return "its settings file cannot be read (" + name + ": " + why + ", mode " + mode_text(settings.string()) +
           other_owner_text(settings.string()) + ")";
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> data_folder_problem(const std::string& dir, const std::string& index_name,
                                               const std::string& settings_name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const auto st = fs::status(dir, ec);
  if (fs::exists(st) && !fs::is_directory(st)) return "it is a file, not a folder";
  if (ec || !fs::is_directory(st)) return "it cannot be made (" + (ec ? ec.message() : std::string("not found")) + ")";
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    // Read before the mode's own lookup can change it.
    const int why = errno;
    return "this user cannot write in it (" + std::string(std::strerror(why)) + ", mode " + mode_text(dir) + ")";
  }
  const fs::path index = fs::path(dir) / index_name;
  const auto ist = fs::symlink_status(index, ec);
  if (fs::is_directory(ist)) return index_name + " in it is a folder, not the index file";
  if (fs::exists(ist) && !fs::is_regular_file(fs::status(index, ec)))
    return index_name + " in it is not a regular file";
  if (fs::exists(ist) && ::access(index.c_str(), R_OK | W_OK) != 0)
    return "this user cannot write its index file " + index_name + " (" + std::string(std::strerror(errno)) +
           ", mode " + mode_text(index.string()) + ")";
  return settings_problem(fs::path(dir) / settings_name);
}

}  // namespace sidecar
