// Whole FLAC streams from memory through libFLAC, into planar f32, refusing streams whose rate or
// channel count changes between frames. Data that stops early (a file cut short) ends the stream:
// the frames before the cut are kept and the cut is reported.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace native_audio {

struct FlacDecoded {
  std::vector<std::vector<float>> channels;
  std::uint32_t rate = 0;
  std::optional<std::string> cut_short;  // how the data stopped early, when it did
};

struct FlacFailure {
  enum class Kind { NoDecoder, DecodeFailed, RateChanged, ChannelsChanged };
  Kind kind = Kind::DecodeFailed;
  std::string text;              // library text for NoDecoder and DecodeFailed
  std::uint64_t got = 0, want = 0;  // the block's value and the fixed one for the two changes
};

// `expected_rate` is the rate every decoded frame must carry.
std::expected<FlacDecoded, FlacFailure> decode_flac(std::span<const std::uint8_t> bytes, std::uint32_t expected_rate);

}  // namespace native_audio
