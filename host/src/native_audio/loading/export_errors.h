// The refusals of the region render and of the admission of served audio: one code from a fixed
// table plus a message for people. The front end picks its wording by the code's name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace native_export {

// The order is the code's number and must not change: stored records and the front end use it.
enum class ExportCode : std::uint8_t {
  unsupported = 0,
  sidecar_port_unknown,
  http_client_failed,
  stream_fetch_failed,
  file_unavailable,
  stream_status_error,
  stream_body_failed,
  stream_fetch_timeout,
  declared_rate_unavailable,
  render_task_failed,
  write_invalid_name,
  write_missing_key,
  write_dir_create_failed,
  write_claim_create_failed,
  write_names_exhausted,
  write_fresh_write_failed,
  write_rewrite_failed,
  probe_unreadable,
  no_audio_track,
  timeline_unproven,
  monitoring_unadmitted,
  rate_unreadable,
  rate_disputed,
  no_decoder,
  packet_read_failed,
  decode_failed,
  rate_changed_midstream,
  channels_changed_midstream,
  empty_decode,
  rendered_rate_mismatch,
  riff_oversize,
  header_overflow,
};

inline constexpr std::size_t kExportCodeCount = 32;

std::string_view export_code_name(ExportCode code);
std::optional<ExportCode> export_code_from_name(std::string_view name);

struct NativeExportError {
  ExportCode code = ExportCode::unsupported;
  std::string message;

  // "<code name>: <message>".
  std::string text() const;
  // {"code": name, "message": text}, keys in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const NativeExportError&) const = default;
};

}  // namespace native_export
