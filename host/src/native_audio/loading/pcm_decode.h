// Plain little-endian PCM and float sample data of a RIFF/WAVE file turned into planar f32: the one
// conversion shared by whole-file admission, the streamed fill and the waveform sweep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace native_audio {

enum class SampleEncoding : std::uint8_t { I16 = 0, I24 = 1, I32 = 2, F32 = 3, F64 = 4 };

std::size_t encoding_bytes(SampleEncoding e);
std::uint16_t encoding_bits(SampleEncoding e);
// The codec name used in refusal texts ("pcm_s16le", ...).
std::string_view encoding_codec_name(SampleEncoding e);

namespace streamsrc {

// Any whole number of interleaved frames becomes one vector per channel. Integer full scale maps to
// [-1, 1); nothing is clamped.
std::expected<std::vector<std::vector<float>>, std::string> decode_pcm_planar(std::span<const std::uint8_t> bytes,
                                                                              SampleEncoding encoding,
                                                                              std::size_t channels);

}  // namespace streamsrc
}  // namespace native_audio
