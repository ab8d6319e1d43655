/*
 * Keeps one process-wide state behind an atomic pointer, which init builds once and which is never
 * freed. Host events go through emit straight to the state's recorder on the calling thread.
 * Posted events pass a level check, wait in the poster's queue, and reach deliver on its thread,
 * which routes them to emit or append_python_event. The latter appends to the service log directly
 * under a size cap, while the host and web logs use sinks opened in make_state. The salt kept on
 * disk feeds the redactor behind scrub and root_ref, which give out no text-derived result without
 * it.
 */
#include "diagnostics/global.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "diagnostics/poster.h"
#include "diagnostics/private_dir.h"
#include "diagnostics/utf8.h"

namespace diagnostics::global {

namespace fs = std::filesystem;

namespace {

std::atomic<DiagState*> g_state{nullptr};
std::once_flag g_init_once;

// Fills out completely or answers false. getrandom may hand back fewer bytes than asked or be
// interrupted by a signal, so the loop continues from what it already has.
bool fill_random(unsigned char* out, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::getrandom(out + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// One write may take only part of the data, so the rest is offered again from where it stopped. A
// result of 0 counts as failure, since retrying it could loop forever.
bool write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// An empty string is blank too, because the loop never runs.
bool is_blank(std::string_view s) {
    for (std::size_t p = 0; p < s.size();) {
        auto [cp, len] = utf8::decode(s, p);
        if (!utf8::is_white_space(cp)) return false;
        p += len;
    }
    return true;
}

// Handler of the poster, run on its thread. The pointer check covers messages queued through
// try_post, which does not look at the state.
void deliver(Posted&& message) {
    if (auto* host = std::get_if<PostedHost>(&message)) {
        emit(host->event, host->level, host->msg, std::move(host->fields));
    } else if (auto* service = std::get_if<PostedService>(&message)) {
        if (DiagState* state = DIAG_mut())
            append_python_event(*state, service->gen, service->event, service->level, service->msg,
                                std::move(service->fields));
    }
}

// Set only once the poster exists, so flush_posted can look for it without starting a thread.
std::atomic<Poster*> g_poster{nullptr};

Poster& poster() {
    // Never destroyed: its thread may still be waiting when the process ends.
    static Poster* instance = [] {
        auto* p = new Poster(POST_QUEUE_CAPACITY, deliver, POST_DROPPED, "diag-post");
        g_poster.store(p, std::memory_order_release);
        return p;
    }();
    return *instance;
}

}  // namespace

sink::RotationPolicy log_rotation_policy() {
    sink::RotationPolicy policy;
    policy.rotate_bytes = 5'242'880;
    policy.keep = 5;
    policy.hard_cap_bytes = 10'485'760;
    policy.max_age = std::chrono::seconds(1'209'600);
    return policy;
}

bool env_flag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::string_view(value) == "1";
}

EnvSwitches read_env_switches() {
    EnvSwitches env;
    env.disabled = env_flag("SONVEX_DIAG_DISABLED");
    // Verbosity is not consulted at all once diagnostics are off.
    env.verbose = !env.disabled && env_flag("SONVEX_DIAG_VERBOSE");
    return env;
}

// The variable wins only when it is valid UTF-8 and holds a non-blank character; is_blank
// therefore decodes only text that passed is_valid. Nothing is trimmed, so surrounding spaces
// become part of the path.
fs::path resolve_diag_dir(const fs::path& base) {
    const char* value = std::getenv("SONVEX_DIAG_DIR");
    if (value != nullptr) {
        std::string_view v(value);
        if (utf8::is_valid(v) && !is_blank(v)) return fs::path(std::string(v));
    }
    return base / "diagnostics";
}

std::unique_ptr<DiagState> make_state(const fs::path& dir, const EnvSwitches& env, const std::string& launch_id) {
    if (env.disabled) {
        // Nothing is read from or written to disk; the directory is not even created.
        auto state = std::make_unique<DiagState>(Recorder::with_sink(
            std::make_shared<sink::NullSink>(), static_cast<std::uint8_t>(ProcKind::Host), launch_id, 0, LEVEL_INFO));
        state->dir = dir;
        state->service_log = dir / SERVICE_LOG;
        state->web_sink = std::make_shared<sink::NullSink>();
        state->disabled = true;
        // A level of 60 still passes the check in post_to, so it is the null sinks and the
        // disabled flag that keep records off the disk.
        state->min_level = LEVEL_FATAL;
        return state;
    }
    const std::uint8_t min_level = env.verbose ? LEVEL_TRACE : LEVEL_INFO;
    // Comes before the sinks are opened: making a new salt also creates a missing directory as a
    // private one. Without a salt, logging still works and only redacted text is withheld.
    std::optional<std::string> salt = load_or_create_salt(dir);
    const auto policy = log_rotation_policy();
    auto state = std::make_unique<DiagState>(Recorder::to_file(dir / HOST_LOG, policy,
                                                               static_cast<std::uint8_t>(ProcKind::Host), launch_id,
                                                               0, min_level, MEMORY_RING_LINES));
    state->dir = dir;
    state->service_log = dir / SERVICE_LOG;
    state->web_sink = sink::FileSink::open(dir / WEB_LOG, policy);
    state->disabled = false;
    state->min_level = min_level;
    if (salt) {
        state->redactor.emplace(*salt);  // stops the program on an empty salt, which cannot occur
        // Moved only after the redactor has been built from it.
        state->salt = std::move(salt);
    }
    return state;
}

// A later call with another directory has no effect. If make_state throws, call_once stays open
// and the next call tries again. Ownership is released on purpose, so pointers from DIAG stay
// valid until the process ends.
void init(const fs::path& dir) {
    std::call_once(g_init_once, [&] {
        auto state = make_state(dir, read_env_switches(), LAUNCH_ID());
        g_state.store(state.release(), std::memory_order_release);
    });
}

// The acquire load pairs with the release store in init: whoever sees the pointer also sees the
// finished state behind it.
const DiagState* DIAG() { return g_state.load(std::memory_order_acquire); }
DiagState* DIAG_mut() { return g_state.load(std::memory_order_acquire); }

void emit(std::string_view event, std::uint8_t level, std::string_view msg, Fields fields) {
    DiagState* state = DIAG_mut();
    if (state == nullptr) return;
    state->recorder.emit(event, level, msg, std::move(fields));
}

bool post_to(ProcKind proc, std::uint32_t gen, std::string_view event, std::uint8_t level, std::string_view msg,
             Fields fields) {
    const DiagState* state = DIAG();
    // Filtered events answer false as well, but are not counted in POST_DROPPED. With a min_level
    // of 30, for instance, a level 20 event ends here and never starts the poster.
    if (state == nullptr || level < state->min_level) return false;
    // Every kind other than Python takes the host path below, where gen is not carried along.
    if (proc == ProcKind::Python) return try_post(PostedService{gen, event, level, msg, std::move(fields)});
    return try_post(PostedHost{event, level, msg, std::move(fields)});
}

bool flush_posted(std::chrono::milliseconds limit) {
    Poster* p = g_poster.load(std::memory_order_acquire);
    // No poster means nothing was ever queued, which counts as idle.
    return !p || p->wait_idle(limit);
}

// The catch covers a poster that could not be built; a thread that fails to start is handled
// inside Poster, whose offer then refuses and counts. Either way the loss lands in POST_DROPPED.
bool try_post(Posted message) {
    Poster* p = nullptr;
    try {
        p = &poster();
    } catch (...) {
        POST_DROPPED.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return p->offer(std::move(message));
}

void append_python_event(DiagState& state, std::uint32_t gen, std::string_view event, std::uint8_t level,
                         std::string_view msg, Fields fields) {
    if (state.disabled || level < state.min_level) return;
    Event ev;
    auto [secs, millis] = wall_clock_now();
    ev.ts = rfc3339_utc(secs, millis);
    // The origin is fixed before the clock is read, so the run's first record counts from 0.
    const auto origin = PROC_START();
    auto elapsed = std::chrono::steady_clock::now() - origin;
    ev.mono_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    ev.launch_id = state.recorder.launch_id();
    ev.event = event;
    ev.msg = msg;
    ev.fields = std::move(fields);
    ev.gen = gen;
    ev.proc = static_cast<std::uint8_t>(ProcKind::Python);
    ev.level = level;
    std::string line = ev.to_json_line();
    line.push_back('\n');
    // The log has no rotation: it stops growing before a line would take it past the cap.
    struct stat st {};
    // A file that cannot be examined, such as one not yet created, counts as empty.
    std::uint64_t current = ::stat(state.service_log.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // A file may reach the cap exactly. At 10'485'600 bytes a line of 160 still fits, while one of
    // 200 would make 10'485'800 and is dropped.
    if (current + line.size() > SERVICE_LOG_CAP_BYTES) {
        state.service_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Taken after the size check, so records refused at the cap use up no number. The line is then
    // built again to carry it. A failed open or write does leave a gap in the sequence.
    ev.seq = state.service_seq.fetch_add(1, std::memory_order_relaxed);
    line = ev.to_json_line();
    line.push_back('\n');
    // Opened anew for each record. O_APPEND places the text at the current end of the file, and
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = ::open(state.service_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        state.service_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!write_all(fd, line.data(), line.size())) state.service_dropped.fetch_add(1, std::memory_order_relaxed);
    ::close(fd);
}

std::string truncate(std::string_view text) {
    constexpr std::size_t MAX_CHARS = 400;
    std::size_t cut = utf8::prefix_bytes(text, MAX_CHARS);
    // A text of exactly 400 characters comes back unchanged; one of 401 keeps its first 400 and
    // gains the ellipsis.
    if (cut >= text.size()) return std::string(text);
    std::string out(text.substr(0, cut));
    out.append("\xE2\x80\xA6");  // "…"
    return out;
}

std::string scrub(std::string_view text) {
    const DiagState* state = DIAG();
    if (state == nullptr || !state->redactor) return std::string(UNREDACTED_PLACEHOLDER);
    // Redaction runs before the cut, so a path crossing the 400-character limit is still seen
    // whole.
    return truncate(state->redactor->scrub(text, {}));
}

std::optional<std::string> root_ref(std::string_view path) {
    const DiagState* state = DIAG();
    if (state == nullptr || !state->redactor) return std::nullopt;
    return state->redactor->root_ref(path);
}

std::string uuid_v4() {
    unsigned char b[16];
    if (!fill_random(b, sizeof b)) {
        // No random source: derive the bytes from the clock and the process id instead.
        auto since = std::chrono::system_clock::now().time_since_epoch();
        auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        unsigned __int128 n = static_cast<unsigned __int128>(ns);
        std::uint64_t lo = static_cast<std::uint64_t>(n);
        std::uint64_t hi = static_cast<std::uint64_t>(n >> 64) ^ static_cast<std::uint64_t>(::getpid());
        for (int i = 0; i < 8; ++i) {
            b[i] = static_cast<unsigned char>(lo >> (8 * i));
            b[8 + i] = static_cast<unsigned char>(hi >> (8 * i));
        }
    }
    // Sets the version and variant bits and keeps the others. A byte 6 of 0xB7 becomes 0x47, and a
    // byte 8 of 0xF3 becomes 0xB3, so the third group starts with 4 and the fourth with 8, 9, a or
    // b.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0xF]);
    }
    return out;
}

std::optional<std::string> load_or_create_salt(const fs::path& dir) {
    const fs::path file = dir / SALT_FILE;
    {
        std::ifstream in(file, std::ios::binary);
        if (in) {
            std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // A shorter or unreadable salt is not an error: it falls through and is replaced by a
            // new one.
            if (!in.bad() && content.size() >= 16) return content;
        }
    }
    std::string salt(32, '\0');
    if (!fill_random(reinterpret_cast<unsigned char*>(salt.data()), salt.size())) return std::nullopt;
    // A directory named by SONVEX_DIAG_DIR may be a shared one: created private when it is new,
    // left as it is when it exists.
    if (create_private_dir(dir)) return std::nullopt;
    // Written beside the final name and renamed into place, so a crash can never leave a short or
    // partly written salt that would silently change every reference.
    const fs::path tmp = dir / (std::string(SALT_FILE) + ".tmp");
    ::unlink(tmp.c_str());
    // O_EXCL insists on a new file, hence the unlink of any leftover just before.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::nullopt;
    // fchmod sets the mode regardless of the umask, and fsync puts the bytes on disk before the
    // rename makes them visible under the final name.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, salt.data(), salt.size()) && ::fsync(fd) == 0;
    // close stands first so that it runs even when an earlier step failed.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return std::nullopt;
    }
    return salt;
}

const std::string& LAUNCH_ID() {
    static const std::string id = uuid_v4();
    return id;
}

std::chrono::steady_clock::time_point PROC_START() {
    static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    return start;
}

}  // namespace diagnostics::global
