// The native audio commands: arguments read here, the work done by the audio side.
#include "app/audio_binding.h"
#include "app/command_errors.h"
#include "app/commands.h"
#include "app/managed_states.h"
#include "native_audio/output/load_command.h"

namespace app::commands {

namespace {
// Only a successful answer is parsed as JSON; an error text from the audio side goes out as it is.
CommandAnswer answer(const native_audio::Answer& a) {
    if (!a) return err(a.error());
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, which
    // the next line turns into an error answer.
    Json v = Json::parse(*a, nullptr, false);
    if (v.is_discarded()) return err("the audio side answered something unreadable");
    return ok(std::move(v));
}
}  // namespace

CommandAnswer native_audio_cmd(Call& c) {
    // Read as raw JSON, because parse_native_cmd checks the shape itself; its error text is then
    // worded like the other argument errors.
    SONVEX_TRY(raw, Args(c.name, c.args).value("cmd"));
    auto cmd = native_audio::parse_native_cmd(raw);
    if (!cmd) return err(invalid_args("cmd", c.name, cmd.error()));
    return answer(native_audio::native_audio_cmd(audio_env(c.app), *cmd));
}

// Calling audio_env also makes this application the target of audio events, so even a plain query
// rebinds them.
CommandAnswer native_audio_clock_now(Call& c) { return answer(native_audio::native_audio_clock_now(audio_env(c.app))); }

CommandAnswer native_audio_surround_pref(Call& c) {
    SONVEX_TRY(enabled, Args(c.name, c.args).boolean("enabled"));
    return answer(native_audio::native_audio_surround_pref(audio_env(c.app), enabled));
}

CommandAnswer native_audio_load(Call& c) {
    SONVEX_TRY(state, injected<SidecarState>(c, "state"));
    Args a(c.name, c.args);
    SONVEX_TRY(file_id, a.i64("fileId"));
    SONVEX_TRY(request_id, a.u64("requestId"));
    // Absent or null leaves this empty, while a value of the wrong type is still refused.
    SONVEX_TRY(max_wait, a.optional_u64("maxWaitMs"));
    native_audio::LoadEnv load;
    load.port = state->port.load();
    // Reads the port afresh at each call, unlike load.port above, which keeps the value from the
    // start of the command. A port that changes during the load is therefore visible through this
    // one.
    load.current_port = [state] { return state->port.load(); };
    auto info = native_audio::native_audio_load(audio_env(c.app), load, {file_id, request_id, max_wait});
    // Built directly, because err() would drop the code and leave only the message.
    if (!info) return CommandAnswer{CodedError{info.error().code, info.error().message}};
    return ok(std::move(*info));
}

CommandAnswer native_audio_analysis(Call& c) {
    Args a(c.name, c.args);
    SONVEX_TRY(gen, a.u64("gen"));
    SONVEX_TRY(since, a.u64("sinceRevision"));
    auto snap = native_audio::native_audio_analysis(audio_env(c.app), gen, since);
    if (!snap) return err(snap.error());
    // The snapshot is moved out as raw bytes, so it skips the JSON parsing in answer().
    return CommandAnswer{RawBytes{std::move(*snap)}};
}

CommandAnswer native_audio_cancel_load(Call& c) {
    SONVEX_TRY(request_id, Args(c.name, c.args).u64("requestId"));
    return answer(native_audio::native_audio_cancel_load(audio_env(c.app), request_id));
}

CommandAnswer native_audio_fill_poke(Call& c) { return answer(native_audio::native_audio_fill_poke(audio_env(c.app))); }

CommandAnswer native_audio_fault_state(Call& c) {
    SONVEX_TRY(gen, Args(c.name, c.args).u64("gen"));
    return answer(native_audio::native_audio_fault_state(audio_env(c.app), gen));
}

CommandAnswer native_audio_stall_state(Call& c) {
    SONVEX_TRY(gen, Args(c.name, c.args).u64("gen"));
    return answer(native_audio::native_audio_stall_state(audio_env(c.app), gen));
}

CommandAnswer native_audio_force_reopen(Call& c) {
    return answer(native_audio::native_audio_force_reopen(audio_env(c.app)));
}
CommandAnswer native_audio_delivery_state(Call& c) {
    return answer(native_audio::native_audio_delivery_state(audio_env(c.app)));
}
CommandAnswer native_audio_device_changed(Call& c) {
    return answer(native_audio::native_audio_device_changed(audio_env(c.app)));
}
CommandAnswer native_audio_table_refusal_state(Call& c) {
    return answer(native_audio::native_audio_table_refusal_state(audio_env(c.app)));
}
CommandAnswer native_audio_engine_unresponsive_state(Call& c) {
    return answer(native_audio::native_audio_engine_unresponsive_state(audio_env(c.app)));
}
CommandAnswer native_audio_engine_gone(Call& c) {
    return answer(native_audio::native_audio_engine_gone(audio_env(c.app)));
}
// Needs no audio environment, so asking this neither creates the audio output nor rebinds the
// event target.
CommandAnswer native_audio_enabled(Call&) { return answer(native_audio::native_audio_enabled()); }

// Only the device layer is passed on, but audio_env still builds the whole environment on first
// use.
CommandAnswer get_output_latency(Call& c) { return answer(native_audio::get_output_latency(audio_env(c.app).devices)); }
CommandAnswer get_output_sample_rate(Call& c) {
    return answer(native_audio::get_output_sample_rate(audio_env(c.app).devices));
}

}  // namespace app::commands
