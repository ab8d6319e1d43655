// The commands around the search service's life and the model files: its endpoint for the page,
// the stop before an update, the relaunch, and the models heal.
#include <exception>

#include "app/clean_exit.h"
#include "app/command_errors.h"
#include "app/commands.h"
#include "app/heal_threads.h"
#include "app/relaunch.h"
#include "app/startup_fault.h"
#include "models_heal/models_dir.h"
#include "sidecar/supervision.h"

namespace app::commands {

CommandAnswer get_sidecar_endpoint(Call& c) {
    SONVEX_TRY(state, injected<SidecarState>(c, "state"));
    SONVEX_TRY(fault, injected<startup_fault::State>(c, "fault"));
    // A wait that fails and one that throws both end up as text in this one value, so a single
    // check after the try block answers for both.
    std::expected<sidecar::SidecarEndpoint, std::string> endpoint;
    try {
        // The fault is looked up through a callback, not once beforehand, so one stored while the
        // call is still running can be seen. It yields a text such as "sidecar_start_failed", or
        // nullopt while nothing is stored. It refers to a local of this command and must not be
        // kept past the call.
        endpoint = sidecar::get_sidecar_endpoint(*state, [&fault]() -> std::optional<std::string> {
            auto f = fault->get();
            if (!f) return std::nullopt;
            return std::string(startup_fault::kind_text(f->kind));
        });
    } catch (const std::exception& e) {
        endpoint = std::unexpected(sidecar::port_wait_task_failed(e.what()));
    } catch (...) {
        endpoint = std::unexpected(sidecar::port_wait_task_failed("unknown failure"));
    }
    if (!endpoint) return err(cmd_err(c.app.diag(), "get_sidecar_endpoint", endpoint.error()));
    return ok(endpoint->to_json());
}

CommandAnswer migrate_models_for_update(Call& c) {
    const auto& dirs = c.app.dirs();
    try {
        auto done = models_heal::migrate_models_blocking(dirs.resources_dir, dirs.app_data_dir);
        // A reported failure passes its own text on unchanged; an exception is first wrapped by
        // migration_task_failed(), so the page gets an error answer either way and nothing is
        // thrown at the dispatcher from the migration.
        if (!done) return err(done.error());
        return ok();
    } catch (const std::exception& e) {
        return err(models_heal::migration_task_failed(e.what()));
    } catch (...) {
        return err(models_heal::migration_task_failed("unknown failure"));
    }
}

CommandAnswer prepare_for_update(Call& c) {
    SONVEX_TRY(state, injected<SidecarState>(c, "state"));
    // The qualifier selects the three-argument function of the enclosing namespace, not this
    // command of the same name.
    app::prepare_for_update(c.app.diag(), c.app.neighbours(), *state);
    return ok();
}

CommandAnswer relaunch_app(Call& c) {
    auto done = relaunch::relaunch_app(c.app);
    if (!done) return err(done.error());
    return ok();
}

CommandAnswer get_models_heal_state(Call& c) {
    SONVEX_TRY(heal, injected<HealState>(c, "heal"));
    return ok(heal->current().to_json());
}

CommandAnswer retry_models_heal(Call& c) {
    SONVEX_TRY(heal, injected<HealState>(c, "heal"));
    SONVEX_TRY(sidecar, injected<SidecarState>(c, "sidecar"));
    // Progress and outcome reach the page only as heal snapshots.
    auto started = start_retry_heal(c.app, heal, sidecar);
    if (!started) return err(started.error());
    return ok();
}

CommandAnswer cancel_models_heal(Call& c) {
    SONVEX_TRY(heal, injected<HealState>(c, "heal"));
    // This is only a request: the flag is set and the command answers at once, without waiting for
    // the heal to stop. Repeating it gives the same answer.
    heal->cancel.store(true);
    return ok();
}

}  // namespace app::commands
