// The region render command's work: fetch the served file, prove its rate, decode it, render the
// region offline and store it in the regions cache. Runs on a blocking-pool thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "native_audio/loading/http_byte_source.h"
#include "native_export/export_result.h"
#include "native_export/region_render.h"

namespace sidecar {
struct SidecarState;
}

namespace native_export {

struct RegionExportArgs {
  std::int64_t file_id = 0;
  double start_ms = 0;
  double end_ms = 0;
  double rate = 1.0;
  bool preserve_pitch = false;
  double pitch_semitones = 0;
  std::string name;
  std::string key;
};

inline constexpr std::chrono::seconds kFetchDeadline{300};

// Decode (with the region render's admission rules), then render to 24-bit WAV bytes.
std::expected<std::vector<std::uint8_t>, NativeExportError> render_region_wav_bytes(
    std::span<const std::uint8_t> served, std::uint32_t declared_rate, bool preserve_pitch, double start_ms,
    double end_ms, double rate, double pitch_semitones, StretchKitMaker make_kit = native_audio::make_stretch_kit);

// What the command builds its work with; tests hand in their own.
struct RegionExportParts {
  std::chrono::steady_clock::duration fetch_deadline = kFetchDeadline;
  native_audio::HttpClientMaker make_client = sidecar::sidecar_http_client;
  StretchKitMaker make_kit = native_audio::make_stretch_kit;
  // Called inside the catch that turns an exception escaping the render into a refusal, so the
  // host still records the failure as the crash it is. None: the refusal alone.
  std::function<void()> record_caught;
};

// The whole command: the written file's full path, or the refusal.
std::expected<std::string, NativeExportError> render_region_wav_native(sidecar::SidecarState& state,
                                                                       const RegionExportArgs& args,
                                                                       const RegionExportParts& parts = {});

// How an optional header shows in messages: None, or Some("text").
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace native_export
