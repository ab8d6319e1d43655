// The 24-bit PCM WAV file a region render produces: the plain 44-byte header (also for more than
// two channels), then the samples frame after frame. Limits are checked before anything is built
// so an impossible region never allocates its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "native_export/export_result.h"

namespace native_export {

inline constexpr std::size_t kWavHeaderBytes = 44;
// The largest data chunk whose RIFF size (data + 36) still fits 32 bits.
inline constexpr std::uint64_t kMaxWavDataBytes = 4294967259ull;
// Block align (channels x 3) must fit 16 bits.
inline constexpr std::uint64_t kMaxWavChannels = 21845;

// Refuses a file the header cannot describe: riff_oversize first, then header_overflow. `frames`
// is a double so counts past 64 bits (a near-zero rate) are judged, not wrapped.
std::expected<void, NativeExportError> check_wav24_limits(double frames, std::size_t channels,
                                                          std::uint32_t rate);

// One sample as its 24-bit value: clamped to [-1, 1], full scale +-8388607, NaN gives 0.
std::int32_t wav24_sample(float x);

// The whole file from planar channels of equal length. Call check_wav24_limits first.
std::vector<std::uint8_t> encode_wav24(const std::vector<std::vector<float>>& channels, std::uint32_t rate);

}  // namespace native_export
