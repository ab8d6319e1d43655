/*
 * Turns a start-up failure into output for several readers: a line on standard error, a
 * diagnostics record, a stored copy and an event for the page. publish() serves a failure that
 * leaves an application running and returns to its caller, while fatal() needs just a diagnostics
 * port and ends the process. The stored copy sits in a State behind its mutex, so one thread can
 * set it while another reads it.
 */
#include "app/startup_fault.h"

#include <cstdio>
#include <cstdlib>

#include "app/application.h"
#include "app/diag_port.h"

namespace app::startup_fault {

std::string_view kind_text(FaultKind kind) {
    switch (kind) {
        case FaultKind::ResourcesMissing: return "resources_missing";
        case FaultKind::SidecarStartFailed: return "sidecar_start_failed";
    }
    return "unknown";
}

Json Fault::to_json() const {
    Json j = Json::object();
    j["kind"] = std::string(kind_text(kind));
    j["detail"] = detail;
    // Empty optional fields are left out, so the page sees a missing key, not an empty string.
    if (!data_folder.empty()) j["data_folder"] = data_folder;
    if (!reason.empty()) j["reason"] = reason;
    return j;
}

void State::set(Fault fault) {
    std::lock_guard lock(mu_);
    fault_ = std::move(fault);
}

std::optional<Fault> State::get() const {
    std::lock_guard lock(mu_);
    return fault_;
}

void publish(Application& app, State& state, FaultKind kind, std::string_view detail, std::string_view data_folder,
             std::string_view reason) {
    std::string scrubbed = app.diag().scrub(detail);
    std::string line = "[startup-fault] kind=" + std::string(kind_text(kind)) + " detail=" + scrubbed + "\n";
    std::fputs(line.c_str(), stderr);
    app.diag().emit(kLevelError, "startup.fault", "launch failure surfaced",
                    {{"detail", scrubbed}, {"kind", std::string(kind_text(kind))}});
    Fault fault{kind, std::move(scrubbed), std::string(data_folder), std::string(reason)};
    // The payload is built before the fault is moved away, and the state is set before the event
    // goes out, so a page that answers the event by asking already finds the fault.
    Json payload = fault.to_json();
    state.set(std::move(fault));
    app.emit("startup:fault", payload);
}

std::string fatal_alert_text(std::string_view detail) {
    return "Sonvex could not start. Open Sonvex again; if it still will not start, reinstall Sonvex from "
           "sonvex.app.\n\n" +
           std::string(detail);
}

void fatal(std::string_view detail, DiagPort& diag, const OsDialog& show_os_dialog) {
    std::string line = "[startup-fault] kind=app_build_failed detail=" + std::string(detail) + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    diag.emit(kLevelError, "startup.fatal", "launch failed before the app existed",
              {{"detail", std::string(detail)}});
    if (show_os_dialog) show_os_dialog(fatal_alert_text(detail));
    // std::exit does not unwind the stack, so local objects of the callers are not destroyed.
    std::exit(kFatalExitCode);
}

}  // namespace app::startup_fault
