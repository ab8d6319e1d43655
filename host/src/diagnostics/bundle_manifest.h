// "manifest.json" of the diagnostics bundle: what the bundle holds and what it never holds, the
// installation and the runs it covers. The text is laid out by a fixed template (not a JSON
// writer) so support tools can read it line by line; every string in it is escaped so it is
// always valid JSON.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace diagnostics::bundle {

// One log file in the bundle.
struct IncludedFile {
    std::string path;        // the entry name, "logs/" + file name
    std::uint64_t bytes = 0; // length of the content
    std::string sha256;      // 64 lower-case hex digits

    static IncludedFile from_contents(std::string entry_name, std::string_view content);
};

struct ManifestMeta {
    std::string exported_at;
    std::string app_version;
    std::string build_variant;
    std::string updater_channel = "stable";
    std::string os;
    std::string os_version;
    std::string arch;
    std::string device = "unknown";
    std::string gpu_class;
    std::vector<std::string> launches;
    std::string selected;
    std::optional<std::string> degraded_reason;
    std::uint64_t files_indexed = 0;
    std::uint64_t fts5_rows = 0;
    std::uint64_t dropped_events = 0;
    bool salt_present = false;
};

// What a bundle never contains, in the manifest's order.
inline constexpr std::array<std::string_view, 8> EXCLUDED = {
    "audio", "database", "faiss_index", "caches", "raw_config", "redaction_salt", "env_values", "queries"};

// The host log names at most this many launches before this run's id is added.
inline constexpr std::size_t MAX_SCANNED_LAUNCHES = 20;

std::string build_manifest_json(const ManifestMeta& meta, const std::vector<IncludedFile>& included);

// The launch ids named by the host log's lines, in order of first appearance, at most 20, then
// this run's id unless already named. A log that is not valid UTF-8 names none.
std::vector<std::string> scan_launch_ids(std::string_view host_log, std::string_view this_run);

// The stand-in for the health snapshot whenever the service cannot be asked or understood.
nlohmann::json unreachable_health();

// What the manifest takes from the health snapshot (its "data" member when it has one).
struct HealthFigures {
    std::uint64_t files_indexed = 0;
    std::uint64_t fts5_rows = 0;
    std::string device = "unknown";
};
HealthFigures health_figures(const nlohmann::json& snapshot);

}  // namespace diagnostics::bundle
