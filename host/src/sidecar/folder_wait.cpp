/*
 * Polls for the holder of a folder until it is free, the bound has run out or shutdown is set, and
 * logs the wait as it goes. wait_for_folder has the whole loop and knows the folder only through
 * its probe; wait_for_data_folder supplies a probe that looks at the real lock. Everything runs on
 * the calling thread, which sleeps between probes. A folder found free at the first look returns
 * without a word in the log.
 */
#include "sidecar/folder_wait.h"

#include <string>
#include <thread>

#include "sidecar/diag_bridge.h"

namespace sidecar {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

FolderWait wait_for_folder(const HolderProbe& probe, const std::atomic<bool>& shutdown, milliseconds bound,
                           milliseconds poll) {
    auto held = probe();
    if (!held) return FolderWait::Free;
    const auto started = clock_type::now();
    auto waited_ms = [&] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<milliseconds>(clock_type::now() - started).count());
    };
    auto tell_held = [&](const data_folder_lock::Holder& holder) {
        const std::string who = data_folder_lock::holder_text(holder);
        diag::console("[sidecar-watchdog] the data folder is held by " + who + "; waiting up to " +
                      std::to_string(bound.count()) + " ms for it to be let go before starting the search service");
        diag::post_host("sidecar.folder_held", diagnostics::LEVEL_WARN, "the data folder is held by another process",
                        {{"holder_pid", static_cast<std::int64_t>(holder.pid)},
                         {"holder", who},
                         {"wait_ms", static_cast<std::int64_t>(bound.count())}});
    };
    tell_held(*held);
    // Remembers which holder was announced, so the log gets one notice per change of process and
    // not one per poll.
    int told_pid = held->pid;
    for (;;) {
        // Shutdown is tested before the bound, so when both apply no still-held error is logged.
        // It is noticed after the current sleep, up to one poll late.
        if (shutdown.load()) return FolderWait::ShuttingDown;
        // The bound is tested before sleeping and the probe comes right after, so a folder let go
        // during the last sleep still counts as LetGo, even slightly past the bound. With a bound
        // of 0 the first probe is the only one.
        if (clock_type::now() - started >= bound) {
            const std::string who = data_folder_lock::holder_text(*held);
            diag::console("[sidecar-watchdog] the data folder is still held by " + who + " after " +
                          std::to_string(waited_ms()) + " ms; starting the search service, which says who holds it");
            diag::post_host("sidecar.folder_still_held", diagnostics::LEVEL_ERROR,
                            "the data folder was not let go in time",
                            {{"holder_pid", static_cast<std::int64_t>(held->pid)},
                             {"holder", who},
                             {"waited_ms", waited_ms()}});
            return FolderWait::StillHeld;
        }
        std::this_thread::sleep_for(poll);
        auto now_held = probe();
        if (!now_held) {
            diag::console("[sidecar-watchdog] the data folder was let go after " + std::to_string(waited_ms()) + " ms");
            diag::post_host("sidecar.folder_free", diagnostics::LEVEL_INFO, "the data folder was let go",
                            {{"waited_ms", waited_ms()}});
            return FolderWait::LetGo;
        }
        // Kept fresh each round, so the still-held message names the latest holder.
        held = std::move(now_held);
        if (held->pid != told_pid) {
            tell_held(*held);
            told_pid = held->pid;
        }
    }
}

FolderWait wait_for_data_folder(const std::filesystem::path& data_dir, const std::atomic<bool>& shutdown,
                                milliseconds bound, milliseconds poll) {
    return wait_for_folder([&] { return data_folder_lock::holder(data_dir); }, shutdown, bound, poll);
}

}  // namespace sidecar
