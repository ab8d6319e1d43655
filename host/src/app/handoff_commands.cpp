// The desktop hand-off: files on the clipboard, a paste into a running DAW and the Sound
// settings. The platform layer does the work; these bodies read the arguments and report.
#include "app/command_errors.h"
#include "app/commands.h"
#include "app/diag_port.h"
#include "platform/clipboard_files.h"
#include "platform/daw_insert.h"
#include "platform/sound_settings_launch.h"

namespace app::commands {

CommandAnswer copy_files_to_clipboard(Call& c) {
    SONVEX_TRY(paths, Args(c.name, c.args).strings("paths"));
    auto copied = platform::clipboard::copy_files_to_clipboard(paths);
    if (!copied) return err(cmd_err(c.app.diag(), "copy_files_to_clipboard", copied.error()));
    return ok();
}

CommandAnswer insert_to_daw(Call& c) {
    auto target = platform::daw::insert_into_daw();
    if (!target) return err(cmd_err(c.app.diag(), "insert_to_daw", target.error()));
    return ok(*target);
}

CommandAnswer open_sound_settings(Call&) {
    auto opened = platform::sound_settings::open_sound_settings();
    if (!opened) return err(opened.error());
    return ok();
}

}  // namespace app::commands
