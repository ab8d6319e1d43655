// The desktop hand-off: files on the clipboard, a paste into a running DAW and the Sound
// settings. The platform layer does the work; these bodies read the arguments and report.
#include <mutex>

#include "app/command_errors.h"
#include "app/commands.h"
#include "app/diag_port.h"
#include "platform/clipboard_files.h"
#include "platform/daw_insert.h"
#include "platform/sound_settings_launch.h"
#include "wire/wire_names.h"

namespace app::commands {

CommandAnswer copy_files_to_clipboard(Call& c) {
    SONVEX_TRY(paths, Args(c.name, c.args).strings("paths"));
    for (auto& p : paths) p = wire_names::from_wire(p);  // named as the search service names them
    auto copied = platform::clipboard::copy_files_to_clipboard(paths);
    if (!copied) return err(cmd_err(c.app.diag(), "copy_files_to_clipboard", copied.error()));
    return ok();
}

// Runs on the blocking pool: an import through Audacity's scripting pipe takes as long as
// Audacity needs, and the window must not freeze meanwhile. One insert at a time, so two never
// talk to the same pipe or type into the same DAW at once.
CommandAnswer insert_to_daw(Call& c) {
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    auto inserted = platform::daw::insert_into_daw(platform::clipboard::held_files());
    if (!inserted) return err(cmd_err(c.app.diag(), "insert_to_daw", inserted.error()));
    Json answer = Json::object();
    answer["daw"] = inserted->daw;
    answer["placeByClick"] = inserted->place_by_click;
    return ok(std::move(answer));
}

CommandAnswer open_sound_settings(Call&) {
    auto opened = platform::sound_settings::open_sound_settings();
    if (!opened) return err(opened.error());
    return ok();
}

}  // namespace app::commands
