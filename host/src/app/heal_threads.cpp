#include "app/heal_threads.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "app/application.h"
#include "app/clean_exit.h"
#include "app/panic_hook.h"
#include "models_heal/models_dir.h"
#include "sidecar/identity.h"
#include "wire/test_switches.h"

namespace app {

namespace {

// Runs its action when the scope ends, however it ends.
template <class F>
class OnScopeEnd {
public:
    explicit OnScopeEnd(F f) : f_(std::move(f)) {}
    OnScopeEnd(const OnScopeEnd&) = delete;
    OnScopeEnd& operator=(const OnScopeEnd&) = delete;
    ~OnScopeEnd() { f_(); }

private:
    F f_;
};

// A heal run that never lets an exception out: one is recorded as a panic and becomes a failed run
// with its snapshot.
models_heal::HealOutcome run_guarded(Application& app, const std::shared_ptr<HealState>& heal,
                                     const HealParams& params, const models_heal::StopService& stop) {
    auto publish = [&app, heal](const HealSnapshot& s) { publish_heal_snapshot(app, *heal, s); };
    std::string why;
    try {
        return app.neighbours().run_heal(heal_context(app, heal, params), publish, stop);
    } catch (const std::exception& e) {
        panic::record_caught_panic(app.diag());
        why = e.what();
    } catch (...) {
        panic::record_caught_panic(app.diag());
        why = "unknown failure";
    }
    const bool stale_present = models_dir::holds_models(params.data_models);
    auto outcome = models_heal::HealOutcome::failed("model heal failed: " + why, stale_present);
    HealSnapshot s = HealSnapshot::at(stale_present ? models_heal::HealPhase::Degraded : models_heal::HealPhase::Failed);
    s.error = outcome.error;
    s.can_retry = true;
    try {
        publish(s);
    } catch (...) {
    }
    return outcome;
}

void print_outcome(const char* which, const models_heal::HealOutcome& outcome) {
    std::fprintf(stderr, "[models-heal] %s outcome: %s\n", which, outcome.debug_text().c_str());
}

}  // namespace

void publish_heal_snapshot(Application& app, HealState& heal, const HealSnapshot& snapshot) {
    heal.store(snapshot);
    try {
        app.emit(models_heal::HEAL_STATE_EVENT, snapshot.to_json());
    } catch (...) {
        // An event that cannot be sent is dropped; the stored snapshot still tells the page.
    }
}

models_heal::HealCtx heal_context(Application& app, const std::shared_ptr<HealState>& heal, const HealParams& params) {
    const auto faults = test_switches::test_switch(kHealFaultEnv);
    return models_heal::HealCtx::from(params, std::shared_ptr<const std::atomic<bool>>(heal, &heal->cancel),
                                      app.context().config.version, models_heal::swap_faults_from(faults.value_or("")));
}

void run_startup_heal(Application& app, StartupHealJob job) {
    {
        OnScopeEnd not_busy([&job] { job.heal->busy.store(false); });
        if (!job.params) {
            publish_heal_snapshot(app, *job.heal, models_heal::no_download_snapshot());
        } else {
            // The service has not been started yet: nothing to stop before the swap.
            print_outcome("startup", run_guarded(app, job.heal, *job.params, [] {}));
        }
    }
    // Quitting cancels the heal; once the exit has begun no service may be started.
    if (job.sidecar->shutdown.load()) return;
    app.neighbours().start_or_report(app, *job.fault, job.config, job.sidecar);
}

std::expected<void, std::string> start_retry_heal(Application& app, const std::shared_ptr<HealState>& heal,
                                                  const std::shared_ptr<SidecarState>& sidecar) {
    std::optional<HealParams> params;
    {
        std::lock_guard lock(heal->mu);
        params = heal->params;
    }
    if (!params) return std::unexpected(std::string("model recovery is not available in this build"));
    bool idle = false;
    if (!heal->busy.compare_exchange_strong(idle, true)) {
        return std::unexpected(std::string("a model download is already running"));
    }
    heal->cancel.store(false);
    try {
        app.keep_thread(std::thread([&app, heal, sidecar, params = *params] {
            models_heal::HealOutcome outcome;
            {
                // The hold first: the watchdog then starts the service again on what the run left.
                OnScopeEnd release([&] {
                    sidecar->hold.store(false);
                    heal->busy.store(false);
                });
                outcome = run_guarded(app, heal, params, [&app, sidecar] {
                    stop_sidecar_for_heal(
                        *sidecar, [](std::uint32_t pid) { sidecar::sidecar_identity::kill(pid); },
                        app.neighbours().pause);
                });
            }
            print_outcome("retry", outcome);
        }));
    } catch (const std::exception& e) {
        heal->busy.store(false);
        return std::unexpected("could not start the model download: " + std::string(e.what()));
    }
    return {};
}

}  // namespace app
