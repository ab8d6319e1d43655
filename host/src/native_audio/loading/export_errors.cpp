/*
 * Turns refusal codes into their names and back, and renders an error as text or JSON. Both
 * directions use one table indexed by the code's number.
 */
#include "native_audio/loading/export_errors.h"

#include <array>

#include <nlohmann/json.hpp>

namespace native_export {
namespace {

// Must follow the order of ExportCode: file_unavailable is 4, so its name stands at index 4. A new
// code needs its name at the same place and a higher kExportCodeCount.
constexpr std::array<std::string_view, kExportCodeCount> kNames = {
    "unsupported",
    "sidecar_port_unknown",
    "http_client_failed",
    "stream_fetch_failed",
    "file_unavailable",
    "stream_status_error",
    "stream_body_failed",
    "stream_fetch_timeout",
    "declared_rate_unavailable",
    "render_task_failed",
    "write_invalid_name",
    "write_missing_key",
    "write_dir_create_failed",
    "write_claim_create_failed",
    "write_names_exhausted",
    "write_fresh_write_failed",
    "write_rewrite_failed",
    "probe_unreadable",
    "no_audio_track",
    "timeline_unproven",
    "monitoring_unadmitted",
    "rate_unreadable",
    "rate_disputed",
    "no_decoder",
    "packet_read_failed",
    "decode_failed",
    "rate_changed_midstream",
    "channels_changed_midstream",
    "empty_decode",
    "rendered_rate_mismatch",
    "riff_oversize",
    "header_overflow",
};

}  // namespace

// A number outside the table, such as 32, reads as "unsupported" instead of indexing past the end.
std::string_view export_code_name(ExportCode code) {
  const auto i = static_cast<std::size_t>(code);
  return i < kNames.size() ? kNames[i] : std::string_view("unsupported");
}

// The match is exact, case included; an unknown name gives none, not `unsupported`.
std::optional<ExportCode> export_code_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return static_cast<ExportCode>(i);
  return std::nullopt;
}

std::string NativeExportError::text() const {
  std::string out(export_code_name(code));
  out += ": ";
  out += message;
  return out;
}

nlohmann::ordered_json NativeExportError::to_json() const {
  nlohmann::ordered_json j;
  j["code"] = std::string(export_code_name(code));
  j["message"] = message;
  return j;
}

}  // namespace native_export
