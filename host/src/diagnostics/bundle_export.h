// The diagnostics bundle a user sends with a support request: the host's, the front end's and the
// search service's logs as they stand, a manifest, the service's configuration without the
// user's folders, and the service's own health report, in one ZIP archive. Nothing is uploaded.
//
// The archive is written beside the destination as "<name>.zip.partial" and renamed over the
// destination only once it is complete, so a failed export never damages an older bundle.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace diagnostics::bundle {

// Facts about the running system that the manifest states (the shell knows them).
struct PlatformFacts {
    std::string os;
    std::string os_version;
    std::string arch;
};

struct ExportParams {
    std::string dest;                  // the archive's path as the user chose it
    std::string app_version;
    std::string build_variant;
    std::filesystem::path data_dir;    // the application data directory
    std::uint16_t port = 0;            // the search service's port; 0 when none is known
    bool include_names = false;        // keep library names in the redacted configuration
    std::optional<std::filesystem::path> diag_dir;  // instead of the recorder's own directory
    PlatformFacts platform;
    // Asks the search service at port for its health; never fails (the unreachable object
    // instead). Absent: the service counts as unreachable.
    std::function<nlohmann::json(std::uint16_t port)> health;
};

// Writes the bundle; answers the destination as given, or one of "create zip: …", "zip <entry>:
// …", "finish zip: …", "finalize zip: …". Runs on the caller's thread (up to a few seconds when
// the service is slow to answer).
std::expected<std::string, std::string> export_bundle(const ExportParams& params);

// One log file as it goes into the bundle.
struct LogFile {
    std::string entry_name;  // "logs/" + file name (invalid UTF-8 replaced)
    std::string content;
};

// Whether a diagnostics directory file name (UTF-8 already cleaned) is one of our logs: it starts
// with "sonvex-", contains ".log" and is not a quarantined copy (".corrupt-").
bool is_bundled_log_name(std::string_view name);

// The logs of the diagnostics directory in byte order of their names, each read once. Only
// regular files count: a symbolic link is never followed into the bundle. An unlistable
// directory or an unreadable file is skipped.
std::vector<LogFile> read_logs(const std::filesystem::path& diag_dir);

// dest with its extension (if any) replaced by "zip.partial".
std::filesystem::path partial_path(const std::filesystem::path& dest);

// Two-space pretty JSON with sorted keys; "{}" when the value cannot be written.
std::string pretty_json(const nlohmann::json& value);

}  // namespace diagnostics::bundle
