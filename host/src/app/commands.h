// The bodies behind the command table. Shell commands live in shell_commands.cpp; the others in
// a file named after their subsystem (recovery_commands.cpp, bundle_command.cpp, ...).
#pragma once

#include <memory>
#include <string>

#include "app/application.h"
#include "app/command_args.h"
#include "app/dispatcher.h"

namespace app {

// The managed state of type T, or the error that names the injected key.
template <class T>
std::expected<std::shared_ptr<T>, std::string> injected(Call& call, std::string_view key) {
    // The lookup goes by the type T alone; `key` only labels the error text.
    auto s = call.app.states().get<T>();
    if (!s) {
        return std::unexpected("state `" + std::string(key) + "` is not managed for command `" +
                               std::string(call.name) + "`: the setup step has not registered it");
    }
    // The caller shares ownership, so the state stays alive while the command uses it.
    return s;
}

// Unwraps an expected inside a command body: on success `var` is a new local that holds the value,
// on failure the body returns the error text as its answer. It expands to several statements, so
// it needs a braced scope and cannot stand alone under an `if`. `expr` is evaluated once; a comma
// in it outside parentheses would split the macro's arguments.
#define SONVEX_TRY(var, expr)                                  \
    auto var##_result = (expr);                                \
    if (!var##_result) return err(var##_result.error());       \
    auto var = std::move(*var##_result)

namespace commands {

// Shell commands.
CommandAnswer greet(Call&);
CommandAnswer get_startup_fault(Call&);
CommandAnswer drag_files(Call&);
CommandAnswer read_dropped_file(Call&);
CommandAnswer get_exe_path(Call&);
CommandAnswer missing_source_paths(Call&);
CommandAnswer unmounted_mount_points(Call&);
CommandAnswer diag_launch_context(Call&);
CommandAnswer diag_ingest(Call&);
CommandAnswer native_audio_output_holders(Call&);
CommandAnswer native_audio_client_id_base(Call&);

// Commands of the neighbouring subsystems.
CommandAnswer relaunch_app(Call&);
CommandAnswer prepare_for_update(Call&);
CommandAnswer persist_recovery_snapshot(Call&);
CommandAnswer peek_recovery_file_snapshot(Call&);
CommandAnswer discard_recovery_file_snapshot(Call&);
CommandAnswer copy_files_to_clipboard(Call&);
// Reads no arguments from the page: the files come from the platform clipboard's held files. A
// second call waits on a mutex until the first has finished.
CommandAnswer insert_to_daw(Call&);
// A failure here goes to the page only; it is not recorded as ipc.command_error.
CommandAnswer open_sound_settings(Call&);
CommandAnswer diag_export_bundle(Call&);
CommandAnswer get_sidecar_endpoint(Call&);
CommandAnswer native_audio_cmd(Call&);
CommandAnswer native_audio_analysis(Call&);
CommandAnswer native_audio_clock_now(Call&);
CommandAnswer native_audio_surround_pref(Call&);
CommandAnswer render_region_wav_native(Call&);
// The one entry the command table marks Runs::Task, so it is spawned on the runtime's workers and
// not on the blocking pool.
CommandAnswer native_audio_load(Call&);
CommandAnswer native_audio_cancel_load(Call&);
CommandAnswer native_audio_fill_poke(Call&);
CommandAnswer native_audio_fault_state(Call&);
CommandAnswer native_audio_stall_state(Call&);
CommandAnswer native_audio_force_reopen(Call&);
CommandAnswer native_audio_delivery_state(Call&);
CommandAnswer native_audio_device_changed(Call&);
CommandAnswer native_audio_table_refusal_state(Call&);
CommandAnswer native_audio_engine_unresponsive_state(Call&);
CommandAnswer native_audio_engine_gone(Call&);
CommandAnswer native_audio_enabled(Call&);
CommandAnswer get_output_latency(Call&);
CommandAnswer get_output_sample_rate(Call&);
CommandAnswer get_models_heal_state(Call&);
CommandAnswer retry_models_heal(Call&);
CommandAnswer cancel_models_heal(Call&);
CommandAnswer migrate_models_for_update(Call&);

}  // namespace commands
}  // namespace app
