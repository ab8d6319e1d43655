#include "app/setup.h"

#include <thread>

#include "app/application.h"
#include "app/diag_port.h"
#include "app/launch_context.h"
#include "app/managed_states.h"
#include "app/startup_fault.h"
#include "app/system_info.h"
#include "diagnostics/private_dir.h"

namespace app {

namespace fs = std::filesystem;

std::expected<LaunchPaths, std::string> resolve_launch_paths(const Application& app, const fs::path& data_dir) {
    const auto& res = app.dirs().resources_dir;
    if (!res) return std::unexpected("cannot locate the application's Resources directory: " + res.error());
    return LaunchPaths{*res / "models", data_dir / "models",
                       sidecar_in(*res / "binaries", "sonvex-ornit-sidecar")};
}


void on_setup(Application& app) {
    const Neighbours& nb = app.neighbours();
    fs::path data_dir = app.dirs().app_data_dir ? *app.dirs().app_data_dir : fs::path("data");
    // The data directory holds the index of the user's libraries, logs and records: created
    // private when it is new. An existing one (the "data" fallback may name a folder of the user's
    // own) is left as it is. A failure here shows up in the first writer instead.
    diagnostics::create_private_dir(data_dir);

    app.diag().init_for_data_dir(data_dir);
    nb.report_feed_binding(app);

    const AppConfig& cfg = app.context().config;
    app.diag().emit(kLevelInfo, "app.start", "app started",
                    {{"app_version", cfg.version},
                     {"arch", machine_arch()},
                     {"os", std::string(kOsName)},
                     {"os_version", os_version()},
                     {"variant", build_variant(cfg.product_name)}});

    auto fault = std::make_shared<startup_fault::State>();
    app.states().manage(fault);

    auto paths = resolve_launch_paths(app, data_dir);

    auto sidecar = std::make_shared<SidecarState>(data_dir);
    nb.start_output_watcher(app);

    auto heal = std::make_shared<HealState>();
    app.states().manage(heal);
    app.states().manage(sidecar);

    if (!paths) {
        startup_fault::publish(app, *fault, startup_fault::FaultKind::ResourcesMissing, paths.error());
        return;
    }

    ModelsCheck verdict = nb.models_check(paths->bundled_models, paths->data_models);
    models_heal::ModelsChoice choice = models_heal::choose(verdict, paths->bundled_models, paths->data_models);
    SidecarConfig config{data_dir, choice.models, paths->sidecar_exe};

    // Before the first start, so a service left by a crashed run never shares the index with ours.
    nb.orphan_cleanup(data_dir, paths->sidecar_exe);

    if (!choice.heal_first) {
        nb.start_or_report(app, *fault, config, sidecar);
        return;
    }

    auto params = nb.heal_params(app, paths->bundled_models, paths->data_models);
    {
        std::lock_guard lock(heal->mu);
        heal->params = params;
    }
    heal->busy.store(true);
    StartupHealJob job{heal, sidecar, fault, config, params};
    app.keep_thread(std::thread([&app, job = std::move(job)]() mutable {
        app.neighbours().startup_heal(app, std::move(job));
    }));
}

}  // namespace app
