#include "app/neighbours.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/application.h"
#include "app/audio_binding.h"
#include "app/heal_threads.h"
#include "app/relaunch.h"
#include "app/startup_fault.h"
#include "app/update_feed.h"
#include "sidecar/supervision.h"
#include "wire/start_faults.h"
#include "wire/test_switches.h"

namespace app {

namespace fs = std::filesystem;

fs::path sidecar_in(const fs::path& dir, const std::string& name) { return sidecar::sidecar_in(dir, name); }

namespace {

startup_fault::FaultKind fault_kind_of(std::string_view kind) {
    return kind == startup_fault::kind_text(startup_fault::FaultKind::ResourcesMissing)
               ? startup_fault::FaultKind::ResourcesMissing
               : startup_fault::FaultKind::SidecarStartFailed;
}

// Test switch: SONVEX_TEST_HEAL_DELAY_MS makes the start-up heal take that long (at most 10
// minutes), so a test can quit while it runs. The wait ends early when the heal is cancelled,
// which the exit handling does.
void test_heal_delay(const HealState& heal) {
    const auto ms = test_switches::test_switch_count("SONVEX_TEST_HEAL_DELAY_MS", 600'000);
    if (!ms || *ms == 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(*ms);
    while (!heal.cancel.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

Neighbours default_neighbours() {
    Neighbours n;
    n.report_feed_binding = [](Application& a) { update_feed::report_binding(a.diag()); };
    n.start_output_watcher = [](Application& a) { watch_default_output(a); };
    n.models_check = [](const fs::path& shipped, const fs::path& stable) { return models_heal::check(shipped, stable); };
    n.orphan_cleanup = [](const fs::path& data_dir, const fs::path& exe) {
        sidecar::orphan::cleanup(data_dir, sidecar::orphan::orphan_images(exe));
    };
    // The bound update feed (or SONVEX_MODELS_BASE_URL) and the updater's key.
    n.heal_params = [](Application& app, const fs::path& shipped, const fs::path& stable) {
        return models_heal::heal_params_from_config(app.context().config.plugins, shipped.string(), stable.string(),
                                                    [](const char* name) { return std::getenv(name); });
    };
    n.start_or_report = [](Application& app, startup_fault::State& fault, const SidecarConfig& config,
                           std::shared_ptr<SidecarState> state) {
        auto publish = [&app, &fault, &config](std::string_view kind, std::string_view detail,
                                               std::string_view reason) {
            // A service that cannot use its data folder says so (sidecar/wire/start_faults.h): the
            // page is told which folder, since the detail is scrubbed (of everything, when the
            // diagnostics have no salt, as on a full disk).
            const bool data_folder = reason.starts_with(start_faults::kDataFolderUnusable) ||
                                     detail.find(start_faults::kDataFolderUnusable) != std::string_view::npos;
            startup_fault::publish(app, fault, fault_kind_of(kind), detail,
                                   data_folder ? config.data_dir.string() : std::string(), reason);
        };
        sidecar::start_or_report(publish, config, std::move(state));
    };
    n.startup_heal = [](Application& app, StartupHealJob job) {
        test_heal_delay(*job.heal);
        run_startup_heal(app, std::move(job));
    };
    n.run_heal = [](const models_heal::HealCtx& ctx, const models_heal::OnSnapshot& on_snapshot,
                    const models_heal::StopService& stop) { return models_heal::run_heal(ctx, on_snapshot, stop); };
    n.orphan_delete = [](const fs::path& data_dir) { sidecar::orphan::delete_record(data_dir); };
    n.stop_current_sidecar = [](SidecarState& state) { return sidecar::stop_current_sidecar(state); };
    n.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    // Taken now, at start-up: once an update has exchanged the bundle's folder, /proc/self/exe
    // names the replaced tree, and the program to start again is the one at the bundle's path.
    n.running_program = [at_start = relaunch::running_program()] { return at_start; };
    n.spawn_relaunch_helper = [](const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        return relaunch::spawn_helper(argv, env);
    };
    // Replaced by the program that owns the event loop.
    n.request_exit = [](int) {
        std::fputs("[exit] an exit was requested, but nothing runs an event loop to end\n", stderr);
    };
    return n;
}

}  // namespace app
