// diag_export_bundle: the shell fills in what the diagnostics module cannot know itself (the
// package version and edition, the system, the search service's port and token) and hands the
// export its way to ask the service for its health.
#include "app/application.h"
#include "app/command_errors.h"
#include "app/commands.h"
#include "app/launch_context.h"
#include "app/managed_states.h"
#include "app/system_info.h"
#include "diagnostics/bundle_export.h"
#include "sidecar/health_snapshot.h"
#include "sidecar/token.h"
#include "wire/wire_names.h"

namespace app::commands {

CommandAnswer diag_export_bundle(Call& c) {
    SONVEX_TRY(state, injected<SidecarState>(c, "state"));
    Args a(c.name, c.args);
    SONVEX_TRY(dest, a.string("dest"));
    SONVEX_TRY(include_names, a.boolean("includeNames"));

    const AppConfig& cfg = c.app.context().config;
    diagnostics::bundle::ExportParams params;
    params.dest = wire_names::from_wire(dest);  // as the save dialog answered it
    params.app_version = cfg.version;
    params.build_variant = build_variant(cfg.product_name);
    params.data_dir = state->data_dir;
    params.port = state->port.load();
    params.include_names = include_names;
    params.platform = {kOsName, os_version(), machine_arch()};
    params.health = [](std::uint16_t port) {
        return sidecar::health::snapshot(port, sidecar::sidecar_token::TOKEN());
    };
    auto exported = diagnostics::bundle::export_bundle(params);
    if (!exported) return err(cmd_err(c.app.diag(), "diag_export_bundle", exported.error()));
    return ok(dest);
}

}  // namespace app::commands
