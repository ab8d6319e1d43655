#include "sidecar/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "diagnostics/global.h"
#include "sidecar/diag_bridge.h"
#include "sidecar/folder_wait.h"
#include "sidecar/identity.h"
#include "sidecar/liveness.h"
#include "sidecar/orphan.h"
#include "sidecar/token.h"
#include "sidecar/watchdog.h"
#include "wire/start_faults.h"

extern char** environ;

namespace sidecar {
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

fs::path sidecar_in(const fs::path& folder, std::string_view name) { return folder / name / name; }

std::string path_text(const fs::path& path) { return diagnostics::utf8_lossy::decode(path.native()); }

std::vector<std::pair<std::string, std::string>> sidecar_environment(const SidecarConfig& config,
                                                                     std::string_view token,
                                                                     std::string_view launch_id,
                                                                     std::uint32_t gen, std::string_view tag) {
    return {
        {"MODELS_DIR", path_text(config.models)},
        {"DATA_DIR", path_text(config.data_dir)},
        {"SIDECAR_PORT", "0"},
        {"SONVEX_SIDECAR_TOKEN", std::string(token)},
        {"PYTHONUNBUFFERED", "1"},
        {"SONVEX_LAUNCH_ID", std::string(launch_id)},
        {"SONVEX_SIDECAR_GEN", std::to_string(gen)},
        {"SONVEX_SIDECAR_INSTANCE", std::string(tag)},
        {"SONVEX_SIDECAR_SESSION", std::string(tag)},
    };
}

std::vector<std::string> merge_environment(const std::vector<std::string>& host,
                                           const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> out;
    for (const auto& entry : host) {
        std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        bool replaced = std::any_of(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; });
        if (!replaced) out.push_back(entry);
    }
    for (const auto& [k, v] : set) out.push_back(k + "=" + v);
    return out;
}

std::vector<std::string> host_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
}

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<std::uint16_t> parse_port_sentinel(std::string_view line) {
    line = trim(line);
    if (!line.starts_with(PORT_PREFIX)) return std::nullopt;
    std::string_view value = trim(line.substr(PORT_PREFIX.size()));
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint16_t port = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    if (ec != std::errc() || p != value.data() + value.size() || port == 0) return std::nullopt;
    return port;
}

namespace {

// The read end of the host's lifeline (see launch.h), made once per process. Both ends are
// close-on-exec here, so no other program this host starts holds the write end, and the relaunch
// or a restart by exec drops it like a crash does.
std::expected<int, SysError> lifeline_read_end() {
    static const std::expected<int, SysError> fd = []() -> std::expected<int, SysError> {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(SysError{errno});
        // Kept clear of the descriptor number the service is given, so the duplication in the
        // child always makes a fresh descriptor (one without close-on-exec).
        int read_end = ::fcntl(p[0], F_DUPFD_CLOEXEC, LIFELINE_CHILD_FD + 1);
        int e = errno;
        ::close(p[0]);
        if (read_end < 0) {
            ::close(p[1]);
            return std::unexpected(SysError{e});
        }
        // The write end stays open for the life of the process and is never written.
        return read_end;
    }();
    return fd;
}

}  // namespace

std::expected<Spawned, SysError> spawn_sidecar(const SidecarConfig& config) {
    const std::uint32_t gen = diagnostics::global::SIDECAR_GEN.load();
    auto lifeline = lifeline_read_end();
    if (!lifeline) return std::unexpected(lifeline.error());
    const std::string tag = sidecar_identity::tag();
    auto set = sidecar_environment(config, sidecar_token::TOKEN(), diag::launch_id(), gen, tag);
    set.emplace_back(std::string(LIFELINE_ENV), std::to_string(LIFELINE_CHILD_FD));
    auto env = merge_environment(host_environment(), set);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(SysError{errno});
    if (::pipe2(err, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return std::unexpected(SysError{e});
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, *lifeline, LIFELINE_CHILD_FD);
    // And nothing else of the host's. A library that starts a program from another thread can
    // hold that program's pipes without close-on-exec for a moment (GLib's synchronous spawn
    // does, until its child has forked): a service started in that moment would keep them open
    // for its whole life, and the library would wait for ever for the end of that output.
    posix_spawn_file_actions_addclosefrom_np(&actions, LIFELINE_CHILD_FD + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The host ignores SIGPIPE; the service gets the default dispositions and an empty mask.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string exe = config.exe.string();
    char* argv[] = {exe.data(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return std::unexpected(SysError{rc});
    }

    sidecar_identity::register_spawn(static_cast<std::uint32_t>(pid), tag);
    auto tail = std::make_shared<diagnostics::StderrTail>();
    // The forwarder keeps the generation the service was started with, even after a respawn.
    const std::uint32_t forward_gen = diagnostics::global::SIDECAR_GEN.load();
    int err_fd = err[0];
    try {
        std::thread([tail, err_fd, forward_gen] {
            diagnostics::global::forward_sidecar_stderr(tail, err_fd, forward_gen);
        }).detach();
    } catch (...) {
        std::fputs("failed to start the sidecar stderr forwarder\n", stderr);
        std::abort();
    }
    return Spawned{Child(pid, out[0], -1), tail, tag};
}

std::expected<Spawned, SpawnFailure> spawn_recorded(const SidecarConfig& config, SidecarState& state) {
    std::lock_guard lock(state.pid_mutex);
    if (state.shutdown.load(std::memory_order_seq_cst))
        return std::unexpected(SpawnFailure{SpawnFailure::Reason::ShuttingDown, std::nullopt});
    if (state.hold.load(std::memory_order_seq_cst))
        return std::unexpected(SpawnFailure{SpawnFailure::Reason::Held, std::nullopt});
    auto spawned = spawn_sidecar(config);
    if (!spawned) return std::unexpected(SpawnFailure{SpawnFailure::Reason::SystemError, spawned.error()});
    const auto pid = static_cast<std::uint32_t>(spawned->child.pid());
    state.pid = pid;
    orphan::write(config.data_dir, pid);
    return std::move(*spawned);
}

namespace {

struct PortChannel {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::uint16_t> port;
    bool closed = false;

    void send(std::uint16_t p) {
        std::lock_guard lock(mutex);
        if (!port) port = p;
        cv.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        cv.notify_all();
    }
};

void log_stdout_line(const std::string& line) {
    diag::console("[sidecar] " + line);
    diag::emit("sidecar.stdout", diagnostics::LEVEL_DEBUG, "sidecar stdout line", {{"line", diag::scrub(line)}});
}

// Reads the service's standard output line by line. A line that is not UTF-8 ends the search for
// the port (the start then fails as "stdout_closed"), but the pipe is still drained so that the
// service does not block on a full pipe or die writing to a closed one.
void read_stdout(int fd, std::shared_ptr<PortChannel> channel) {
    constexpr std::size_t cap = diagnostics::global::MAX_STDERR_LINE_BYTES;
    std::string line;
    bool overlong = false;
    bool sent = false;
    bool draining = false;
    char buf[8192];
    auto handle = [&](std::string& raw, bool had_newline) {
        if (had_newline && !raw.empty() && raw.back() == '\r') raw.pop_back();
        if (!diagnostics::utf8_lossy::valid(raw)) {
            draining = true;
            channel->close();
            return;
        }
        if (!sent) {
            if (auto port = parse_port_sentinel(raw)) {
                channel->send(*port);
                sent = true;
            }
        }
        log_stdout_line(raw);
    };
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (draining) continue;
        std::string_view chunk(buf, static_cast<std::size_t>(n));
        while (!chunk.empty() && !draining) {
            auto nl = chunk.find('\n');
            std::string_view piece = chunk.substr(0, nl);
            if (!overlong) {
                std::size_t room = cap + 4 > line.size() ? cap + 4 - line.size() : 0;
                line.append(piece.substr(0, room));
                if (line.size() > cap) {
                    // Cut at a character boundary; the rest of the line is dropped.
                    std::size_t cut = cap;
                    while (cut > 0 && cap - cut < 3 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
                    line.resize(cut);
                    overlong = true;
                }
            }
            if (nl == std::string_view::npos) break;
            handle(line, true);
            line.clear();
            overlong = false;
            chunk.remove_prefix(nl + 1);
        }
    }
    if (!draining && !line.empty()) handle(line, false);
    ::close(fd);
    channel->close();
}

}  // namespace

std::expected<std::uint16_t, PortWaitError> parse_port_from_stdout(int fd, milliseconds limit) {
    auto channel = std::make_shared<PortChannel>();
    try {
        std::thread(read_stdout, fd, channel).detach();
    } catch (...) {
        std::fputs("failed to start the sidecar stdout reader\n", stderr);
        std::abort();
    }
    const auto started = clock_type::now();
    std::unique_lock lock(channel->mutex);
    channel->cv.wait_until(lock, started + limit, [&] { return channel->port || channel->closed; });
    if (channel->port) return *channel->port;
    PortWaitError e;
    e.elapsed = std::chrono::duration_cast<milliseconds>(clock_type::now() - started);
    e.timeout = limit;
    e.disconnected = channel->closed;
    return std::unexpected(e);
}

std::string data_folder_reason(const std::vector<std::string>& stderr_lines) {
    for (auto line = stderr_lines.rbegin(); line != stderr_lines.rend(); ++line) {
        const auto at = line->find(start_faults::kDataFolderUnusable);
        if (at != std::string::npos) return line->substr(at);
    }
    return "";
}

std::string refusal_reason(std::string_view last_line, std::optional<int> raw_wait_status) {
    if (!raw_wait_status || !WIFEXITED(*raw_wait_status) ||
        WEXITSTATUS(*raw_wait_status) != start_faults::kRefusalExitStatus)
        return "";
    std::string_view line = trim(last_line);
    const std::string name = std::string(SIDECAR_NAME) + ":";
    if (line.starts_with(name)) line = trim(line.substr(name.size()));
    return std::string(line);
}

MissingSentinel report_missing_sentinel(Child& child, diagnostics::StderrTail& tail, const PortWaitError& error,
                                        const Timings& timings) {
    std::optional<int> status;
    auto until = clock_type::now() + timings.child_exit_poll;
    for (;;) {
        status = child.try_wait();
        if (status || clock_type::now() >= until) break;
        std::this_thread::sleep_for(timings.poll_step);
    }
    std::string fault = status ? "child_exited" : error.disconnected ? "stdout_closed" : "deadline";
    std::string status_text = status ? exit_status_text(*status) : std::string();
    if (fault != "deadline") {
        until = clock_type::now() + timings.stderr_close_wait;
        while (!tail.closed() && clock_type::now() < until) std::this_thread::sleep_for(timings.poll_step);
    }
    const std::uint32_t gen = diagnostics::global::SIDECAR_GEN.load();
    auto snap = tail.snapshot();
    std::int64_t accepted = 0;
    const auto lines = static_cast<std::int64_t>(snap.lines.size());
    const auto overflowed = static_cast<std::int64_t>(snap.overflowed);
    if (snap.lines.empty()) {
        accepted += diag::post_service(gen, "sidecar.stderr_pre_sentinel", diagnostics::LEVEL_ERROR,
                                       "sidecar died before serving and said nothing",
                                       {{"fault", fault}, {"lines", 0}, {"overflowed", overflowed}});
    } else {
        for (std::size_t k = 0; k < snap.lines.size(); ++k) {
            accepted += diag::post_service(gen, "sidecar.stderr_pre_sentinel", diagnostics::LEVEL_ERROR,
                                           "sidecar stderr before it died",
                                           {{"fault", fault},
                                            {"line", snap.lines[k]},
                                            {"idx", static_cast<std::int64_t>(k + 1)},
                                            {"lines", lines},
                                            {"overflowed", overflowed}});
        }
    }
    const auto waited_ms = static_cast<std::int64_t>(error.elapsed.count());
    if (fault == "deadline") {
        diag::post_host("sidecar.port_timeout", diagnostics::LEVEL_ERROR, "sidecar port sentinel timed out",
                        {{"fault", fault},
                         {"waited_ms", waited_ms},
                         {"deadline_ms", static_cast<std::int64_t>(error.timeout.count())},
                         {"stderr_records", accepted}});
        return {"timed out waiting for sidecar port sentinel after " + std::to_string(waited_ms) + " ms", ""};
    }
    diag::post_host("sidecar.exit_pre_sentinel", diagnostics::LEVEL_ERROR,
                    "sidecar stopped answering before its port sentinel",
                    {{"fault", fault},
                     {"waited_ms", waited_ms},
                     {"exit_status", status ? status_text : std::string("still running")},
                     {"stderr_records", accepted}});
    if (status) {
        // A data folder's problem is named wherever the service said it; else its last line.
        std::string said = data_folder_reason(snap.lines);
        if (said.empty() && !snap.lines.empty()) said = refusal_reason(snap.lines.back(), status);
        return {"sidecar exited before reporting its port after " + std::to_string(waited_ms) + " ms (" + status_text +
                    ")" + (said.empty() ? "" : ": " + said),
                refusal_reason(snap.last_as_written, status)};
    }
    return {"sidecar closed its output before reporting its port after " + std::to_string(waited_ms) + " ms", ""};
}

void start_or_report(const FaultPublisher& publish_fault, SidecarConfig config, std::shared_ptr<SidecarState> state,
                     Timings timings) {
    auto fail = [&](const std::string& text, const std::string& reason = {}) {
        if (publish_fault) publish_fault("sidecar_start_failed", text, reason);
    };
    // A relaunch or a start right after a stop may find the last service still letting go.
    wait_for_data_folder(config.data_dir, state->shutdown, timings.folder_wait, timings.folder_poll);
    auto spawned = spawn_recorded(config, *state);
    // A retried model heal may be swapping the models in: the service starts on the new ones.
    while (!spawned && spawned.error().reason == SpawnFailure::Reason::Held) {
        std::this_thread::sleep_for(timings.hold_poll);
        spawned = spawn_recorded(config, *state);
    }
    if (!spawned) {
        if (spawned.error().reason == SpawnFailure::Reason::ShuttingDown) {
            diag::console("[sidecar-watchdog] exit has begun; the sidecar is not started");
            return;
        }
        fail("failed to spawn sidecar: " + spawned.error().error->text());
        return;
    }
    Child& child = spawned->child;
    const auto pid = static_cast<std::uint32_t>(child.pid());
    diag::console("[sidecar-watchdog] spawned pid=" + std::to_string(pid));
    diag::emit("sidecar.spawn", diagnostics::LEVEL_INFO, "sidecar spawned",
               {{"pid", pid},
                {"gen", diagnostics::global::SIDECAR_GEN.load()},
                {"exe_kind", "release"}});
    int out = child.take_stdout();
    if (out < 0) {
        fail("failed to capture sidecar stdout");
        return;
    }
    auto port = parse_port_from_stdout(out, timings.port_wait);
    // Exit stopped the service while it was starting: neither a fault nor a watchdog is wanted.
    if (state->shutdown.load()) return;
    if (!port) {
        // A stop takes the pid out before it kills: if it is gone, the model heal's stop ended the
        // service on purpose, and the watchdog starts it again once the heal lets go.
        if (state->copy_pid() != pid) {
            diag::console("[sidecar-watchdog] sidecar stopped by a model heal before its port; the watchdog takes it");
            start_sidecar_watchdog(std::move(config), std::move(child), spawned->tail, state, timings);
            liveness::start(state, timings.liveness, timings.kill);
            return;
        }
        // The child keeps running and keeps its pid in the state, so the stop at exit still ends it.
        const MissingSentinel missing = report_missing_sentinel(child, *spawned->tail, port.error(), timings);
        fail(missing.detail, missing.reason);
        return;
    }
    spawned->tail->disarm();
    signal_port_ready(*state, *port);
    diag::console("[sidecar-watchdog] sidecar port=" + std::to_string(*port));
    diag::emit("sidecar.port", diagnostics::LEVEL_INFO, "sidecar port resolved", {{"port", *port}});
    start_sidecar_watchdog(std::move(config), std::move(child), spawned->tail, state, timings);
    liveness::start(state, timings.liveness, timings.kill);
}

}  // namespace sidecar
