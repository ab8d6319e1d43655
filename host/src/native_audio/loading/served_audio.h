// Admission of the bytes the search service serves: only shapes whose timeline is sample-exact and
// whose rate can be proven against the declared one (plain little-endian PCM/float RIFF/WAVE and
// FLAC) are decoded; everything else is refused with a code. Shared by the whole-file load
// (monitoring) and the region render.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native_audio/loading/export_errors.h"

namespace native_export {

struct DecodedAudio {
  std::vector<std::vector<float>> channels;  // stream order, all of one length
  std::uint32_t rate = 0;                    // always the declared rate
  // A damaged file whose data stops early: what was lost. The frames before the end decode and
  // keep their places on the timeline; the rest is gone.
  std::optional<std::string> damage;
};

// The `x-sonvex-sample-rate` header: a decimal number, rounded half away from zero. None for absent,
// unparseable, non-finite, zero, negative or too large values. A positive value below 0.5 gives 0,
// which the admission then refuses.
std::optional<std::uint32_t> parse_declared_rate(std::optional<std::string_view> text);

// `monitoring` only changes the code and wording of a shape refusal (load vs region render).
std::expected<DecodedAudio, NativeExportError> verify_and_decode_scoped(std::span<const std::uint8_t> bytes,
                                                                        std::uint32_t declared_rate, bool monitoring);

}  // namespace native_export
