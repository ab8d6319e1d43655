/*
 * Converts interleaved little-endian samples into one float vector per channel. encoding_bytes
 * supplies the sample width, from which the frame size and the stride follow. decode_pcm_planar
 * checks that the input is whole frames, allocates the output, then picks a sample reader for the
 * encoding and passes it to deinterleave. Samples are assembled byte by byte, so the input needs
 * no alignment.
 */
#include "native_audio/loading/pcm_decode.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace native_audio {

// The final 0 is for a value outside the enumerators; it makes the frame size 0, which
// decode_pcm_planar refuses.
std::size_t encoding_bytes(SampleEncoding e) {
  switch (e) {
    case SampleEncoding::I16: return 2;
    case SampleEncoding::I24: return 3;
    case SampleEncoding::I32: return 4;
    case SampleEncoding::F32: return 4;
    case SampleEncoding::F64: return 8;
  }
  return 0;
}

std::uint16_t encoding_bits(SampleEncoding e) { return static_cast<std::uint16_t>(encoding_bytes(e) * 8); }

std::string_view encoding_codec_name(SampleEncoding e) {
  switch (e) {
    case SampleEncoding::I16: return "pcm_s16le";
    case SampleEncoding::I24: return "pcm_s24le";
    case SampleEncoding::I32: return "pcm_s32le";
    case SampleEncoding::F32: return "pcm_f32le";
    case SampleEncoding::F64: return "pcm_f64le";
  }
  return "unknown";
}

namespace streamsrc {
namespace {

inline std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8); }
inline std::uint32_t le24(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16);
}
inline std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return std::uint64_t(le32(p)) | (std::uint64_t(le32(p + 4)) << 32);
}

// One tight loop per encoding; the sample reader is inlined into it.
template <typename Read>
void deinterleave(const std::uint8_t* src, std::size_t frames, std::size_t channels, std::size_t width,
                  std::vector<std::vector<float>>& out, Read read) {
  // Expects out to hold a vector of at least frames floats for each channel. For 16-bit stereo the
  // stride is 4, so channel 1 reads at bytes 2, 6, 10 and so on.
  for (std::size_t c = 0; c < channels; ++c) {
    float* dst = out[c].data();
    const std::uint8_t* p = src + c * width;
    const std::size_t stride = channels * width;
    for (std::size_t f = 0; f < frames; ++f, p += stride) dst[f] = read(p);
  }
}

}  // namespace

std::expected<std::vector<std::vector<float>>, std::string> decode_pcm_planar(std::span<const std::uint8_t> bytes,
                                                                              SampleEncoding encoding,
                                                                              std::size_t channels) {
  const std::size_t width = encoding_bytes(encoding);
  const std::size_t frame = width * channels;
  // Has to come before the modulo and the division below, which would otherwise divide by zero.
  if (frame == 0) return std::unexpected(std::string("zero channels"));
  // With 16-bit stereo, 4 bytes a frame, 12 bytes make 3 frames and 10 bytes are refused. Callers
  // trim a partial last frame themselves, as decode_checked does.
  if (bytes.size() % frame != 0) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "byte length %zu is not whole frames (%zu B/frame)", bytes.size(), frame);
    return std::unexpected(std::string(buf));
  }
  const std::size_t frames = bytes.size() / frame;
  std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
  // Empty input is not an error: the result has its channels, each without samples.
  if (frames == 0) return out;
  const std::uint8_t* src = bytes.data();
  switch (encoding) {
    case SampleEncoding::I16:
      // The cast to int16_t restores the sign that le16 drops: 0x8000 becomes -32768 and then
      // -1.0.
      deinterleave(src, frames, channels, width, out, [](const std::uint8_t* p) {
        return static_cast<float>(static_cast<std::int16_t>(le16(p))) * (1.0f / 32768.0f);
      });
      break;
    case SampleEncoding::I24:
      deinterleave(src, frames, channels, width, out, [](const std::uint8_t* p) {
        // Sign-extend from bit 23 by shifting into the top of a 32-bit word.
        const auto v = static_cast<std::int32_t>(le24(p) << 8) >> 8;
        return static_cast<float>(v) * (1.0f / 8388608.0f);
      });
      break;
    case SampleEncoding::I32:
      // Scaled in double, which holds each 32-bit integer exactly, so the only rounding is the
      // final cast to float.
      deinterleave(src, frames, channels, width, out, [](const std::uint8_t* p) {
        return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(le32(p))) * (1.0 / 2147483648.0));
      });
      break;
    case SampleEncoding::F32:
      // The bit pattern is taken as it is, so NaN, infinities and values beyond full scale reach
      // the output.
      deinterleave(src, frames, channels, width, out,
                   [](const std::uint8_t* p) { return std::bit_cast<float>(le32(p)); });
      break;
    case SampleEncoding::F64:
      deinterleave(src, frames, channels, width, out,
                   [](const std::uint8_t* p) { return static_cast<float>(std::bit_cast<double>(le64(p))); });
      break;
  }
  return out;
}

}  // namespace streamsrc
}  // namespace native_audio
