/*
 * Records a failed command as one event on the DiagPort and gives the error back, so a command
 * body can log and answer in a single expression.
 */
#include "app/command_errors.h"

#include "app/diag_port.h"

namespace app {

namespace {
// The recorder keeps a view of this text, so it has to outlive every event.
constexpr const char* kCommandFailed = "a command failed";
}

std::string cmd_err(DiagPort& diag, std::string_view command, std::string error) {
    diag.emit(kLevelError, "ipc.command_error", kCommandFailed,
              {{"command", std::string(command)}, {"error_msg", diag.scrub(error)}});
    return error;
}

NativeExportError export_cmd_err(DiagPort& diag, std::string_view command, NativeExportError error) {
    diag.emit(kLevelError, "ipc.command_error", kCommandFailed,
              {{"command", std::string(command)},
               {"error_code", error.code},
               {"error_msg", diag.scrub(error.message)}});
    return error;
}

}  // namespace app
