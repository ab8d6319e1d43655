/*
 * Waits on the service process from a detached thread and starts a replacement whenever it exits
 * without a shutdown. Each round of run() records the exit, withdraws the port, raises the
 * generation number and hands over to respawn(), which retries until a new child is adopted or the
 * thread must end. The thread shares SidecarState with the rest of the host: shutdown ends it,
 * hold pauses it. stop_current_sidecar works from the recorded pid alone and does not touch the
 * watchdog's Child, so shutdown has to be set first or the kill looks like an unexpected exit.
 */
#include "sidecar/watchdog.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "diagnostics/global.h"
#include "sidecar/diag_bridge.h"
#include "sidecar/exit_record.h"
#include "sidecar/folder_wait.h"
#include "sidecar/identity.h"
#include "sidecar/launch.h"
#include "sidecar/orphan.h"

namespace sidecar {
namespace {

// Whole seconds are shortened: 5000 ms gives "5s", 1500 ms stays "1500ms".
std::string seconds_debug(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

struct Watchdog {
    SidecarConfig config;
    Child child;
    std::shared_ptr<diagnostics::StderrTail> tail;
    std::shared_ptr<SidecarState> state;
    Timings timings;

    void run() {
        for (;;) {
            auto waited = child.wait();
            // Tested right after the wait, so an exit caused by an orderly stop is neither
            // recorded as unexpected nor answered with a respawn.
            if (state->shutdown.load()) {
                diag::console("[sidecar-watchdog] shutdown \u2014 exiting");
                diag::emit("watchdog.shutdown", diagnostics::LEVEL_INFO, "watchdog shut down");
                return;
            }
            const std::string result = wait_result_text(waited);
            diag::console("[sidecar-watchdog] sidecar exited unexpectedly (" + result + "); respawning");
            // Read before the fetch_add below, so the log entry and the exit record carry the
            // number of the service that ended.
            const std::uint32_t gen = diagnostics::global::SIDECAR_GEN.load();
            diag::post_host("sidecar.exit_unexpected", diagnostics::LEVEL_WARN, "sidecar exited unexpectedly",
                            {{"gen", gen}, {"exit_status", result}});
            // A failed wait has no exit status; its error text is recorded in place of one.
            sidecar_exit::Exit exit = waited ? sidecar_exit::Exit(*waited) : sidecar_exit::Exit(waited.error().debug());
            // Must come before respawn(), which replaces tail with the new service's.
            auto done = sidecar_exit::record_async(config.data_dir, diag::launch_id(), gen, std::move(exit), tail,
                                                   {timings.exit_record_stderr_wait, timings.poll_step});
            // Withdrawn before the respawn, so endpoint requests wait for the new port and are not
            // handed the dead one.
            clear_port(*state);
            diagnostics::global::SIDECAR_GEN.fetch_add(1);
            if (!respawn(gen, std::move(done))) return;
        }
    }

    // Starts a new service, retrying without limit. False when the thread must end.
    bool respawn(std::uint32_t old_gen, std::shared_ptr<sidecar_exit::Done> done) {
        for (;;) {
            std::this_thread::sleep_for(timings.respawn_pause);
            // Only the first pass has a record to wait for. The reset keeps later attempts from
            // waiting again or reporting the same record late twice.
            if (done) {
                if (done->wait_for(timings.exit_record_wait) == sidecar_exit::Done::Wait::TimedOut)
                    sidecar_exit::report_late(old_gen);
                done.reset();
            }
            while (state->hold.load()) {
                // Without this look inside the loop, a hold that is still set at shutdown would
                // keep the thread here.
                if (state->shutdown.load()) return false;
                std::this_thread::sleep_for(timings.hold_poll);
            }
            // Checked again under the pid lock by spawn_recorded, with the hold: a stop between here
            // and the spawn either finds the new service or keeps it from starting.
            if (state->shutdown.load()) return false;
            // The folder may be held by a service this host did not start (one started by hand).
            wait_for_data_folder(config.data_dir, state->shutdown, timings.folder_wait, timings.folder_poll);
            auto spawned = spawn_recorded(config, *state);
            if (!spawned && spawned.error().reason == SpawnFailure::Reason::ShuttingDown) return false;
            // A heal took the hold after the look above: wait for it again.
            if (!spawned && spawned.error().reason == SpawnFailure::Reason::Held) continue;
            // ShuttingDown and Held are handled above; any other reason must come with a SysError,
            // which is dereferenced here.
            if (!spawned) {
                const SysError& error = *spawned.error().error;
                diag::console("[sidecar-watchdog] respawn failed: " + error.text() + "; retrying in " +
                              seconds_debug(timings.respawn_backoff));
                diag::post_host("sidecar.respawn_failed", diagnostics::LEVEL_ERROR, "sidecar respawn failed",
                                {{"error_class", std::string(error.kind())},
                                 {"retry_in_ms", static_cast<std::int64_t>(timings.respawn_backoff.count())}});
                // Adds to the pause at the top of the loop: with the defaults, at least 5 s + 1 s
                // = 6 s pass before the next attempt.
                std::this_thread::sleep_for(timings.respawn_backoff);
                continue;
            }
            const auto pid = static_cast<std::uint32_t>(spawned->child.pid());
            diag::console("[sidecar-watchdog] respawned pid=" + std::to_string(pid));
            diag::post_host("sidecar.respawn", diagnostics::LEVEL_INFO, "sidecar respawned",
                            {{"pid", pid}, {"gen", diagnostics::global::SIDECAR_GEN.load()}});
            int out = spawned->child.take_stdout();
            auto port = parse_port_from_stdout(out, timings.port_wait);
            // A missing port does not count as a failed respawn. The child is adopted all the
            // same, so run() waits for it and starts another after it exits.
            if (!port) {
                std::string text = report_missing_sentinel(spawned->child, *spawned->tail, port.error(), timings).detail;
                diag::console("[sidecar-watchdog] port parse failed: " + text);
            } else {
                spawned->tail->disarm();
                signal_port_ready(*state, *port);
                diag::console("[sidecar-watchdog] respawned port=" + std::to_string(*port));
                diag::post_host("sidecar.port", diagnostics::LEVEL_INFO, "sidecar port resolved", {{"port", *port}});
            }
            // The old child's pipes are closed before the assignment overwrites it. child and tail
            // change together because the next round waits on one and records from the other.
            child.close_pipes();
            child = std::move(spawned->child);
            tail = std::move(spawned->tail);
            return true;
        }
    }
};

}  // namespace

void start_sidecar_watchdog(SidecarConfig config, Child child, std::shared_ptr<diagnostics::StderrTail> tail,
                            std::shared_ptr<SidecarState> state, Timings timings) {
    // Shared with the thread's lambda, which keeps the Watchdog alive after this function has
    // returned.
    auto dog = std::make_shared<Watchdog>(Watchdog{std::move(config), std::move(child), std::move(tail),
                                                   std::move(state), timings});
    try {
        std::thread([dog] { dog->run(); }).detach();
    } catch (...) {
        std::fputs("failed to start the sidecar watchdog\n", stderr);
        std::abort();
    }
}

std::optional<std::string> stop_current_sidecar(SidecarState& state, const KillTimings& timings) {
    // Taking the pid clears it, so a second stop finds none and kills nothing.
    auto pid = state.take_pid();
    if (!pid) return std::nullopt;
    auto tag = sidecar_identity::spawn_marker(*pid);
    sidecar_identity::kill(*pid, timings);
    return tag;
}

}  // namespace sidecar
