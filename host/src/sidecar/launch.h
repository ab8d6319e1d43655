// Starting the search service: finding the executable, building its environment, spawning it with
// its output on pipes, learning its port from the one line it prints, explaining a start that
// produced no port, and the first start of a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/sidecar_output_intake.h"
#include "sidecar/child.h"
#include "sidecar/state.h"
#include "sidecar/sys_error.h"
#include "sidecar/timings.h"

namespace sidecar {

inline constexpr std::string_view SIDECAR_NAME = "sonvex-ornit-sidecar";
inline constexpr std::string_view PORT_PREFIX = "SIDECAR_PORT=";

// The host's lifeline: every service gets, as this descriptor, the read end of a pipe whose write
// end only this process holds, and the variable naming it. When the host ends in any way, the
// kernel closes the write end and the service stops itself as on SIGTERM, so a crashed or killed
// host never leaves its service running (the orphan cleanup stays for older leftovers).
inline constexpr std::string_view LIFELINE_ENV = "SONVEX_HOST_LIFELINE_FD";
inline constexpr int LIFELINE_CHILD_FD = 3;

// folder/name/name: the executable lives in a folder of its own name.
std::filesystem::path sidecar_in(const std::filesystem::path& folder, std::string_view name);

// A path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The nine variables the service is given, in the order they are set.
std::vector<std::pair<std::string, std::string>> sidecar_environment(const SidecarConfig& config,
                                                                     std::string_view token,
                                                                     std::string_view launch_id,
                                                                     std::uint32_t gen, std::string_view tag);
// The host's environment (NAME=value entries) with every variable of `set` replaced or added.
std::vector<std::string> merge_environment(const std::vector<std::string>& host,
                                           const std::vector<std::pair<std::string, std::string>>& set);
std::vector<std::string> host_environment();

// The port of a "SIDECAR_PORT=<n>" line; none for anything else and for 0.
std::optional<std::uint16_t> parse_port_sentinel(std::string_view line);

struct PortWaitError {
    std::chrono::milliseconds elapsed{0};
    std::chrono::milliseconds timeout{0};
    bool disconnected = false;  // the reader ended before a port came; false: the time ran out
};

struct Spawned {
    Child child;
    std::shared_ptr<diagnostics::StderrTail> tail;
    std::string tag;
};

// Starts one service with the configuration and the host's lifeline; registers its tag and
// starts its standard-error forwarder. The error is the system's.
std::expected<Spawned, SysError> spawn_sidecar(const SidecarConfig& config);

// Why spawn_recorded started nothing.
struct SpawnFailure {
    enum class Reason {
        SystemError,   // the spawn failed; `error` says why
        ShuttingDown,  // exit (or an update) has begun: nothing is started any more
        Held,          // a model heal holds the service: start it once the hold is cleared
    };
    Reason reason = Reason::SystemError;
    std::optional<SysError> error;
};

// spawn_sidecar, and the new service's pid stored in the state and this run's orphan record
// written, all under the state's pid lock and only while neither the shutdown flag nor the hold is
// set. An orderly stop and the heal's stop each set their flag and then take the pid under the
// same lock, so a stop either finds this service or keeps it from being started: nothing is
// started once exit has begun, and nothing on the models a heal is about to replace.
std::expected<Spawned, SpawnFailure> spawn_recorded(const SidecarConfig& config, SidecarState& state);

// Starts the standard-output reader on fd (which it owns from now on) and waits up to limit for
// the port line. The reader keeps logging the service's output after the port, on its own.
std::expected<std::uint16_t, PortWaitError> parse_port_from_stdout(int fd, std::chrono::milliseconds limit);

// What the service said about its data folder before it stopped ("data folder unusable: <folder>:
// <problem>", from the last such line of its standard error), or "" when it said nothing of it.
std::string data_folder_reason(const std::vector<std::string>& stderr_lines);

// Why the service refused to start, in its own words: the last line of its standard error without
// its name in front, when it ended with the refusal status; "" for any other end (a crash, a kill,
// another status), whose last line is no reason.
std::string refusal_reason(std::string_view last_line, std::optional<int> raw_wait_status);

// A start that produced no port, explained.
struct MissingSentinel {
    // The failure text, of redacted lines only. A service that refused to start, or that stopped
    // over its data folder, has its reason added after a colon.
    std::string detail;
    // The service's reason as it wrote it, unredacted, for the user's own screen alone; "" when it
    // gave none.
    std::string reason;
};

// Explains a start that produced no port: posts the records and answers the failure.
MissingSentinel report_missing_sentinel(Child& child, diagnostics::StderrTail& tail, const PortWaitError& error,
                                        const Timings& timings = {});

// Publishes a start-up fault of kind "sidecar_start_failed" with the given detail (the shell's
// publisher: scrubs, records, stores and emits "startup:fault"). reason is the service's own
// reason for refusing to start, unredacted ("" when there is none): only the page may show it.
using FaultPublisher = std::function<void(std::string_view kind, std::string_view detail, std::string_view reason)>;

// The first start of a run: wait for a data folder another service still holds (folder_wait.h),
// spawn, wait for the port, then the watchdog and the liveness probe; or a start-up fault. Blocks
// for up to the folder wait, the port wait and the short report waits. Once exit has
// begun it starts nothing and reports nothing. While a model heal holds the service it waits for
// the hold to end; a service that the heal stops before its port line is no fault: the watchdog
// takes it over and starts it again once the heal lets go, as for a service stopped after its
// port.
void start_or_report(const FaultPublisher& publish_fault, SidecarConfig config,
                     std::shared_ptr<SidecarState> state, Timings timings = {});

}  // namespace sidecar
