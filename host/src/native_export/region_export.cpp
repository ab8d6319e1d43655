/*
 * Turns one region of a served file into a stored WAV: it fetches the bytes through the sidecar's
 * port, reads the sample rate declared with them, decodes and renders, then hands the result to
 * the regions cache. A refusal at one step ends the command, so the cache is reached only with a
 * complete render. The declared rate travels alongside the bytes, and the render compares it with
 * the rate the decode reports.
 */
#include "native_export/region_export.h"

#include <exception>

#include "native_audio/loading/served_audio.h"
#include "native_export/regions_cache.h"
#include "native_export/served_fetch.h"
#include "sidecar/state.h"

namespace native_export {

std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (char c : *text) {
    // Escaping keeps a quote inside the text apart from the closing one: the text 4"8 shows as
    // Some("4\"8").
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\t') {
      out += "\\t";
      continue;
    }
    out += c;
  }
  out += "\")";
  return out;
}

std::expected<std::vector<std::uint8_t>, NativeExportError> render_region_wav_bytes(
    std::span<const std::uint8_t> served, std::uint32_t declared_rate, bool preserve_pitch, double start_ms,
    double end_ms, double rate, double pitch_semitones, StretchKitMaker make_kit) {
  // The rate goes to the decoder here and again to the render below, next to the decoded rate, so
  // a disagreement between the two still ends in a refusal.
  auto decoded = verify_and_decode_scoped(served, declared_rate, /*monitoring=*/false);
  if (!decoded) return std::unexpected(decoded.error());
  PlanarAudio audio{std::move(decoded->channels), decoded->rate};
  return render_decoded_region_wav(audio, declared_rate, {start_ms, end_ms, rate, preserve_pitch, pitch_semitones},
                                   make_kit);
}

std::expected<std::string, NativeExportError> render_region_wav_native(sidecar::SidecarState& state,
                                                                       const RegionExportArgs& a,
                                                                       const RegionExportParts& parts) {
  const auto limit = parts.fetch_deadline;
  const std::uint16_t port = state.port.load();
  // Port 0 means the port is not known yet, so no URL may be built from it.
  if (port == 0) return std::unexpected(export_error(ExportCode::sidecar_port_unknown, "sidecar port not known yet"));

  const std::string url = served_file_url(port, a.file_id);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const auto now = std::chrono::steady_clock::now();
  // Adding a huge limit to now would overflow the clock, so such a limit leaves the deadline empty
  // and the fetch gets none.
  if (limit <= std::chrono::steady_clock::time_point::max() - now) deadline = now + limit;
  auto served = fetch_served_bytes(url, a.file_id, deadline, parts.make_client);
  if (!served) return std::unexpected(served.error());

  const auto declared = parse_declared_rate(served->declared_rate
                                                ? std::optional<std::string_view>(*served->declared_rate)
                                                : std::nullopt);
  if (!declared) {
    return std::unexpected(export_error(ExportCode::declared_rate_unavailable,
                                        "source sample rate unavailable for file " + std::to_string(a.file_id) +
                                            " (header: " + debug_optional(served->declared_rate) +
                                            "); refusing to export at a guessed rate"));
  }

  // The fetched text becomes the decoder's input; the render keeps nothing after it answers.
  const std::string body = std::move(served->body);
  std::expected<std::vector<std::uint8_t>, NativeExportError> wav;
  try {
    // The render reads body through a span, so body must stay alive and unchanged until this call
    // returns.
    wav = render_region_wav_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), *declared, a.preserve_pitch,
        a.start_ms, a.end_ms, a.rate, a.pitch_semitones, parts.make_kit);
  } catch (const std::exception& e) {
    // Out of memory on a huge file, for one: the render ended without a result.
    if (parts.record_caught) parts.record_caught();
    return std::unexpected(export_error(ExportCode::render_task_failed, std::string("render task failed: ") + e.what()));
  } catch (...) {
    if (parts.record_caught) parts.record_caught();
    return std::unexpected(export_error(ExportCode::render_task_failed, "render task failed: unknown failure"));
  }
  if (!wav) return std::unexpected(wav.error());
  // The store runs outside the try, so an exception thrown here reaches the caller and is not
  // reported as render_task_failed.
  return write_region_bytes(state.data_dir, a.name, a.key, *wav);
}

}  // namespace native_export
