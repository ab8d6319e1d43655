/*
 * Maps a command name from the page to its function and runs it, either on the calling thread or
 * as a task on the application's runtime. dispatch looks the name up in the fixed table, then
 * among the automation commands if the application has them on, and picks the thread from the
 * entry's Runs value. Both ways go through run_guarded, which turns exceptions into error answers.
 * A name found nowhere returns false with the responder uncalled.
 */
#include "app/dispatcher.h"

#include <array>
#include <exception>
#include <memory>

#include "app/application.h"
#include "app/automation_commands.h"
#include "app/commands.h"
#include "app/runtime.h"

namespace app {

namespace {

namespace c = commands;

// Runs decides which thread a body may hold up. A Sync entry keeps the dispatching thread busy
// until it returns, so work that can wait on files or other programs belongs in TaskPool.
constexpr std::array kTable = {
    CommandSpec{"greet", Runs::Sync, c::greet},
    CommandSpec{"get_startup_fault", Runs::Sync, c::get_startup_fault},
    CommandSpec{"relaunch_app", Runs::Sync, c::relaunch_app},
    CommandSpec{"prepare_for_update", Runs::Sync, c::prepare_for_update},
    CommandSpec{"persist_recovery_snapshot", Runs::Sync, c::persist_recovery_snapshot},
    CommandSpec{"peek_recovery_file_snapshot", Runs::Sync, c::peek_recovery_file_snapshot},
    CommandSpec{"discard_recovery_file_snapshot", Runs::Sync, c::discard_recovery_file_snapshot},
    CommandSpec{"copy_files_to_clipboard", Runs::Sync, c::copy_files_to_clipboard},
    CommandSpec{"insert_to_daw", Runs::TaskPool, c::insert_to_daw},
    CommandSpec{"drag_files", Runs::Sync, c::drag_files},
    CommandSpec{"read_dropped_file", Runs::TaskPool, c::read_dropped_file},
    CommandSpec{"open_sound_settings", Runs::Sync, c::open_sound_settings},
    CommandSpec{"get_exe_path", Runs::Sync, c::get_exe_path},
    CommandSpec{"missing_source_paths", Runs::TaskPool, c::missing_source_paths},
    CommandSpec{"unmounted_mount_points", Runs::TaskPool, c::unmounted_mount_points},
    CommandSpec{"diag_launch_context", Runs::Sync, c::diag_launch_context},
    CommandSpec{"diag_ingest", Runs::Sync, c::diag_ingest},
    CommandSpec{"diag_export_bundle", Runs::Sync, c::diag_export_bundle},
    CommandSpec{"get_sidecar_endpoint", Runs::TaskPool, c::get_sidecar_endpoint},
    CommandSpec{"native_audio_cmd", Runs::Sync, c::native_audio_cmd},
    CommandSpec{"native_audio_analysis", Runs::Sync, c::native_audio_analysis},
    CommandSpec{"native_audio_clock_now", Runs::Sync, c::native_audio_clock_now},
    CommandSpec{"native_audio_surround_pref", Runs::Sync, c::native_audio_surround_pref},
    CommandSpec{"render_region_wav_native", Runs::TaskPool, c::render_region_wav_native},
    CommandSpec{"native_audio_load", Runs::Task, c::native_audio_load},
    CommandSpec{"native_audio_cancel_load", Runs::Sync, c::native_audio_cancel_load},
    CommandSpec{"native_audio_fill_poke", Runs::Sync, c::native_audio_fill_poke},
    CommandSpec{"native_audio_fault_state", Runs::Sync, c::native_audio_fault_state},
    CommandSpec{"native_audio_stall_state", Runs::Sync, c::native_audio_stall_state},
    CommandSpec{"native_audio_force_reopen", Runs::Sync, c::native_audio_force_reopen},
    CommandSpec{"native_audio_delivery_state", Runs::Sync, c::native_audio_delivery_state},
    CommandSpec{"native_audio_device_changed", Runs::Sync, c::native_audio_device_changed},
    CommandSpec{"native_audio_table_refusal_state", Runs::Sync, c::native_audio_table_refusal_state},
    CommandSpec{"native_audio_engine_unresponsive_state", Runs::Sync, c::native_audio_engine_unresponsive_state},
    CommandSpec{"native_audio_engine_gone", Runs::Sync, c::native_audio_engine_gone},
    CommandSpec{"native_audio_enabled", Runs::Sync, c::native_audio_enabled},
    CommandSpec{"native_audio_output_holders", Runs::Sync, c::native_audio_output_holders},
    CommandSpec{"native_audio_client_id_base", Runs::Sync, c::native_audio_client_id_base},
    CommandSpec{"get_output_latency", Runs::Sync, c::get_output_latency},
    CommandSpec{"get_output_sample_rate", Runs::Sync, c::get_output_sample_rate},
    CommandSpec{"get_models_heal_state", Runs::Sync, c::get_models_heal_state},
    CommandSpec{"retry_models_heal", Runs::Sync, c::retry_models_heal},
    CommandSpec{"cancel_models_heal", Runs::Sync, c::cancel_models_heal},
    CommandSpec{"migrate_models_for_update", Runs::TaskPool, c::migrate_models_for_update},
};

// The shortest and longest names of the table; anything outside is not a command.
constexpr std::size_t kMinName = 5;
// "native_audio_engine_unresponsive_state" has 38 characters and "greet" has 5. Adding a name
// outside this range means changing the bounds too, or find_command rejects it before looking at
// the table.
constexpr std::size_t kMaxName = 38;

// Runs one command and gives back its answer whether it returns or throws. The responder is called
// by dispatch after this returns, so an exception from the responder is not turned into a second
// answer here.
CommandAnswer run_guarded(const CommandSpec& spec, Application& app, const std::string& name, const Json& args) {
    // A command that throws still answers its invocation, so the page's promise always settles.
    try {
        // Call only refers to the name and arguments, so they must live until the command returns;
        // for a task they are the closure's own copies.
        Call call{app, name, args};
        return spec.run(call);
    } catch (const std::exception& e) {
        return err("command `" + name + "` failed: " + e.what());
    } catch (...) {
        // Catches thrown values that do not derive from std::exception and so carry no text to
        // pass on.
        return err("command `" + name + "` failed");
    }
}

}  // namespace

// The table has static storage, so this span and the pointers from find_command stay valid for the
// whole run.
std::span<const CommandSpec> command_table() { return kTable; }

const CommandSpec* find_command(std::string_view name) {
    // A cheap test that spares names of impossible length the walk through the table.
    if (name.size() < kMinName || name.size() > kMaxName) return nullptr;
    for (const auto& spec : kTable) {
        if (spec.name == name) return &spec;
    }
    return nullptr;
}

bool dispatch(Application& app, const std::string& name, Json args, Responder respond) {
    const CommandSpec* spec = find_command(name);
    // The main table is asked first, so an automation command cannot replace a page command of the
    // same name.
    if (!spec && app.automation_commands()) spec = find_automation_command(name);
    if (!spec) return false;
    // A page that sends no arguments gives null; an empty object lets the argument readers look up
    // keys and report a missing one in the usual way.
    if (args.is_null()) args = Json::object();
    switch (spec->runs) {
        case Runs::Sync:
            // The command has finished before `respond` is called, and the answer is delivered on
            // this same thread before dispatch returns.
            respond(run_guarded(*spec, app, name, args));
            break;
        case Runs::Task:
        case Runs::TaskPool: {
            // The responder is shared so it can still answer when the runtime refuses the task.
            auto shared = std::make_shared<Responder>(std::move(respond));
            // The task may start after dispatch has returned, so it owns its name and arguments.
            // `spec` points into a table, while `app` is held by reference and must outlive the
            // task.
            auto task = [spec, &app, name, args = std::move(args), shared] {
                (*shared)(run_guarded(*spec, app, name, args));
            };
            // Task goes to the workers and TaskPool to the blocking pool; either can refuse by
            // returning false.
            bool queued = spec->runs == Runs::Task ? app.runtime().spawn(std::move(task))
                                                   : app.runtime().spawn_blocking(std::move(task));
            // The answer stays single because a refused task does not run. `respond` itself was
            // moved from above, so only `shared` can be called here.
            if (!queued) (*shared)(err("command `" + name + "` refused: the application is shutting down"));
            break;
        }
    }
    // True also after a refusal: the name was known and the error has already been answered, so
    // the caller must not answer again.
    return true;
}

}  // namespace app
