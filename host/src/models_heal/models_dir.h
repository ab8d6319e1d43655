// The model folders: the shipped models in the application's resources, and the stable copy in
// the application data directory, which carries a version marker and survives updates. This
// decides which folder the search service gets at start-up and copies the shipped models into
// the stable copy before an update is installed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace models_heal {

inline constexpr std::string_view MODELS_VERSION = "sonvex-models-v1";
inline constexpr std::string_view MARKER_FILE = ".sonvex-models-version";
// The files this build's search service needs in a models folder; every model set a heal installs
// must list them. A folder holds models when the first is a regular file.
inline constexpr std::array<std::string_view, 1> REQUIRED_FILES = {"sonvex-descriptor-v1.json"};
inline constexpr std::string_view REQUIRED_FILE = REQUIRED_FILES[0];
inline constexpr std::uint64_t MIGRATION_HEADROOM = 1'073'741'824;  // 1 GiB beyond the models' size

enum class ModelsCheck { Missing = 0, Stale = 1, Shipped = 2, Current = 3 };
std::string_view check_name(ModelsCheck verdict);

// Start-up verdict: which folder the service gets and whether the stable copy must be healed.
// Never fails: unreadable files count as absent. A stable copy with the required file but no
// readable marker is taken as current and given the marker.
ModelsCheck check(const std::filesystem::path& shipped, const std::filesystem::path& stable);

struct ModelsChoice {
    std::filesystem::path models;  // the folder given to the search service as MODELS_DIR
    bool heal_first = false;       // Missing or Stale: heal the stable copy before the start
};
ModelsChoice choose(ModelsCheck verdict, const std::filesystem::path& shipped, const std::filesystem::path& stable);

}  // namespace models_heal

namespace models_dir {

// text without leading and trailing white space (Unicode White_Space).
std::string_view trim_white_space(std::string_view text);

// The folder's marker with surrounding white space removed; none when absent or not UTF-8.
std::optional<std::string> read_marker(const std::filesystem::path& folder);
// Writes the marker (the version tag, no newline) through a temporary file.
std::error_code write_marker(const std::filesystem::path& folder);
// True when folder holds the required model file as a regular file.
bool holds_models(const std::filesystem::path& folder);

// Bytes available to the user on the volume holding path; none when unknown.
std::optional<std::uint64_t> free_disk_bytes(const std::filesystem::path& path);
// Sum of the sizes of everything below folder that is not a folder (links count as themselves).
std::expected<std::uint64_t, std::error_code> dir_size(const std::filesystem::path& folder);
// Copies source into destination (created with its parents); the first error ends the copy.
std::error_code copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

struct AlreadyCurrent {};
struct Copied {
    std::uint64_t bytes = 0;
};
struct NoSource {};
using MigrateOutcome = std::variant<AlreadyCurrent, Copied, NoSource>;
// "AlreadyCurrent", "Copied { bytes: N }", "NoSource".
std::string debug_text(const MigrateOutcome& outcome);

// The refusal when the volume cannot hold the copy; need and free in bytes, shown in GB (10^9).
std::string disk_space_message(std::uint64_t need, std::uint64_t free);

// Copies the shipped models into the stable folder with the marker, unless the stable copy is
// current or there are no shipped models. The old stable folder is moved aside and only removed
// once the new copy is in place; a failed rename puts it back.
using FreeSpace = std::optional<std::uint64_t> (*)(const std::filesystem::path&);
std::expected<MigrateOutcome, std::string> migrate(const std::filesystem::path& shipped,
                                                   const std::filesystem::path& stable,
                                                   FreeSpace free_space = free_disk_bytes);

}  // namespace models_dir

namespace models_heal {

// The body of the command migrate_models_for_update, given the shell's answers for the resources
// directory and the application data directory (their error texts when it could not name them).
// Logs the outcome; answers nothing or the error text for the page.
std::expected<void, std::string> migrate_models_blocking(
    const std::expected<std::filesystem::path, std::string>& resources_dir,
    const std::expected<std::filesystem::path, std::string>& data_dir);

// The command's text when the blocking task itself ended abnormally.
std::string migration_task_failed(std::string_view task_error);

}  // namespace models_heal
