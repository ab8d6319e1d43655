// Command failures that matter to support are also recorded as "ipc.command_error". The page
// always gets the error exactly as the command made it; only the logged copy is scrubbed.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "app/command_answer.h"

namespace app {

class DiagPort;

// The region export's failure codes, in their fixed order.
inline constexpr std::array<std::string_view, 32> kExportCodes = {
    "unsupported", "sidecar_port_unknown", "http_client_failed", "stream_fetch_failed",
    "file_unavailable", "stream_status_error", "stream_body_failed", "stream_fetch_timeout",
    "declared_rate_unavailable", "render_task_failed", "write_invalid_name", "write_missing_key",
    "write_dir_create_failed", "write_claim_create_failed", "write_names_exhausted",
    "write_fresh_write_failed", "write_rewrite_failed", "probe_unreadable", "no_audio_track",
    "timeline_unproven", "monitoring_unadmitted", "rate_unreadable", "rate_disputed", "no_decoder",
    "packet_read_failed", "decode_failed", "rate_changed_midstream", "channels_changed_midstream",
    "empty_decode", "rendered_rate_mismatch", "riff_oversize", "header_overflow"};

struct NativeExportError {
    std::string code;  // one of kExportCodes
    std::string message;

    std::string text() const { return code + ": " + message; }
    CodedError as_answer() const { return CodedError{code, message}; }
};

// Records the failure of `command` and hands the text back unchanged.
std::string cmd_err(DiagPort& diag, std::string_view command, std::string error);

// The same for the coded errors of the region export; the record also carries the code.
NativeExportError export_cmd_err(DiagPort& diag, std::string_view command, NativeExportError error);

}  // namespace app
