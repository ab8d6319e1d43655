// config.json in the data directory: library roots and their states, compute
// device settings, the keyword notice choice. Written atomically (tmp + rename).
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace sidecar {

struct LibraryRoot {
  std::string path;         // normalised absolute path, no trailing slash
  std::string source_path;  // as the user gave it
  std::string name;         // display name: last path segment
  bool enabled = true;
  bool ignored = false;
  // The device (st_dev) its folder was on when it was last indexed, so that an
  // empty mount point whose file system is gone is known for what it is.
  std::optional<uint64_t> folder_device;
};

struct ServiceConfig {
  std::vector<LibraryRoot> library_roots;
  std::string active_device = "cpu";
  double resource_usage = 0.75;
  bool keyword_update_ignored = false;
  // Read from config.json: not the defaults a first start, or a file set aside as unreadable, gives.
  bool read_from_file = false;
};

std::expected<ServiceConfig, std::string> load_service_config(const std::string& data_dir);
std::expected<void, std::string> save_service_config(const std::string& data_dir, const ServiceConfig& c);

// Normalises a user-given library path; fails when it is not absolute.
std::expected<std::string, std::string> normalize_root_path(const std::string& path);

// The whole file, or "" when it cannot be read.
std::string read_file_text(const std::string& path);

// Writes `content` to path via path.tmp and rename, so a crash never leaves half a file.
std::expected<void, std::string> write_file_atomic(const std::string& path, const std::string& content);

}  // namespace sidecar
