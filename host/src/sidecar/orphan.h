// Orphan records: each run leaves "sidecar.pid.d/<run id>.pid" in the data directory naming the
// service it started and itself, and removes it when it ends in order. At the next start the
// records other runs left behind are examined and the services of runs whose host is gone are
// stopped. The older single-file "sidecar.pid" (a bare process id) is handled with extra care.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sidecar/timings.h"

namespace sidecar::orphan {

inline constexpr std::string_view RECORD_DIR = "sidecar.pid.d";
inline constexpr std::string_view LEGACY_RECORD = "sidecar.pid";

struct RunRecord {
    std::uint32_t service_pid = 0;
    std::string run_id;
    std::uint32_t host_pid = 0;
    std::uint64_t host_start_us = 0;
    bool operator==(const RunRecord&) const = default;
};
struct LegacyRecord {
    std::uint32_t pid = 0;
    bool operator==(const LegacyRecord&) const = default;
};
struct Unparseable {
    bool operator==(const Unparseable&) const = default;
};
using Parsed = std::variant<Unparseable, RunRecord, LegacyRecord>;

// A record's text: four words make a run record; any other text whose first word is a pid is a
// legacy record of that pid; anything else is unparseable.
Parsed parse_record(std::string_view text);
// "{service pid} {run id} {host pid} {host start us}".
std::string record_text(const RunRecord& record);
// The quoted, escaped form of a text used by the console line about an unreadable record.
std::string quoted(std::string_view text);

std::filesystem::path record_path(const std::filesystem::path& data_dir, std::string_view run_id);
// Writes this run's record for the service pid; a failure is printed, nothing else.
void write(const std::filesystem::path& data_dir, std::uint32_t service_pid);
// Removes this run's record; errors ignored.
void delete_record(const std::filesystem::path& data_dir);
// The ".pid" files of the listing other than own, sorted by path.
std::vector<std::filesystem::path> all_records(const std::vector<std::filesystem::path>& listing,
                                               const std::filesystem::path& own);
// The executables that count as this bundle's search service.
std::vector<std::filesystem::path> orphan_images(const std::filesystem::path& sidecar_exe);
// The host programs of both editions; a process running one of them (or the running program
// itself) counts as a host of ours.
inline constexpr std::array<std::string_view, 2> HOST_PROGRAMS = {"sonvex-ornit", "sonvex-plenda"};
bool is_host_program(const std::filesystem::path& exe, const std::filesystem::path& running);
// A live (not zombie) process that runs a host program.
bool is_live_host(std::uint32_t pid, const std::filesystem::path& running);
// /proc/self/exe resolved; empty when it cannot be read.
std::filesystem::path running_program();
// Why a legacy pid is left alone, or none when it is an abandoned service of this bundle: no
// marker, our executable, and a parent that is not a live host of ours.
std::optional<std::string> legacy_verdict(std::uint32_t pid, const std::vector<std::filesystem::path>& images);
// Stops the services of crashed earlier runs. Runs once, before the first start.
void cleanup(const std::filesystem::path& data_dir, const std::vector<std::filesystem::path>& images,
             const KillTimings& timings = {});

}  // namespace sidecar::orphan
