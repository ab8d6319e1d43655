#include "data_folder.h"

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

}  // namespace

std::optional<std::string> data_folder_problem(const std::string& dir, const std::string& index_name) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const auto st = fs::status(dir, ec);
  if (fs::exists(st) && !fs::is_directory(st)) return "it is a file, not a folder";
  if (ec || !fs::is_directory(st)) return "it cannot be made (" + (ec ? ec.message() : std::string("not found")) + ")";
  if (::access(dir.c_str(), W_OK | X_OK) != 0)
    return "this user cannot write in it (" + std::string(std::strerror(errno)) + ", mode " + mode_text(dir) + ")";
  const fs::path index = fs::path(dir) / index_name;
  const auto ist = fs::symlink_status(index, ec);
  if (fs::is_directory(ist)) return index_name + " in it is a folder, not the index file";
  if (fs::exists(ist) && !fs::is_regular_file(fs::status(index, ec)))
    return index_name + " in it is not a regular file";
  if (fs::exists(ist) && ::access(index.c_str(), R_OK | W_OK) != 0)
    return "this user cannot write its index file " + index_name + " (" + std::string(std::strerror(errno)) +
           ", mode " + mode_text(index.string()) + ")";
  return std::nullopt;
}

}  // namespace sidecar
