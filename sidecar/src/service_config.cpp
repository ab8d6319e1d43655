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
#include <sys/statvfs.h>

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

namespace {

// The file a path leads to through its links, followed as the system follows them. A path that is no
// link, or leads nowhere yet, is itself.
std::expected<std::string, std::string> through_links(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    std::string to(PATH_MAX, '\0');
    const ssize_t n = ::readlink(at.c_str(), to.data(), to.size());
    if (n < 0) return std::unexpected(at + " is a link that cannot be read (" + std::strerror(errno) + ")");
    to.resize(size_t(n));
    at = to.starts_with('/') ? to : (std::filesystem::path(at).parent_path() / to).string();
  }
  return std::unexpected(path + " leads through more links than the system follows");
}

bool read_only_mount(const std::string& path) {
  struct statvfs vs {};
  return ::statvfs(path.c_str(), &vs) == 0 && (vs.f_flag & ST_RDONLY) != 0;
}

// Why the file could not be written into `folder`, in words the user can act on.
std::string write_failure(int err, const std::string& folder, const std::string& target, const std::string& tmp) {
  switch (err) {
    case EROFS: return "the folder " + folder + " is read-only";
    case EACCES:
    case EPERM: return "this user cannot write in the folder " + folder;
    case ENOSPC: return "the disk holding " + folder + " is full";
    case EDQUOT: return "this user's disk quota for " + folder + " is used up";
    case EBUSY: return target + " is a mount point (something is mounted over it), so it cannot be replaced";
    case EEXIST:
    case EISDIR: return tmp + " is in the way and cannot be removed";
    default: return target + " cannot be written (" + std::strerror(err) + ")";
  }
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::string& path, const std::string& content) {
  // A link (a dotfile manager's) is written through: the file it leads to is replaced beside itself.
  const auto target = through_links(path);
  if (!target) return std::unexpected(target.error());
  const std::string folder = std::filesystem::path(*target).parent_path().string();
  const std::string tmp = *target + ".tmp";
  const std::string linked = *target == path ? "" : " (the settings file is a link to " + *target + ")";
  // Said before anything is written: a read-only folder takes no new file, and a file mounted
  // read-only on its own cannot be replaced.
  if (read_only_mount(folder)) return std::unexpected("the folder " + folder + " is read-only" + linked);
  if (read_only_mount(*target)) return std::unexpected(*target + " is mounted read-only");
  const auto failed = [&](int err) {
    return std::unexpected(write_failure(err, folder, *target, tmp) + (err == EROFS ? linked : ""));
  };
  // What a write cut short left; never a file another put in the way through a link.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed(errno);
  const auto give_up = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failed(err);
  };
  for (size_t off = 0; off < content.size();) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    off += size_t(n);
  }
  // A file the disk did not take whole is no saved file.
  if (::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return failed(err);
  }
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return failed(err);
  }
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);  // the rename itself outlasts a crash
    ::close(dir);
  }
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

// The folder a library path of the file names. A path is never read from the folder the service
// happened to start in: one that does not start at the root folder is not read, but for "~/",
// the home folder. A path starting at the root is taken as written (white space before it is let go
// at start, as library_names.h reads it).
std::expected<std::string, std::string> library_path_from(const std::string& written,
                                                          const std::optional<std::string>& home) {
  const size_t first = written.find_first_not_of(" \t\n\r\v\f");
  if (first == std::string::npos) return std::unexpected(std::string("its path is empty"));
  if (written.find('\0') != std::string::npos) return std::unexpected(std::string("its path holds a NUL character"));
  const std::string_view path = std::string_view(written).substr(first);
  if (path.front() == '/') return written;
  if (path.front() != '~')
    return std::unexpected(std::string("its path does not start at the root folder as /home/me/Sounds or ~/Sounds "
                                       "do, and is never read from the folder the service was started in"));
  const size_t slash = path.find('/');
  const std::string_view user = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
  if (!user.empty())
    return std::unexpected("its path names a home folder by a user's name (~" + std::string(user) +
                           "), which is not read: only ~/ stands for the home folder");
  if (!home || !home->starts_with('/'))
    return std::unexpected(std::string("its path starts with ~, but no home folder is set (HOME) to read it from"));
  const std::string full = *home + std::string(slash == std::string_view::npos ? "" : path.substr(slash));
  return normalize_root_path(full).value_or(full);
}

// The library an entry of library_roots describes, or what of it cannot be read.
std::expected<LibraryRoot, std::string> library_from(const nlohmann::json& r, const std::optional<std::string>& home) {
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
  const std::string written = root.path;
  auto read = library_path_from(written, home);
  if (!read) return std::unexpected(read.error());
  root.path = *read;
  if (root.path != written) root.path_as_read = std::pair(root.path, written);
  if (root.source_path.empty()) root.source_path = written;
  if (root.name.empty()) root.name = std::filesystem::path(root.path).filename().string();
  return root;
}

// A value that cannot be read is kept as it stands, under `key`, and told with what is wrong with it
// ("is a string, not a number") and what holds meanwhile.
void set_aside_as(ServiceConfig& c, const char* key, const nlohmann::json& value, const std::string& wrong,
                  const std::string& meanwhile) {
  c.unread[key] = value;
  c.set_aside_notes.push_back(
      set_aside_note(std::string(key) + " " + wrong + ", so " + meanwhile + "; the file keeps it as it stands"));
}

// One of the wrong type or shape.
void set_aside(ServiceConfig& c, const char* key, const nlohmann::json& value, const char* expected,
               const std::string& meanwhile) {
  set_aside_as(c, key, value, "is " + kind_of(value) + ", not " + expected, meanwhile);
}

void read_libraries(const nlohmann::json& j, ServiceConfig& c, const std::optional<std::string>& home) {
  auto list = j.find("library_roots");
  if (list == j.end()) return;
  if (!list->is_array()) {
    set_aside(c, kUnreadLibraryRoots, *list, "a list of libraries",
              "no library it lists is in use and none can be set up until it is corrected");
    return;
  }
  for (size_t n = 0; n < list->size(); ++n) {
    const auto& r = (*list)[n];
    auto root = library_from(r, home);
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

// A setting whose value cannot be read, or is out of what the settings offer: the default stays in
// use, and the value in the file.
void set_setting_aside(ServiceConfig& c, const char* key, const nlohmann::json& value, const char* expected,
                       const std::string& in_use) {
  set_aside(c, key, value, expected, in_use + " is in use until it is set again");
}
void set_setting_aside_as(ServiceConfig& c, const char* key, const nlohmann::json& value, const std::string& wrong,
                          const std::string& in_use) {
  set_aside_as(c, key, value, wrong, in_use + " is in use until it is set again");
}

std::string devices_offered() {
  std::string out;
  for (const auto d : kAvailableDevices) out += (out.empty() ? "\"" : ", \"") + std::string(d) + "\"";
  return out;
}

void read_settings(const nlohmann::json& j, ServiceConfig& c) {
  if (auto device = j.find("device"); device != j.end()) {
    if (!device->is_object()) {
      set_aside(c, kUnreadDevice, *device, "an object of device settings",
                "the default device settings are in use and cannot be changed until it is corrected");
    } else {
      // What the page offers, and nothing else, is taken: a device this computer has, a share of it
      // above 0 and at most 1.
      if (auto v = device->find("active_device"); v != device->end()) {
        const std::string in_use = "\"" + c.active_device + "\"";
        if (!v->is_string()) set_setting_aside(c, kUnreadActiveDevice, *v, "a string", in_use);
        else if (!device_available(v->get<std::string>()))
          set_setting_aside_as(c, kUnreadActiveDevice, *v,
                               "is " + v->dump() + ", which this computer does not offer (it offers " +
                                   devices_offered() + ")",
                               in_use);
        else c.active_device = v->get<std::string>();
      }
      if (auto v = device->find("resource_usage"); v != device->end()) {
        const std::string in_use = nlohmann::json(c.resource_usage).dump();
        // A number written as 0.50 is kept as its text, and is still the number it says.
        if (auto n = number_of(*v); !n) {
          set_setting_aside(c, kUnreadResourceUsage, *v, "a number", in_use);
        } else if (!(*n > 0 && *n <= 1)) {
          set_setting_aside_as(c, kUnreadResourceUsage, *v,
                               "is " + text_of(*v) + ", which is not above 0 and at most 1 as the settings offer",
                               in_use);
        } else {
          c.resource_usage = *n;
          c.resource_usage_as_read = std::pair(c.resource_usage, *v);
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
  const bool as_written = r.path_as_read && r.path_as_read->first == r.path;
  entry.update({{"path", as_written ? r.path_as_read->second : r.path},
                {"source_path", r.source_path},
                {"name", r.name},
                {"enabled", r.enabled},
                {"ignored", r.ignored}});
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

bool device_available(std::string_view device) {
  return std::find(kAvailableDevices.begin(), kAvailableDevices.end(), device) != kAvailableDevices.end();
}

std::expected<ServiceConfig, ConfigProblem> load_service_config(const std::string& data_dir,
                                                                const std::optional<std::string>& home) {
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
                                                            (parsed ? "it holds " + kind_of(*parsed) +
                                                                          ", not an object of settings"
                                                                    : parsed.error())});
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
  read_libraries(j, c, home);
  read_settings(j, c);
  c.other_keys = other_keys(j, {"schema_version", "data_dir", "library_roots", "device", "keyword_update_ignored"});
  return c;
}

std::string settings_set_aside_line(const ConfigProblem& problem, const std::string& kept_as) {
  return "Settings set aside: " + problem.text + ". It is kept as " + kept_as +
         ", and the service started with default settings: the libraries it listed are not in use until you set "
         "them up again (their indexed files are kept, so nothing is indexed again), or correct the kept file and "
         "put it back as " + kSettingsFileName + " while the application is closed";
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
  auto written = write_file_atomic(data_dir + "/" + kSettingsFileName, dump_keeping_text(j));
  if (!written) return std::unexpected("could not save the settings: " + written.error());
  return {};
}

}  // namespace sidecar
