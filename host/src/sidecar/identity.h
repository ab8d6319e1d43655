// Which processes are ours. Every service this run starts carries a spawn tag in its environment
// (SONVEX_SIDECAR_INSTANCE), and its worker processes inherit it; processes are found by reading
// that marker from /proc, never by process id alone. A bare process id is trusted only together
// with the start time recorded for it, so a reused id is never signalled.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/timings.h"

namespace sidecar::sidecar_identity {

inline constexpr std::string_view MARKER_VAR = "SONVEX_SIDECAR_INSTANCE";

struct Spawn {
    bool start_known = false;
    std::uint64_t start_us = 0;  // start time, microseconds since the Unix epoch
    std::string tag;
    std::uint32_t pid = 0;
};

struct Proc {
    std::uint32_t pid = 0;
    std::optional<std::string> marker;
    bool operator==(const Proc&) const = default;
};

struct TerminateReport {
    std::vector<std::uint32_t> survivors;
    std::uint64_t found = 0;
    std::uint64_t killed_after_grace = 0;
};

// What /proc/PID/stat says about a process.
struct StatInfo {
    char state = '?';
    std::uint32_t ppid = 0;
    std::uint64_t flags = 0;        // the kernel's per-process flags
    std::uint64_t start_ticks = 0;  // clock ticks after boot
    // Where the environment ends in the process's memory; 0 while it has none in place, none when
    // the kernel does not say.
    std::optional<std::uint64_t> env_end;
    bool zombie() const { return state == 'Z' || state == 'X'; }
    bool kernel_thread() const { return (flags & 0x00200000u) != 0; }  // PF_KTHREAD
};

// What an empty read of /proc/PID/environ means.
enum class EmptyEnviron {
    Gone,           // a zombie: the process has ended
    NoEnvironment,  // a kernel thread, or a process started with an empty environment
    Unsettled,      // between the two images of an exec (or on its way out): read it again
};
EmptyEnviron empty_environ(const StatInfo& stat);

struct ProcInfo {
    bool zombie = false;
    std::uint32_t ppid = 0;
    std::uint64_t start_us = 0;
};

// --- pure parsing ---

// The fields after the last ')' of a /proc/PID/stat line (the command name may hold anything).
std::optional<StatInfo> parse_stat(std::string_view text);
// The marker in a NUL-separated environment block: the value of the first entry that begins with
// "SONVEX_SIDECAR_INSTANCE=", read up to the first empty entry. Bad UTF-8 becomes U+FFFD.
std::optional<std::string> marker_from_environ(std::string_view block);
// The list notation of console lines: "[812, 815]".
std::string pid_list(const std::vector<std::uint32_t>& pids);

// --- this run's spawns ---

// A new spawn tag: this run's id, ".", and the next sequence number from 0.
std::string tag();
// Remembers pid as started with tag, with its start time when it can be read.
void register_spawn(std::uint32_t pid, const std::string& tag);
// The tag of the most recently registered spawn with pid.
std::optional<std::string> spawn_marker(std::uint32_t pid);
std::vector<Spawn> spawns_copy();

// --- /proc ---

// The whole of a file under /proc; none when it cannot be opened or read. A process may end
// between the open and the read, and the kernel then fails the read (ESRCH): it reads as gone,
// like one that ended before the open.
std::optional<std::string> read_proc_file(const std::string& path);
std::optional<ProcInfo> proc_info(std::uint32_t pid);
// Every readable live process with its marker, in /proc order. A process caught in the middle of
// an exec shows no environment at all for a moment (the new image's is not in place yet); it is
// read again until it is, for at most kExecSettleLimit, so that a process of ours is never taken
// for one without a marker.
std::vector<Proc> scan();
inline constexpr std::chrono::milliseconds kExecSettleLimit{250};
std::optional<std::string> marker_of(std::uint32_t pid);
// The executable the process runs (/proc/PID/exe).
std::optional<std::string> exec_path(std::uint32_t pid);
// The program path the process was started with, when absolute (first word of its command line).
std::optional<std::string> image_path(std::uint32_t pid);

// --- stopping ---

using Selector = std::function<std::vector<std::uint32_t>(const std::vector<Proc>&)>;
struct Registered {
    std::uint32_t pid = 0;
    std::uint64_t start_us = 0;
};

// SIGTERM to the selection (plus the registered pid while its start time matches), rescans
// through the grace period, then SIGKILL rounds until nothing is selected.
TerminateReport terminate(const Selector& select, std::optional<Registered> registered,
                          const KillTimings& timings = {});
// Stops a service of this run and every process carrying its tag (and the leftovers of this
// run's earlier services whose main process is gone). Returns when they are gone or it gave up.
void kill(std::uint32_t pid, const KillTimings& timings = {});
// Stops every process whose marker begins with run_id + "."; answers how many the first scan
// found. This run's own id and the empty id stop nothing.
std::uint64_t kill_run(std::string_view run_id, const KillTimings& timings = {});
// The selector that selects nothing: terminate then stops only the registered process.
Selector kill_untagged();

}  // namespace sidecar::sidecar_identity
