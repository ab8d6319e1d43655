/*
 * Pins the exact bytes that encode_wav24 makes from planar float samples, and the sizes at which
 * check_wav24_limits refuses a file. The byte tests read header fields through two little-endian
 * helpers and find the samples from offset 44 on. The limits test passes frame counts as plain
 * numbers, so files near 4 GiB are judged without allocating them.
 */
#include "native_export/wav_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace native_export {
namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // The top byte is cast before its shift, since a value of 0x80 or more moved up by 24 bits does
  // not fit a signed int.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

TEST(WavWriter, MonoHeaderFields) {
  auto wav = encode_wav24({{0.0f, 0.5f}}, 48000);
  ASSERT_EQ(wav.size(), 44u + 6u);
  EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
  // The RIFF size leaves out its own first 8 bytes: 50 - 8 = 42.
  EXPECT_EQ(u32(wav, 4), 6u + 36u);
  EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32(wav, 16), 16u);
  EXPECT_EQ(u16(wav, 20), 1u);
  EXPECT_EQ(u16(wav, 22), 1u);
  EXPECT_EQ(u32(wav, 24), 48000u);
  // Byte rate: 48000 frames x 1 channel x 3 bytes.
  EXPECT_EQ(u32(wav, 28), 144000u);
  EXPECT_EQ(u16(wav, 32), 3u);
  EXPECT_EQ(u16(wav, 34), 24u);
  EXPECT_EQ(std::memcmp(wav.data() + 36, "data", 4), 0);
  EXPECT_EQ(u32(wav, 40), 6u);
}

TEST(WavWriter, SixChannelsKeepThePlainHeaderAndInterleave) {
  std::vector<std::vector<float>> ch(6, std::vector<float>(2, 0.0f));
  for (std::size_t c = 0; c < 6; ++c) ch[c][1] = 1.0f;  // frame 1 at full scale everywhere
  ch[3][0] = -1.0f;
  auto wav = encode_wav24(ch, 44100);
  ASSERT_EQ(wav.size(), 44u + 2u * 6u * 3u);
  EXPECT_EQ(u16(wav, 22), 6u);
  EXPECT_EQ(u32(wav, 28), 6u * 3u * 44100u);
  EXPECT_EQ(u16(wav, 32), 18u);
  // Frame 0, channel 3 is the only non-zero sample of the first frame.
  const std::uint8_t* f0 = wav.data() + 44;
  // Channel 3 starts at byte 3 x 3 = 9 of the frame; -8388607 is 0x800001, stored low byte first.
  EXPECT_EQ(f0[9], 0x01);
  EXPECT_EQ(f0[10], 0x00);
  EXPECT_EQ(f0[11], 0x80);
  EXPECT_EQ(f0[0] | f0[1] | f0[2], 0);
}

struct SampleCase {
  float in;
  std::uint8_t b0, b1, b2;
};

// Both signs scale by 8388607, and halves round upwards, so 0.5 and -0.5 do not give mirrored
// magnitudes.
TEST(WavWriter, SampleBytes) {
  const SampleCase cases[] = {
      {1.0f, 0xFF, 0xFF, 0x7F},       // +8388607
      {-1.0f, 0x01, 0x00, 0x80},      // -8388607, not -8388608
      {2.5f, 0xFF, 0xFF, 0x7F},       // clamped
      {-7.0f, 0x01, 0x00, 0x80},      // clamped
      {0.0f, 0x00, 0x00, 0x00},
      {std::nanf(""), 0x00, 0x00, 0x00},
      {0.5f, 0x00, 0x00, 0x40},       // floor(4194303.5 + 0.5) = 4194304
      {-0.5f, 0x01, 0x00, 0xC0},      // floor(-4194303.5 + 0.5) = -4194303
      {1.0f / 8388607.0f, 0x01, 0x00, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto wav = encode_wav24({{c.in}}, 48000);
    ASSERT_EQ(wav.size(), 47u);
    EXPECT_EQ(wav[44], c.b0);
    EXPECT_EQ(wav[45], c.b1);
    EXPECT_EQ(wav[46], c.b2);
  }
}

TEST(WavWriter, Limits) {
  // 4294967259 / 3 = 1431655753 mono frames is the largest data chunk.
  EXPECT_TRUE(check_wav24_limits(1431655753.0, 1, 48000).has_value());
  // The limit is 2^32 - 1 less the 36 header bytes that the RIFF size also counts; one more frame
  // passes it by 3 bytes.
  auto over = check_wav24_limits(1431655754.0, 1, 48000);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, ExportCode::riff_oversize);
  EXPECT_EQ(over.error().message,
            "this region would be a 4294967262-byte WAV data chunk (1431655754 frames x 1 ch at 24-bit), past the "
            "4294967259-byte RIFF 32-bit limit; refusing to write a header that cannot describe the file");

  // The 16-bit block align decides here: 21846 x 3 = 65538 does not fit, while 21845 x 3 = 65535
  // just does.
  auto wide = check_wav24_limits(1.0, 21846, 8000);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().code, ExportCode::header_overflow);
  EXPECT_EQ(wide.error().message, "WAV header fields overflow at 21846 channels x 8000 Hz; refusing to write");
  EXPECT_TRUE(check_wav24_limits(1.0, 21845, 8000).has_value());

  // Byte rate 2^32 or more: 64 channels x 3 bytes x 22369622 Hz > 2^32.
  auto fast = check_wav24_limits(1.0, 64, 22369622);
  ASSERT_FALSE(fast.has_value());
  EXPECT_EQ(fast.error().code, ExportCode::header_overflow);
  // The size test comes first.
  EXPECT_EQ(check_wav24_limits(2e9, 30000, 48000).error().code, ExportCode::riff_oversize);
}

}  // namespace
}  // namespace native_export
