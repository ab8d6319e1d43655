// Command failures that matter to support are also recorded as "ipc.command_error". The page
// always gets the error exactly as the command made it; only the logged copy is scrubbed.
#pragma once

#include <string>
#include <string_view>

#include "app/command_answer.h"

namespace app {

class DiagPort;

struct NativeExportError {
    std::string code;  // the name of a native_export::ExportCode
    std::string message;

    std::string text() const { return code + ": " + message; }
    CodedError as_answer() const { return CodedError{code, message}; }
};

// Records the failure of `command` and hands the text back unchanged.
std::string cmd_err(DiagPort& diag, std::string_view command, std::string error);

// The same for the coded errors of the region export; the record also carries the code.
NativeExportError export_cmd_err(DiagPort& diag, std::string_view command, NativeExportError error);

}  // namespace app
