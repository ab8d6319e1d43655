// The region render command: it runs on the blocking pool (the dispatcher's TaskPool), so the
// fetch, the offline render and the write all happen off the async workers.
#include "app/command_errors.h"
#include "app/commands.h"
#include "app/diag_port.h"
#include "app/managed_states.h"
#include "app/panic_hook.h"
#include "native_export/region_export.h"

namespace app::commands {

CommandAnswer render_region_wav_native(Call& c) {
    SONVEX_TRY(state, injected<SidecarState>(c, "state"));
    Args a(c.name, c.args);
    native_export::RegionExportArgs args;
    SONVEX_TRY(file_id, a.i64("fileId"));
    SONVEX_TRY(start_ms, a.f64("startMs"));
    SONVEX_TRY(end_ms, a.f64("endMs"));
    SONVEX_TRY(rate, a.f64("rate"));
    SONVEX_TRY(preserve, a.boolean("preservePitch"));
    SONVEX_TRY(pitch, a.f64("pitchSemitones"));
    SONVEX_TRY(name, a.string("name"));
    SONVEX_TRY(key, a.string("key"));
    args.file_id = file_id;
    args.start_ms = start_ms;
    args.end_ms = end_ms;
    args.rate = rate;
    args.preserve_pitch = preserve;
    args.pitch_semitones = pitch;
    args.name = std::move(name);
    args.key = std::move(key);

    native_export::RegionExportParts parts;
    parts.make_kit = c.app.neighbours().make_region_kit;
    // An exception the render catches is still this application's panic record.
    parts.record_caught = [&app = c.app] { panic::record_caught_panic(app.diag()); };
    auto path = native_export::render_region_wav_native(*state, args, parts);
    if (!path) {
        const auto& e = path.error();
        auto reported = export_cmd_err(
            c.app.diag(), "render_region_wav_native",
            NativeExportError{std::string(native_export::export_code_name(e.code)), e.message});
        return CommandAnswer{reported.as_answer()};
    }
    return ok(*path);
}

}  // namespace app::commands
