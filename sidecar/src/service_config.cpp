#include "service_config.h"

#include "wire_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace sidecar {

std::string read_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::expected<void, std::string> write_file_atomic(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot write " + tmp + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected("write failed: " + std::string(std::strerror(err)));
    }
    off += size_t(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    return std::unexpected("rename failed: " + std::string(std::strerror(errno)));
  return {};
}

std::expected<std::string, std::string> normalize_root_path(const std::string& p) {
  if (p.empty()) return std::unexpected("empty path");
  if (p.find('\0') != std::string::npos) return std::unexpected("library path holds a NUL byte");
  if (p.front() != '/') return std::unexpected("library path must be absolute: " + p);
  std::string norm = std::filesystem::path(p).lexically_normal().string();
  while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
  // Lengths the system refuses with "File name too long" (the path itself is not echoed back).
  if (norm.size() >= PATH_MAX)
    return std::unexpected("library path is " + std::to_string(norm.size()) + " bytes long, more than the " +
                           std::to_string(PATH_MAX - 1) + " the system takes");
  for (size_t start = 1, slash; start < norm.size(); start = slash + 1) {
    slash = norm.find('/', start);
    if (slash == std::string::npos) slash = norm.size();
    if (slash - start > NAME_MAX)
      return std::unexpected("a folder name in the library path is " + std::to_string(slash - start) +
                             " bytes long, more than the " + std::to_string(NAME_MAX) + " the system takes");
  }
  return norm;
}

namespace {

// The whole file; only a missing one is none.
std::expected<std::optional<std::string>, std::string> read_settings_text(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return text;
}

// The keys of `object` other than `known`.
nlohmann::json other_keys(const nlohmann::json& object, std::initializer_list<const char*> known) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : object.items())
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return key == k; })) out[key] = value;
  return out;
}

// The version of the layout the file says it has, when a later version wrote it. A file without one
// predates versions; one that is no number is read as before versions were checked.
std::optional<std::string> newer_schema(const nlohmann::json& j) {
  auto v = j.find("schema_version");
  if (v == j.end() || !v->is_number() || v->get<double>() <= double(kSettingsSchemaVersion)) return std::nullopt;
  return v->dump();
}

}  // namespace

std::expected<ServiceConfig, ConfigProblem> load_service_config(const std::string& data_dir) {
  using Kind = ConfigProblem::Kind;
  ServiceConfig c;
  const std::string path = data_dir + "/" + kSettingsFileName;
  auto text = read_settings_text(path);
  if (!text)
    return std::unexpected(ConfigProblem{
        Kind::Unreadable, std::string("its settings file cannot be read (") + kSettingsFileName + ": " + text.error() + ")"});
  if (!*text) return c;  // first start
  try {
    auto j = nlohmann::json::parse(**text);
    if (!j.is_object()) throw std::runtime_error("it holds no settings object");
    if (auto newer = newer_schema(j))
      return std::unexpected(ConfigProblem{
          Kind::Newer, "the settings file at " + path + " was written by a newer version (schema version " +
                           *newer + "; this version reads up to " +
                           std::to_string(kSettingsSchemaVersion) +
                           "). It lists the libraries and their settings, so it is left untouched: update the "
                           "application, or move the file away to start with new settings"});
    json_from_wire(j);
    if (j.contains("library_roots") && j["library_roots"].is_array()) {
      for (const auto& r : j["library_roots"]) {
        LibraryRoot root;
        if (r.is_string()) {
          root.path = r.get<std::string>();
        } else if (r.is_object()) {
          root.path = r.value("path", "");
          root.source_path = r.value("source_path", "");
          root.name = r.value("name", "");
          root.enabled = r.value("enabled", true);
          root.ignored = r.value("ignored", false);
          if (auto d = r.find("folder_device"); d != r.end() && d->is_number_unsigned()) root.folder_device = d->get<uint64_t>();
          root.other_keys = other_keys(r, {"path", "source_path", "name", "enabled", "ignored", "folder_device"});
        }
        if (root.path.empty()) continue;
        if (root.source_path.empty()) root.source_path = root.path;
        if (root.name.empty()) root.name = std::filesystem::path(root.path).filename().string();
        c.library_roots.push_back(root);
      }
    }
    if (j.contains("device") && j["device"].is_object()) {
      c.active_device = j["device"].value("active_device", "cpu");
      c.resource_usage = j["device"].value("resource_usage", 0.75);
      c.other_device_keys = other_keys(j["device"], {"active_device", "resource_usage"});
    }
    c.keyword_update_ignored = j.value("keyword_update_ignored", false);
    c.other_keys = other_keys(j, {"schema_version", "data_dir", "library_roots", "device", "keyword_update_ignored"});
  } catch (const std::exception& e) {
    return std::unexpected(ConfigProblem{Kind::Invalid, std::string(kSettingsFileName) + " is not valid: " + e.what()});
  }
  return c;
}

std::expected<std::string, std::string> set_settings_aside(const std::string& data_dir) {
  const std::string from = data_dir + "/" + kSettingsFileName;
  std::string aside = from + ".unreadable";
  for (int n = 2;; ++n) {
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // A file system that cannot promise not to replace: look first.
      struct stat st {};
      if (::lstat(aside.c_str(), &st) == 0) errno = EEXIST;
      else rc = std::rename(from.c_str(), aside.c_str());
    }
    if (rc == 0) return aside;
    if (errno != EEXIST || n > 1000) return std::unexpected(std::string(std::strerror(errno)));
    aside = from + ".unreadable." + std::to_string(n);
  }
}

std::expected<void, std::string> save_service_config(const std::string& data_dir, const ServiceConfig& c) {
  // What another version wrote goes back as it was read; what this version knows is its own.
  nlohmann::json j = c.other_keys.is_object() ? c.other_keys : nlohmann::json::object();
  j["schema_version"] = kSettingsSchemaVersion;
  j["data_dir"] = data_dir;
  auto roots = nlohmann::json::array();
  for (const auto& r : c.library_roots) {
    nlohmann::json entry = r.other_keys.is_object() ? r.other_keys : nlohmann::json::object();
    entry.update({{"path", r.path}, {"source_path", r.source_path}, {"name", r.name},
                  {"enabled", r.enabled}, {"ignored", r.ignored}});
    if (r.folder_device) entry["folder_device"] = *r.folder_device;
    roots.push_back(std::move(entry));
  }
  j["library_roots"] = roots;
  nlohmann::json device = c.other_device_keys.is_object() ? c.other_device_keys : nlohmann::json::object();
  device.update({{"active_device", c.active_device}, {"resource_usage", c.resource_usage}});
  j["device"] = device;
  j["keyword_update_ignored"] = c.keyword_update_ignored;
  json_to_wire(j);  // folder names of any bytes, in a file that must be UTF-8
  return write_file_atomic(data_dir + "/" + kSettingsFileName, j.dump(2));
}

}  // namespace sidecar
