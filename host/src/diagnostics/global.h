// The process-wide diagnostics recorder: one state for the whole program, set up once with the
// diagnostics directory, through which every subsystem records.
//
//   diagnostics::global::init(dir)            once, from the setup step
//   diagnostics::global::emit(...)            write a host event on the calling thread
//   diagnostics::global::post_to(...)         queue an event for the "diag-post" thread, never blocks
//   diagnostics::global::scrub(text)          redact paths before a text goes into a record
//   diagnostics::global::LAUNCH_ID()          this run's launch id (made on first use)
//   diagnostics::global::SIDECAR_GEN          the search service's spawn generation
//
// Before init, emit and post_to drop everything silently and scrub answers its placeholder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "diagnostics/event.h"
#include "diagnostics/redact.h"
#include "diagnostics/sink.h"

namespace diagnostics::global {

// Answered by scrub when there is no salt (diagnostics off, not initialised, or no salt could be
// made): the text is withheld rather than written unredacted.
inline constexpr std::string_view UNREDACTED_PLACEHOLDER = "<unredacted-text-omitted>";

// File names inside the diagnostics directory.
inline constexpr std::string_view HOST_LOG = "sonvex-host.log";
inline constexpr std::string_view WEB_LOG = "sonvex-web.log";
inline constexpr std::string_view SERVICE_LOG = "sonvex-python.log";
inline constexpr std::string_view SALT_FILE = "redaction.salt";

// Lines kept by the host log's memory fallback.
inline constexpr std::size_t MEMORY_RING_LINES = 512;
// Posted events waiting for the "diag-post" thread.
inline constexpr std::size_t POST_QUEUE_CAPACITY = 256;
// The search service's log stops growing at this size.
inline constexpr std::uint64_t SERVICE_LOG_CAP_BYTES = 10'485'760;

// Rotation settings of the host and web logs: 5 MiB, keep 5, hard cap 10 MiB, 14 days.
sink::RotationPolicy log_rotation_policy();

// The environment switches, read once by init. Only the exact value "1" switches on.
struct EnvSwitches {
    bool disabled = false;  // SONVEX_DIAG_DISABLED
    bool verbose = false;   // SONVEX_DIAG_VERBOSE
};
EnvSwitches read_env_switches();
// True only when the variable is set to exactly "1".
bool env_flag(const char* name);

struct DiagState {
    DiagState(Recorder rec) : recorder(std::move(rec)) {}

    Recorder recorder;                        // the host's own events
    std::filesystem::path dir;                // the diagnostics directory
    std::filesystem::path service_log;        // dir / "sonvex-python.log"
    std::optional<std::string> salt;          // never empty when present; never logged
    std::optional<redact::Redactor> redactor; // built over salt when present
    std::shared_ptr<sink::Sink> web_sink;     // the front end's records
    std::atomic<std::uint64_t> service_seq{0};
    std::atomic<std::uint64_t> service_dropped{0};
    bool disabled = false;
    std::uint8_t min_level = LEVEL_INFO;      // for posted, search-service and front-end records
};

// Builds a state for dir as init does, without touching the process-wide one.
std::unique_ptr<DiagState> make_state(const std::filesystem::path& dir, const EnvSwitches& env,
                                      const std::string& launch_id);

// The diagnostics directory for the application data directory base: SONVEX_DIAG_DIR when it is
// set and not blank (used exactly as set), else base / "diagnostics".
std::filesystem::path resolve_diag_dir(const std::filesystem::path& base);

// Initialises the process-wide state once; later calls leave it unchanged.
void init(const std::filesystem::path& dir);

// The process-wide state, or null before init.
const DiagState* DIAG();
DiagState* DIAG_mut();

// Records one host event synchronously on the calling thread. event and msg must be constant
// text (string literals). Never fails; before init nothing is written.
void emit(std::string_view event, std::uint8_t level, std::string_view msg, Fields fields = {});

// Queues one event for the "diag-post" thread without blocking. proc Host: a host event (gen
// ignored); proc Python: a search-service record with gen. Answers true when queued; a full
// queue drops the event and counts it in POST_DROPPED.
bool post_to(ProcKind proc, std::uint32_t gen, std::string_view event, std::uint8_t level,
             std::string_view msg, Fields fields = {});

// One message for the "diag-post" thread.
struct PostedHost {
    std::string_view event;
    std::uint8_t level = LEVEL_INFO;
    std::string_view msg;
    Fields fields;
};
struct PostedService {
    std::uint32_t gen = 0;
    std::string_view event;
    std::uint8_t level = LEVEL_INFO;
    std::string_view msg;
    Fields fields;
};
using Posted = std::variant<PostedHost, PostedService>;

// Waits up to limit for the posted events to be written (before a process ends on purpose);
// true when nothing is left. Starts nothing.
bool flush_posted(std::chrono::milliseconds limit);

// The queueing step of post_to; starts the poster thread on first use.
bool try_post(Posted message);

// Writes one search-service record to the service log (no rotation; stops at 10 MiB and counts
// what it drops in state.service_dropped).
void append_python_event(DiagState& state, std::uint32_t gen, std::string_view event, std::uint8_t level,
                         std::string_view msg, Fields fields);

// Redacts paths in text and cuts it to 400 characters; the placeholder when there is no salt.
std::string scrub(std::string_view text);
// At most 400 characters (Unicode scalar values); longer texts are cut and end in "…".
std::string truncate(std::string_view text);
// "root#" + 16 hex digits for a library root; none when there is no salt.
std::optional<std::string> root_ref(std::string_view path);

// A new random version-4 UUID text (36 characters, lowercase).
std::string uuid_v4();
// The redaction salt of dir/"redaction.salt": an existing one of at least 16 bytes is used as it
// is; otherwise 32 new random bytes are written (atomically, mode 0600). None on failure.
std::optional<std::string> load_or_create_salt(const std::filesystem::path& dir);

// This run's launch id, made on first use and never changed during the run.
const std::string& LAUNCH_ID();

// Origin of mono_ms for the search service's records; set on first call.
std::chrono::steady_clock::time_point PROC_START();

// The search service's spawn generation: 0 for the first child, raised by the respawn watchdog.
inline std::atomic<std::uint32_t> SIDECAR_GEN{0};
// Events that post_to failed to queue.
inline std::atomic<std::uint64_t> POST_DROPPED{0};

}  // namespace diagnostics::global
