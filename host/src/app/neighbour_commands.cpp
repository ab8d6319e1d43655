// Commands whose subsystem is not part of this build yet. Each reads its arguments exactly as the
// real command will (so the page gets the same argument errors) and then says plainly which part
// of the program is missing. The subsystems replace these bodies when they land.
#include "app/command_errors.h"
#include "app/commands.h"
#include "app/diag_port.h"
#include "app/managed_states.h"
#include "app/startup_fault.h"

namespace app::commands {

namespace {
const std::string kRecovery = "the recovery snapshot file";
}  // namespace

CommandAnswer persist_recovery_snapshot(Call& c) {
    SONVEX_TRY(state, injected<SidecarState>(c, "state"));
    Args a(c.name, c.args);
    SONVEX_TRY(payload, a.string("payload"));
    SONVEX_TRY(gen, a.u64("gen"));
    (void)state, (void)payload, (void)gen;
    return err(not_available(kRecovery));
}

CommandAnswer peek_recovery_file_snapshot(Call& c) {
    SONVEX_TRY(state, injected<SidecarState>(c, "state"));
    (void)state;
    return err(not_available(kRecovery));
}

CommandAnswer discard_recovery_file_snapshot(Call& c) {
    SONVEX_TRY(state, injected<SidecarState>(c, "state"));
    SONVEX_TRY(gen, Args(c.name, c.args).u64("gen"));
    (void)state, (void)gen;
    return err(not_available(kRecovery));
}

CommandAnswer diag_export_bundle(Call& c) {
    SONVEX_TRY(state, injected<SidecarState>(c, "state"));
    Args a(c.name, c.args);
    SONVEX_TRY(dest, a.string("dest"));
    SONVEX_TRY(include_names, a.boolean("includeNames"));
    (void)state, (void)dest, (void)include_names;
    return err(cmd_err(c.app.diag(), "diag_export_bundle", not_available("the diagnostics bundle export")));
}



}  // namespace app::commands
