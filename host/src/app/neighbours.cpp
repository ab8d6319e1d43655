#include "app/neighbours.h"

#include <system_error>

#include "app/application.h"
#include "app/startup_fault.h"

namespace app {

namespace fs = std::filesystem;

std::string not_available(const std::string& what) { return what + " is not available in this build"; }

fs::path sidecar_in(const fs::path& dir, const std::string& name) { return dir / name / name; }

Neighbours default_neighbours() {
    Neighbours n;
    // Nothing is bound before the updater exists, so there is nothing to report.
    n.report_feed_binding = [](Application&) {};
    // The default-output-device watcher comes with the audio output layer.
    n.start_output_watcher = [](Application&) {};
    // Until the models check exists, the models kept in the resources count as present when their
    // directory is there; anything else needs a heal.
    n.models_check = [](const fs::path& bundled, const fs::path&) {
        std::error_code ec;
        return fs::is_directory(bundled, ec) ? ModelsCheck::Bundled : ModelsCheck::Missing;
    };
    // No earlier run of this build can have started a search service, so none is left over.
    n.orphan_cleanup = [](const fs::path&, const fs::path&) {};
    n.heal_params = [](Application&, const fs::path&, const fs::path&) -> std::optional<HealParams> {
        return std::nullopt;
    };
    n.start_or_report = [](Application& app, startup_fault::State& fault, const SidecarConfig&, SidecarState&) {
        startup_fault::publish(app, fault, startup_fault::FaultKind::SidecarStartFailed,
                               not_available("the search-service supervision"));
    };
    n.startup_heal = [](Application& app, StartupHealJob job) {
        HealSnapshot failed;
        failed.phase = "failed";
        failed.error = not_available("the models heal");
        failed.can_retry = false;
        {
            std::lock_guard lock(job.heal->mu);
            job.heal->snapshot = failed;
        }
        app.emit("models-heal:state", failed.to_json());
        job.heal->busy.store(false);
        app.neighbours().start_or_report(app, *job.fault, job.config, *job.sidecar);
    };
    // This build never starts a search service, so there is no orphan record or service to stop.
    n.orphan_delete = [](const fs::path&) {};
    n.record_clean_exit_after = [](SidecarState&, const fs::path&) {};
    return n;
}

}  // namespace app
