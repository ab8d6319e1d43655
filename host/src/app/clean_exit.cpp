#include "app/clean_exit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "app/application.h"
#include "app/diag_port.h"
#include "app/updater_commands.h"
#include "sidecar/sys_error.h"
#include "wire/test_switches.h"

namespace app {

namespace fs = std::filesystem;

TokenFileOps system_token_file_ops() {
    TokenFileOps ops;
    ops.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
    ops.write = [](int fd, const void* data, size_t size) { return ::write(fd, data, size); };
    ops.fsync = [](int fd) { return ::fsync(fd); };
    ops.close = [](int fd) { return ::close(fd); };
    ops.rename = [](const char* from, const char* to) { return ::rename(from, to); };
    ops.unlink = [](const char* path) { return ::unlink(path); };
    return ops;
}

namespace {

// errno of the first failed step, or 0.
int write_token_file(const TokenFileOps& ops, const fs::path& tmp, const fs::path& final_path, std::string_view tag) {
    int fd = ops.open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    auto fail = [&](int code) {
        ops.close(fd);
        ops.unlink(tmp.c_str());
        return code;
    };
    std::size_t done = 0;
    while (done < tag.size()) {
        ssize_t n = ops.write(fd, tag.data() + done, tag.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (ops.fsync(fd) != 0) return fail(errno);
    if (ops.close(fd) != 0) {
        int code = errno;
        ops.unlink(tmp.c_str());
        return code;
    }
    if (ops.rename(tmp.c_str(), final_path.c_str()) != 0) {
        int code = errno;
        ops.unlink(tmp.c_str());
        return code;
    }
    return 0;
}

// Test switch: SONVEX_TEST_EXIT_DELAY_MS holds the exit handling that long (at most a minute)
// before the service is stopped, so a test can start the program again while this run leaves.
std::chrono::milliseconds test_exit_delay() {
    return std::chrono::milliseconds{test_switches::test_switch_count("SONVEX_TEST_EXIT_DELAY_MS", 60'000).value_or(0)};
}

}  // namespace

void write_clean_exit_token(DiagPort& diag, const fs::path& data_dir, std::string_view tag, const TokenFileOps& ops) {
    const fs::path tmp = data_dir / kCleanExitTokenTmp;
    const fs::path final_path = data_dir / kCleanExitToken;
    if (int code = write_token_file(ops, tmp, final_path, tag); code != 0) {
        diag.emit(kLevelWarn, "app.clean_exit_token", "the clean-exit token could not be written",
                  {{"error", sidecar::SysError{code}.text()}});
        return;
    }
    // The rename is durable only once the directory is synced; a failure here changes nothing.
    int dir = ops.open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (dir >= 0) {
        ops.fsync(dir);
        ops.close(dir);
    }
}

void record_clean_exit_after(DiagPort& diag, const Neighbours& nb, SidecarState& state, const fs::path& data_dir) {
    if (auto tag = nb.stop_current_sidecar(state)) write_clean_exit_token(diag, data_dir, *tag);
}

void on_exit(Application& app) {
    app.diag().emit(kLevelInfo, "app.exit", "app exited", {{"clean", true}});
    // Exit never waits for a heal: a running one is told to stop, and its thread, like every other
    // thread, is left to end with the process.
    if (auto heal = app.states().get<HealState>()) heal->cancel.store(true);
    cancel_updates(app);
    auto state = app.states().get<SidecarState>();
    if (!state) return;
    // The flag first, so the watchdog ends instead of respawning the service we are about to stop
    // and a start still under way (the start-up heal's) records its service or starts none.
    state->begin_shutdown();
    if (auto delay = test_exit_delay(); delay.count() > 0) app.neighbours().pause(delay);
    app.neighbours().orphan_delete(state->data_dir);
    record_clean_exit_after(app.diag(), app.neighbours(), *state, state->data_dir);
}

void prepare_for_update(DiagPort& diag, const Neighbours& nb, SidecarState& state) {
    diag.emit(kLevelInfo, "updater.prepare", "preparing for update install", {});
    state.begin_shutdown();
    nb.orphan_delete(state.data_dir);
    std::optional<std::string> tag;
    for (int i = 0; i < kUpdateStops; ++i) {
        if (i > 0) nb.pause(kUpdateStopPause);
        // A stop that finds nothing keeps the tag of an earlier one.
        if (auto t = nb.stop_current_sidecar(state)) tag = std::move(t);
    }
    if (tag) write_clean_exit_token(diag, state.data_dir, *tag);
}

void stop_sidecar_for_heal(SidecarState& state, const std::function<void(std::uint32_t)>& kill,
                           const std::function<void(std::chrono::milliseconds)>& pause) {
    state.hold.store(true, std::memory_order_seq_cst);
    {
        // Held while killing, so no start or stop elsewhere sees a half-stopped service.
        std::lock_guard lock(state.pid_mutex);
        auto pid = state.pid;
        state.pid.reset();
        if (pid) kill(*pid);
    }
    pause(kHealStopSettle);
}

}  // namespace app
