// config.json in the data directory: library roots and their states, compute
// device settings, the keyword notice choice. Written atomically (tmp + rename).
// Nothing it holds is lost by a write: keys this version does not know, and values of
// keys it knows that it cannot read (a wrong type or shape), are written back as they
// were read, numbers and strings as they were written (settings_text.h).
#pragma once
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sidecar {

struct LibraryRoot {
  std::string path;         // normalised absolute path, no trailing slash
  std::string source_path;  // as the user gave it
  // The path as the file wrote it ("~/Sounds") when that is not `path` itself: written so while
  // the library's path is the one it read as.
  std::optional<std::pair<std::string, std::string>> path_as_read;
  std::string name;         // display name: last path segment
  bool enabled = true;
  bool ignored = false;
  // The device (st_dev) its folder was on when it was last indexed, so that an
  // empty mount point whose file system is gone is known for what it is.
  std::optional<uint64_t> folder_device;
  // The entry's keys this version does not know (another version wrote them), kept for the next write.
  nlohmann::json other_keys = nlohmann::json::object();
};

// A library entry this version cannot read, kept as it stands at its place in the list.
struct UnreadLibrary {
  size_t position = 0;
  nlohmann::json entry;
  std::string path;  // its path when that is a string, "" otherwise
  std::string why;   // what of it cannot be read
  // An entry read and set aside at start because its folder is that of the library in use at
  // `held_by`, or lies inside it: the library it stands for, and `why` says so. Empty for an entry
  // that cannot be read.
  std::string held_by;
  std::optional<LibraryRoot> library;
};

struct ServiceConfig {
  std::vector<LibraryRoot> library_roots;
  std::string active_device = "cpu";
  double resource_usage = 0.75;
  bool keyword_update_ignored = false;
  // The file's other keys, at the top and in `device`, kept for the next write.
  nlohmann::json other_keys = nlohmann::json::object();
  nlohmann::json other_device_keys = nlohmann::json::object();
  // resource_usage as read and as the file wrote it (1, 0.50): written so while the setting is unchanged.
  std::optional<std::pair<double, nlohmann::json>> resource_usage_as_read;
  // Values of known keys this version cannot read, by key (kUnread*): each is written back as it
  // stands, and the default is in use, until the setting is set anew. While the whole library list
  // or `device` is unread, a save that would change what they stand for is refused.
  std::map<std::string, nlohmann::json> unread;
  std::vector<UnreadLibrary> unread_libraries;
  // What was set aside and why, one line each, for the status log.
  std::vector<std::string> set_aside_notes;
};

inline constexpr const char* kUnreadLibraryRoots = "library_roots";
inline constexpr const char* kUnreadDevice = "device";
inline constexpr const char* kUnreadActiveDevice = "device.active_device";
inline constexpr const char* kUnreadResourceUsage = "device.resource_usage";
inline constexpr const char* kUnreadKeywordUpdateIgnored = "keyword_update_ignored";

inline constexpr const char* kSettingsFileName = "config.json";

// The compute devices this build offers; a settings file naming another is not taken.
inline constexpr std::array<std::string_view, 1> kAvailableDevices = {"cpu"};
bool device_available(std::string_view device);
// The layout this version writes and reads; a file of a later one is left alone.
inline constexpr int64_t kSettingsSchemaVersion = 1;

// Why config.json in the data directory gave no configuration.
struct ConfigProblem {
  enum class Kind {
    // It is there but cannot be read: the service cannot start without losing it (`text` then
    // says so as the data folder's problem).
    Unreadable,
    // It was read and does not parse.
    Invalid,
    // A later version wrote it: what it holds may mean more than this version can keep.
    Newer,
    // Its schema_version is no number: which version wrote it cannot be told, so it is treated as
    // a later version's.
    VersionUnreadable,
  };
  Kind kind = Kind::Invalid;
  std::string text;
};

// Defaults when there is no config.json (a first start). `home` is the home folder "~/" in a library
// path stands for; without one, such a library is set aside.
std::expected<ServiceConfig, ConfigProblem> load_service_config(const std::string& data_dir,
                                                                const std::optional<std::string>& home = std::nullopt);
// The line that tells a settings file that does not parse was kept as `kept_as`, and what the user can do.
std::string settings_set_aside_line(const ConfigProblem& problem, const std::string& kept_as);
// Renames config.json beside itself as config.json.unreadable (.unreadable.2, ... when that is
// taken; an earlier one is never replaced); answers the name it now has.
std::expected<std::string, std::string> set_settings_aside(const std::string& data_dir);
std::expected<void, std::string> save_service_config(const std::string& data_dir, const ServiceConfig& c);

// The entry library_roots holds for `root` in a saved file.
nlohmann::json library_entry(const LibraryRoot& root);

// Sets library_roots[index] aside: it is kept at its place in the file as its saved form, and is
// not in use. `aside` says why (its position and entry are filled in here).
void set_library_aside(ServiceConfig& c, size_t index, UnreadLibrary aside);

// The status log's words for a value of the settings file set aside: "Setting set aside: ...".
std::string set_aside_note(const std::string& what);

// Normalises a user-given library path (white space is part of a name); fails when it is not absolute.
std::expected<std::string, std::string> normalize_root_path(const std::string& path);

// The whole file, or "" when it cannot be read.
std::string read_file_text(const std::string& path);

// Writes `content` to path via path.tmp and rename, so a crash never leaves half a file. A link at
// `path` is written through (the file it leads to is replaced, by its own .tmp beside it, and the link
// stays a link). A write that fails leaves nothing behind and says why in words the user can act on
// ("the folder ... is read-only").
std::expected<void, std::string> write_file_atomic(const std::string& path, const std::string& content);

}  // namespace sidecar
