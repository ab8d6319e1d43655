#include "app/client_id_blocks.h"
#include "app/command_errors.h"
#include "app/commands.h"
#include "app/diag_port.h"
#include "app/dropped_files.h"
#include "app/host_queries.h"
#include "app/launch_context.h"
#include "app/startup_fault.h"
#include "app/system_info.h"
#include "diagnostics/web_intake.h"
#include "wire/wire_names.h"

namespace app::commands {

CommandAnswer greet(Call& c) {
    SONVEX_TRY(name, Args(c.name, c.args).string("name"));
    return ok("Hello, " + name + "!");
}

CommandAnswer get_startup_fault(Call& c) {
    SONVEX_TRY(fault, injected<startup_fault::State>(c, "fault"));
    auto f = fault->get();
    return ok(f ? f->to_json() : Json(nullptr));
}

CommandAnswer drag_files(Call& c) {
    SONVEX_TRY(paths, Args(c.name, c.args).strings("paths"));
    (void)paths;
    // The page falls back to the drag-out of the window for this answer, whatever the list.
    return err("not-windows");
}

// On the blocking pool: a dropped sound may be large.
CommandAnswer read_dropped_file(Call& c) {
    SONVEX_TRY(path, Args(c.name, c.args).string("path"));
    // The page names the file as the drop event did, in the search service's wire text.
    auto bytes = app::read_dropped_file(*dropped_files(c.app), wire_names::from_wire(path));
    if (!bytes) return err(bytes.error());
    return CommandAnswer{RawBytes{std::move(*bytes)}};
}

CommandAnswer get_exe_path(Call&) {
    std::string error;
    std::string path = running_executable_path(&error);
    if (path.empty()) return err(error);
    return ok(path);
}

CommandAnswer missing_source_paths(Call& c) {
    SONVEX_TRY(paths, Args(c.name, c.args).strings("paths"));
    try {
        Json out = Json::array();
        for (auto& p : app::missing_source_paths(paths)) out.push_back(std::move(p));
        return ok(std::move(out));
    } catch (const std::exception& e) {
        return err(cmd_err(c.app.diag(), "missing_source_paths", std::string("file check failed: ") + e.what()));
    }
}

CommandAnswer unmounted_mount_points(Call& c) {
    try {
        Json out = Json::array();
        for (auto& p : app::unmounted_mount_points()) out.push_back(std::move(p));
        return ok(std::move(out));
    } catch (const std::exception& e) {
        return err(cmd_err(c.app.diag(), "unmounted_mount_points", std::string("mount list failed: ") + e.what()));
    }
}

CommandAnswer diag_launch_context(Call& c) {
    const AppConfig& cfg = c.app.context().config;
    LaunchContext lc{c.app.diag().launch_id(), cfg.version, build_variant(cfg.product_name)};
    return ok(lc.to_json());
}

CommandAnswer diag_ingest(Call& c) {
    SONVEX_TRY(records, Args(c.name, c.args).array("records"));
    // The whole batch is decoded before anything is written: one bad record refuses all of it.
    auto batch = diagnostics::web_intake::decode_batch(nlohmann::json(records));
    if (!batch) return err(invalid_args("records", c.name, batch.error()));
    c.app.diag().ingest_web(*batch);
    return ok();
}

CommandAnswer native_audio_output_holders(Call&) {
    // Linux sound servers share the output; there is no exclusive holder to list.
    return ok(Json::array());
}

CommandAnswer native_audio_client_id_base(Call& c) {
    auto base = next_client_id_base(NEXT_CLIENT_ID_BLOCK, c.app.diag());
    if (!base) return err(base.error());
    return ok(*base);
}

}  // namespace app::commands
