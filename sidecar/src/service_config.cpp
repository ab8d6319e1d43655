#include "service_config.h"

#include "library_paths.h"
#include "settings_text.h"
#include "wire_json.h"
#include "wire/data_folder_lock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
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
  // ".." climbs from where the names before it lead, as the system reads it.
  std::string norm = std::filesystem::path(with_dot_dots_followed(p)).lexically_normal().string();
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

// What a value is, in words for the status log.
std::string kind_of(const nlohmann::json& v) {
  if (is_kept_text(v))
    return kept_text(v).starts_with('"') ? "a string this version cannot read" : "a number beyond what this version reads";
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "true or false";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "a list";
    default: return "a number";
  }
}

// The value of a number as the file wrote it, kept text included (1e400 is past every bound).
std::optional<double> number_of(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  const std::string text = kept_text(v);
  if (text.empty() || text.front() == '"') return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

std::string text_of(const nlohmann::json& v) { return is_kept_text(v) ? kept_text(v) : v.dump(); }

// The library an entry of library_roots describes, or what of it cannot be read.
std::expected<LibraryRoot, std::string> library_from(const nlohmann::json& r) {
  LibraryRoot root;
  if (r.is_string()) {
    root.path = r.get<std::string>();
  } else if (r.is_object()) {
    auto text = [&](const char* key, std::string& into, const char* expected) -> std::expected<void, std::string> {
      auto it = r.find(key);
      if (it == r.end()) return {};
      if (!it->is_string()) return std::unexpected(std::string(key) + " is " + kind_of(*it) + ", not " + expected);
      into = it->get<std::string>();
      return {};
    };
    auto flag = [&](const char* key, bool& into) -> std::expected<void, std::string> {
      auto it = r.find(key);
      if (it == r.end()) return {};
      if (!it->is_boolean()) return std::unexpected(std::string(key) + " is " + kind_of(*it) + ", not true or false");
      into = it->get<bool>();
      return {};
    };
    if (!r.contains("path")) return std::unexpected(std::string("it has no path"));
    for (auto read : {text("path", root.path, "a folder path"), text("source_path", root.source_path, "a folder path"),
                      text("name", root.name, "a string"), flag("enabled", root.enabled), flag("ignored", root.ignored)})
      if (!read) return std::unexpected(read.error());
    if (auto d = r.find("folder_device"); d != r.end()) {
      if (!d->is_number_unsigned()) return std::unexpected("folder_device is " + kind_of(*d) + ", not a device number");
      root.folder_device = d->get<uint64_t>();
    }
    root.other_keys = other_keys(r, {"path", "source_path", "name", "enabled", "ignored", "folder_device"});
  } else {
    return std::unexpected("it is " + kind_of(r) + ", not a library");
  }
  if (root.path.empty()) return std::unexpected(std::string("its path is empty"));
  if (root.source_path.empty()) root.source_path = root.path;
  if (root.name.empty()) root.name = std::filesystem::path(root.path).filename().string();
  return root;
}

// A value that cannot be read is kept as it stands, under `key`, and told with what it is and what
// holds meanwhile.
void set_aside(ServiceConfig& c, const char* key, const nlohmann::json& value, const char* expected,
               const std::string& meanwhile) {
  c.unread[key] = value;
  c.set_aside_notes.push_back(set_aside_note(std::string(key) + " is " + kind_of(value) + ", not " + expected + ", so " +
                                             meanwhile + "; the file keeps it as it stands"));
}

void read_libraries(const nlohmann::json& j, ServiceConfig& c) {
  auto list = j.find("library_roots");
  if (list == j.end()) return;
  if (!list->is_array()) {
    set_aside(c, kUnreadLibraryRoots, *list, "a list of libraries",
              "no library it lists is in use and none can be set up until it is corrected");
    return;
  }
  for (size_t n = 0; n < list->size(); ++n) {
    const auto& r = (*list)[n];
    auto root = library_from(r);
    if (root) {
      c.library_roots.push_back(std::move(*root));
      continue;
    }
    std::string path = r.is_string() ? r.get<std::string>() : "";
    if (r.is_object() && r.contains("path") && r["path"].is_string()) path = r["path"].get<std::string>();
    c.unread_libraries.push_back({n, r, path, root.error()});
    std::string which = "library_roots entry " + std::to_string(n + 1);
    if (!path.empty()) which += " (" + path + ")";
    c.set_aside_notes.push_back(set_aside_note(which + ": " + root.error() +
                                               ", so this library is not in use until it is corrected; the file "
                                               "keeps its entry as it stands"));
  }
}

// A setting whose value cannot be read: the default stays in use, and the value in the file.
void set_setting_aside(ServiceConfig& c, const char* key, const nlohmann::json& value, const char* expected,
                       const std::string& in_use) {
  set_aside(c, key, value, expected, in_use + " is in use until it is set again");
}

void read_settings(const nlohmann::json& j, ServiceConfig& c) {
  if (auto device = j.find("device"); device != j.end()) {
    if (!device->is_object()) {
      set_aside(c, kUnreadDevice, *device, "an object of device settings",
                "the default device settings are in use and cannot be changed until it is corrected");
    } else {
      if (auto v = device->find("active_device"); v != device->end()) {
        if (v->is_string()) c.active_device = v->get<std::string>();
        else set_setting_aside(c, kUnreadActiveDevice, *v, "a string", "\"" + c.active_device + "\"");
      }
      if (auto v = device->find("resource_usage"); v != device->end()) {
        // A number written as 0.50 is kept as its text, and is still the number it says.
        if (auto n = number_of(*v); n && std::isfinite(*n)) {
          c.resource_usage = *n;
          c.resource_usage_as_read = std::pair(c.resource_usage, *v);
        } else {
          set_setting_aside(c, kUnreadResourceUsage, *v, "a number", nlohmann::json(c.resource_usage).dump());
        }
      }
      c.other_device_keys = other_keys(*device, {"active_device", "resource_usage"});
    }
  }
  if (auto v = j.find("keyword_update_ignored"); v != j.end()) {
    if (v->is_boolean()) c.keyword_update_ignored = v->get<bool>();
    else set_setting_aside(c, kUnreadKeywordUpdateIgnored, *v, "true or false", c.keyword_update_ignored ? "true" : "false");
  }
}

}  // namespace

std::string set_aside_note(const std::string& what) {
  return std::string("Setting set aside: ") + kSettingsFileName + ": " + what;
}

nlohmann::json library_entry(const LibraryRoot& r) {
  nlohmann::json entry = r.other_keys.is_object() ? r.other_keys : nlohmann::json::object();
  entry.update({{"path", r.path}, {"source_path", r.source_path}, {"name", r.name},
                {"enabled", r.enabled}, {"ignored", r.ignored}});
  if (r.folder_device) entry["folder_device"] = *r.folder_device;
  return entry;
}

void set_library_aside(ServiceConfig& c, size_t index, UnreadLibrary aside) {
  // The file's order as a save writes it: each entry set aside goes back to its place among the
  // libraries in use (an index into library_roots here, none for an entry set aside).
  std::vector<std::optional<size_t>> order;
  for (size_t i = 0; i < c.library_roots.size(); ++i) order.push_back(i);
  for (const auto& u : c.unread_libraries)
    order.insert(order.begin() + std::ptrdiff_t(std::min(u.position, order.size())), std::nullopt);
  // Every entry set aside is given its place exactly, so that the order holds when one more joins them.
  std::vector<UnreadLibrary> unread;
  size_t next_unread = 0;
  for (size_t at = 0; at < order.size(); ++at) {
    if (!order[at]) {
      unread.push_back(std::move(c.unread_libraries[next_unread++]));
      unread.back().position = at;
    } else if (*order[at] == index) {
      aside.position = at;
      if (aside.entry.is_null()) aside.entry = library_entry(c.library_roots[index]);
      unread.push_back(std::move(aside));
    }
  }
  c.unread_libraries = std::move(unread);
  c.library_roots.erase(c.library_roots.begin() + std::ptrdiff_t(index));
}

std::expected<ServiceConfig, ConfigProblem> load_service_config(const std::string& data_dir) {
  using Kind = ConfigProblem::Kind;
  ServiceConfig c;
  const std::string path = data_dir + "/" + kSettingsFileName;
  auto text = read_settings_text(path);
  if (!text)
    return std::unexpected(ConfigProblem{
        Kind::Unreadable, std::string("its settings file cannot be read (") + kSettingsFileName + ": " + text.error() + ")"});
  if (!*text) return c;  // first start
  auto parsed = parse_keeping_text(**text);
  if (!parsed || !parsed->is_object())
    return std::unexpected(ConfigProblem{Kind::Invalid, std::string(kSettingsFileName) + " is not valid: " +
                                                            (parsed ? "it holds no settings object" : parsed.error())});
  nlohmann::json& j = *parsed;
  // A file without a version predates versions. One whose version is no number may be any
  // version's: it is left as it is, as a later one's.
  if (auto v = j.find("schema_version"); v != j.end()) {
    const auto version = number_of(*v);
    if (!version)
      return std::unexpected(ConfigProblem{
          Kind::VersionUnreadable,
          "the settings file at " + path + " gives its schema_version as " + kind_of(*v) +
              ", not a number, so the version that wrote it cannot be told. It lists the libraries and their "
              "settings, so it is left untouched: correct its schema_version, or move the file away to start with "
              "new settings"});
    if (*version > double(kSettingsSchemaVersion))
      return std::unexpected(ConfigProblem{
          Kind::Newer, "the settings file at " + path + " was written by a newer version (schema version " +
                           text_of(*v) + "; this version reads up to " + std::to_string(kSettingsSchemaVersion) +
                           "). It lists the libraries and their settings, so it is left untouched: update the "
                           "application, or move the file away to start with new settings"});
  }
  json_from_wire(j);
  read_libraries(j, c);
  read_settings(j, c);
  c.other_keys = other_keys(j, {"schema_version", "data_dir", "library_roots", "device", "keyword_update_ignored"});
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
  auto unread = [&](const char* key) -> const nlohmann::json* {
    auto it = c.unread.find(key);
    return it == c.unread.end() ? nullptr : &it->second;
  };
  const auto cannot_change = [](const char* key, const nlohmann::json& value, const char* what) {
    return std::unexpected(std::string(key) + " in " + kSettingsFileName + " is " + kind_of(value) + ", not " + what +
                           ": it is kept as it stands, so this cannot be saved until it is corrected");
  };
  if (const auto* list = unread(kUnreadLibraryRoots)) {
    if (!c.library_roots.empty()) return cannot_change(kUnreadLibraryRoots, *list, "a list of libraries");
    j["library_roots"] = *list;
  } else {
    auto roots = nlohmann::json::array();
    for (const auto& r : c.library_roots) roots.push_back(library_entry(r));
    // Entries this version cannot read go back to their places, in the order they were read.
    for (const auto& u : c.unread_libraries)
      roots.insert(roots.begin() + std::ptrdiff_t(std::min(u.position, roots.size())), u.entry);
    j["library_roots"] = roots;
  }
  const ServiceConfig defaults;
  if (const auto* as_read = unread(kUnreadDevice)) {
    if (c.active_device != defaults.active_device || c.resource_usage != defaults.resource_usage)
      return cannot_change(kUnreadDevice, *as_read, "an object of device settings");
    j["device"] = *as_read;
  } else {
    nlohmann::json device = c.other_device_keys.is_object() ? c.other_device_keys : nlohmann::json::object();
    const auto* active = unread(kUnreadActiveDevice);
    device["active_device"] = active ? *active : nlohmann::json(c.active_device);
    if (const auto* usage = unread(kUnreadResourceUsage)) device["resource_usage"] = *usage;
    else if (c.resource_usage_as_read && c.resource_usage_as_read->first == c.resource_usage)
      device["resource_usage"] = c.resource_usage_as_read->second;
    else device["resource_usage"] = c.resource_usage;
    j["device"] = device;
  }
  const auto* keyword = unread(kUnreadKeywordUpdateIgnored);
  j["keyword_update_ignored"] = keyword ? *keyword : nlohmann::json(c.keyword_update_ignored);
  json_to_wire(j);  // folder names of any bytes, in a file that must be UTF-8
  // Another service may hold what is now at the path.
  if (auto ours = data_folder_lock::still_held(data_dir); !ours) return std::unexpected(ours.error());
  return write_file_atomic(data_dir + "/" + kSettingsFileName, dump_keeping_text(j));
}

}  // namespace sidecar
