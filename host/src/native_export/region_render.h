// Offline render of a region of decoded audio, as the preview played it: the same rate, the same
// pitch rule and the same stretch kit with the same seed and block size as the live voice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "native_audio/engine/stretch_kit.h"
#include "native_export/export_result.h"

namespace native_export {

// Planar 32-bit float audio: one sequence per channel, all of one length.
struct PlanarAudio {
  std::vector<std::vector<float>> channels;
  std::uint32_t rate = 0;

  std::size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
};

struct RegionRequest {
  double start_ms = 0;
  double end_ms = 0;
  double rate = 1.0;             // playback speed ratio of the preview
  bool preserve_pitch = false;   // keep the pitch when the rate changes
  double pitch_semitones = 0.0;  // used only when the pitch is preserved
};

// The request as playback cleans its parameters: a rate that is not finite and above 0 becomes
// 1.0, a non-finite pitch becomes 0, and a NaN bound becomes 0.
RegionRequest clean_request(RegionRequest r);

// Frames [start, end) of the source; end <= start means one silent frame.
struct RegionSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t frames() const { return end > start ? end - start : 1; }
};
RegionSpan region_span(std::size_t total_frames, double rate_hz, double start_ms, double end_ms);

// True when the region is copied sample for sample (no stretch kit involved).
bool takes_direct_path(const RegionRequest& r);

// Output frames the render will have (a double: a tiny rate can ask for more than 64 bits).
double output_frames(const RegionRequest& r, std::size_t region_frames);

// Makes the stretch kit (channels, rate, seed): our own, unless a benchmark sets the reference
// kit beside it.
using StretchKitMaker = std::unique_ptr<native_audio::StretchKit> (*)(std::size_t, std::uint32_t, std::uint32_t);

// The rendered region with its edge fades, or the refusal. `r` must be cleaned.
std::expected<std::vector<std::vector<float>>, NativeExportError> render_region_planar(
    const PlanarAudio& audio, std::uint32_t declared_rate, const RegionRequest& r,
    StretchKitMaker make_kit = native_audio::make_stretch_kit);

// The region as the bytes of a 24-bit WAV file at the declared rate.
std::expected<std::vector<std::uint8_t>, NativeExportError> render_decoded_region_wav(
    const PlanarAudio& audio, std::uint32_t declared_rate, RegionRequest r,
    StretchKitMaker make_kit = native_audio::make_stretch_kit);

// Fades of 5 ms (at most half the region) at both edges; the first and last samples become 0.
void apply_edge_fades(std::vector<std::vector<float>>& channels, std::uint32_t rate);

}  // namespace native_export
