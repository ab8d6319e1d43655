/*
 * Turns planar float audio into the bytes of a 24-bit PCM WAV file, with the size checks kept
 * apart from the encoding. encode_wav24 narrows its sizes to the header's 16-bit and 32-bit fields
 * without checking them, so check_wav24_limits has to accept the same frames, channels and rate
 * first.
 */
#include "native_export/wav_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace native_export {
namespace {

void put_u16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string fmt_u64(std::uint64_t v) { return std::to_string(v); }

// Counts beyond 64 bits are printed as the integer part of the double.
std::string fmt_count(double v) {
  // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the cast stays below
  // that.
  if (v < 1.8e19) return fmt_u64(static_cast<std::uint64_t>(v));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

std::expected<void, NativeExportError> check_wav24_limits(double frames, std::size_t channels,
                                                          std::uint32_t rate) {
  const double data_len = frames * static_cast<double>(channels) * 3.0;
  // The negated comparison also refuses NaN; exactly kMaxWavDataBytes still passes.
  if (!(data_len < static_cast<double>(kMaxWavDataBytes) + 1.0)) {
    return std::unexpected(export_error(
        ExportCode::riff_oversize,
        "this region would be a " + fmt_count(data_len) + "-byte WAV data chunk (" + fmt_count(frames) +
            " frames x " + fmt_u64(channels) + " ch at 24-bit), past the " + fmt_u64(kMaxWavDataBytes) +
            "-byte RIFF 32-bit limit; refusing to write a header that cannot describe the file"));
  }
  // Computed in 64 bits so that a product too big for the 32-bit header field shows up instead of
  // wrapping.
  const std::uint64_t byte_rate = static_cast<std::uint64_t>(channels) * 3u * rate;
  if (channels > kMaxWavChannels || byte_rate >= (1ull << 32)) {
    return std::unexpected(export_error(ExportCode::header_overflow,
                                        "WAV header fields overflow at " + fmt_u64(channels) + " channels x " +
                                            fmt_u64(rate) + " Hz; refusing to write"));
  }
  return {};
}

std::int32_t wav24_sample(float x) {
  double v = static_cast<double>(x);
  // NaN would pass through clamp, and converting it to an integer is undefined.
  if (std::isnan(v)) return 0;
  v = std::clamp(v, -1.0, 1.0);
  // Rounds to nearest with ties upward: 0.5 gives 4194304, -0.5 gives -4194303. Full scale is
  // symmetric, 8388607 and -8388607.
  return static_cast<std::int32_t>(std::floor(v * 8388607.0 + 0.5));
}

std::vector<std::uint8_t> encode_wav24(const std::vector<std::vector<float>>& channels, std::uint32_t rate) {
  const std::size_t ch = channels.size();
  // The first channel sets the length, so no other channel may be shorter.
  const std::size_t frames = ch ? channels[0].size() : 0;
  const std::uint64_t data_len = static_cast<std::uint64_t>(frames) * ch * 3u;
  std::vector<std::uint8_t> out(kWavHeaderBytes + data_len);
  std::uint8_t* h = out.data();
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 header bytes minus 8 is 36.
  put_u32(h + 4, static_cast<std::uint32_t>(data_len + 36));
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, static_cast<std::uint32_t>(ch));
  put_u32(h + 24, rate);
  // Bytes per second, then bytes per frame: stereo at 48000 Hz gives 288000 and 6.
  put_u32(h + 28, static_cast<std::uint32_t>(ch * 3u * rate));
  put_u16(h + 32, static_cast<std::uint32_t>(ch * 3u));
  put_u16(h + 34, 24);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, static_cast<std::uint32_t>(data_len));
  std::uint8_t* p = h + kWavHeaderBytes;
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < ch; ++c) {
      // The low three bytes of the two's complement value are stored, lowest first, so -1 becomes
      // FF FF FF.
      const auto s = static_cast<std::uint32_t>(wav24_sample(channels[c][f]));
      p[0] = static_cast<std::uint8_t>(s);
      p[1] = static_cast<std::uint8_t>(s >> 8);
      p[2] = static_cast<std::uint8_t>(s >> 16);
      p += 3;
    }
  }
  return out;
}

}  // namespace native_export
