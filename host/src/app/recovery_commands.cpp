// The session-recovery commands: the page's side of recovery_snapshot.h.
#include "app/commands.h"
#include "app/diag_port.h"
#include "app/managed_states.h"
#include "app/recovery_snapshot.h"

namespace app::commands {

// A refused or failed write still answers through ok, carrying false, so the page has to look at
// the value to learn whether its snapshot was stored.
CommandAnswer persist_recovery_snapshot(Call& c) {
    SONVEX_TRY(state, injected<SidecarState>(c, "state"));
    Args a(c.name, c.args);
    SONVEX_TRY(payload, a.string("payload"));
    SONVEX_TRY(gen, a.u64("gen"));
    return ok(recovery::persist(*state, c.app.diag(), payload, gen));
}

CommandAnswer peek_recovery_file_snapshot(Call& c) {
    SONVEX_TRY(state, injected<SidecarState>(c, "state"));
    // Null stands alike for no file, an unreadable file and invalid UTF-8; the last two show only
    // in the diagnostics.
    auto text = recovery::peek(state->data_dir, c.app.diag());
    return ok(text ? Json(std::move(*text)) : Json(nullptr));
}

CommandAnswer discard_recovery_file_snapshot(Call& c) {
    SONVEX_TRY(state, injected<SidecarState>(c, "state"));
    SONVEX_TRY(gen, Args(c.name, c.args).u64("gen"));
    return ok(recovery::discard(*state, c.app.diag(), gen));
}

}  // namespace app::commands
