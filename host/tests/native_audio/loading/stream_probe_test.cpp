/*
 * Checks how a WAV is described from its header bytes and how raw PCM becomes float channels.
 * probe_stream_header gets a window of bytes, the full served length and the declared rate, since
 * the window may hold only the start of the file; it returns the place, size and format of the
 * data or a refusal. walk_riff_chunks is tested on hand-built chunk lists, and decode_pcm_planar
 * on literal sample bytes. Errors are plain text, so changing a message means changing the tables
 * here.
 */
#include <gtest/gtest.h>

#include "native_audio/audio_fixtures.h"
#include "native_audio/loading/pcm_decode.h"
#include "native_audio/loading/stream_probe.h"

namespace native_audio::streamsrc {
namespace {

using loading_test::Bytes;
using loading_test::WavShape;

// With the default shape, 100 frames of 16-bit stereo make 400 data bytes behind a 44-byte header,
// the numbers quoted by the truncated case.
Bytes wav(WavShape s, std::size_t frames = 100) {
  return loading_test::make_wav(s, loading_test::encode_samples(s, loading_test::sine(frames, s.channels, s.rate, 1000, 0.5)));
}

TEST(PcmDecode, EncodingsTable) {
  struct Case {
    SampleEncoding enc;
    Bytes bytes;
    std::size_t channels;
    std::vector<std::vector<float>> want;
  };
  // Samples are little-endian, and integers are divided by 2 to the power of bits - 1: 00 80 is
  // -32768 and gives -1.0, while FF 7F is 32767 and stays just below 1.0. No bytes at all still
  // gives one empty vector per channel.
  const Case cases[] = {
      {SampleEncoding::I16, {0x00, 0x80, 0xFF, 0x7F}, 2, {{-1.0f}, {32767.0f / 32768}}},
      {SampleEncoding::I24, {0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80}, 2, {{8388607.0f / 8388608}, {-1.0f}}},
      {SampleEncoding::I32, {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x40}, 1, {{-1.0f, 0.5f}}},
      {SampleEncoding::F32, {0x00, 0x00, 0xC0, 0x3F}, 1, {{1.5f}}},  // beyond full scale: not clamped
      {SampleEncoding::F64, {0, 0, 0, 0, 0, 0, 0xE0, 0xBF}, 1, {{-0.5f}}},
      {SampleEncoding::I16, {}, 3, {{}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto out = decode_pcm_planar(c.bytes, c.enc, c.channels);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, c.want) << encoding_codec_name(c.enc);
  }
  EXPECT_EQ(decode_pcm_planar(Bytes(4), SampleEncoding::I16, 0).error(), "zero channels");
  // Seven bytes of 24-bit stereo are one 6-byte frame and a leftover byte, which is an error here
  // and is not trimmed.
  EXPECT_EQ(decode_pcm_planar(Bytes(7), SampleEncoding::I24, 2).error(), "byte length 7 is not whole frames (6 B/frame)");
}

TEST(StreamProbe, AcceptsPlainWaveAndDescribesTheDataChunk) {
  const WavShape s{.tag = 1, .bits = 24, .channels = 2, .rate = 44100, .pad_chunk = 13};
  const Bytes b = wav(s, 1000);
  auto spec = probe_stream_header(b, b.size(), 44100);
  ASSERT_TRUE(spec) << spec.error();
  // RIFF(12) + fmt(8+16) + LIST(8+13+1 pad) + data head(8): the odd chunk's pad byte is skipped.
  EXPECT_EQ(spec->data_offset, 12u + 24 + 22 + 8);
  EXPECT_EQ(spec->data_len, 6000u);
  EXPECT_EQ(spec->frames, 1000u);
  EXPECT_EQ(spec->block_align, 6u);
  EXPECT_EQ(spec->channels, 2u);
  EXPECT_EQ(spec->rate, 44100u);
  EXPECT_EQ(spec->encoding, SampleEncoding::I24);
  EXPECT_EQ(spec->layout.kind, SourceLayout::Kind::Absent);

  // The extensible header carries a mask, 0x3F with six bits for six channels, so the layout is
  // Declared where the plain header above gave Absent.
  const WavShape ext{.tag = 3, .bits = 32, .channels = 6, .rate = 48000, .extensible = true, .mask = 0x3F};
  const Bytes e = wav(ext, 10);
  auto es = probe_stream_header(e, e.size(), 48000);
  ASSERT_TRUE(es) << es.error();
  EXPECT_EQ(es->encoding, SampleEncoding::F32);
  EXPECT_EQ(es->layout.kind, SourceLayout::Kind::Declared);
}

TEST(StreamProbe, Refusals) {
  struct Case {
    const char* what;
    Bytes window;
    std::uint64_t served;  // 0: the window's size
    std::uint32_t declared;
    std::string want;      // whole text, or a prefix when ending in "..."
  };
  const Bytes flac = loading_test::make_flac(48000, 1, 16, loading_test::sine(100, 1, 48000, 100, 0.1));
  // Offset 12 holds the first chunk id after the RIFF header. Overwriting it leaves no fmt chunk
  // at all, hence the refusal for having no audio track.
  Bytes before_fmt = wav({});
  // Swap the fmt and data ids so that "data" comes first.
  std::memcpy(before_fmt.data() + 12, "data", 4);
  // The bytes stay complete; the table passes 100 as the served length, and the data's end at 444
  // is checked against that.
  Bytes truncated = wav({}, 100);
  // Three 16-bit channels make 6-byte frames, and 1000 bytes are 166 of those with 4 left over.
  Bytes misaligned = loading_test::make_wav({.channels = 3}, Bytes(1000));
  // The 70000-byte chunk pushes the data chunk past the 65536 bytes kept, so the window ends
  // before the probe can reach it, although the served length is larger.
  Bytes long_meta = wav({.pad_chunk = 70000}, 10);
  long_meta.resize(65536);
  const Case cases[] = {
      {"flac", flac, 0, 48000,
       "codec flac is Monitoring-admitted but has no linear frame-to-byte map; refusing the native stream so the "
       "whole-file fallback serves this file"},
      {"u8", wav({.tag = 1, .bits = 8}), 0, 48000,
       "codec pcm_u8 is not admitted by the Monitoring decode scope; refusing the native stream (streaming never admits "
       "beyond its own fallback)"},
      {"a-law", wav({.tag = 6, .bits = 8, .channels = 1}), 0, 48000, "codec pcm_alaw is not admitted..."},
      {"disputed", wav({.rate = 44100}), 0, 48000,
       "stream declared 48000 Hz but the header bytes read 44100 Hz; refusing a disputed rate"},
      {"zero fmt rate", wav({.zero_fmt_rate = true}), 0, 48000, "header carries no readable sample rate"},
      {"data first", before_fmt, 0, 48000, "no audio track in the header"},
      {"truncated", truncated, 100, 48000,
       "data chunk (44+400) extends past the served length 100; refusing a truncated source"},
      {"not whole frames", misaligned, 0, 48000, "data length 1000 is not whole frames (align 6); refusing"},
      {"empty data", wav({}, 0), 0, 48000, "empty data chunk; refusing"},
      {"bad align", wav({.block_align = 3}), 0, 48000, "block align 3 disagrees with 2 ch x 2 B/sample; refusing"},
      {"mask disagrees", wav({.tag = 1, .bits = 16, .channels = 2, .extensible = true, .mask = 0x7}), 0, 48000,
       "channel count disagrees (fmt 2 vs probe 3); refusing"},
      {"data beyond window", long_meta, 200000, 48000, "header carries no container this build can verify..."},
  };
  for (const auto& c : cases) {
    auto spec = probe_stream_header(c.window, c.served ? c.served : c.window.size(), c.declared);
    ASSERT_FALSE(spec) << c.what;
    // The three dots are a marker, not part of the message, and are cut off before the prefix is
    // compared.
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(spec.error().starts_with(c.want.substr(0, c.want.size() - 3))) << c.what << ": " << spec.error();
    } else {
      EXPECT_EQ(spec.error(), c.want) << c.what;
    }
  }
}

TEST(StreamProbe, ChunkWalkErrors) {
  // The RIFF size stays 0 in the variants built from this, and chunks appended to it are still
  // found, so the walk does not stop at that size.
  Bytes only_riff = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  EXPECT_EQ(walk_riff_chunks(only_riff).error(), "no data chunk inside the fetched header window");
  Bytes data_first = only_riff;
  loading_test::put_id(data_first, "data");
  loading_test::put32(data_first, 4);
  EXPECT_EQ(walk_riff_chunks(data_first).error(), "data chunk appears before fmt chunk");
  Bytes cut_fmt = only_riff;
  loading_test::put_id(cut_fmt, "fmt ");
  // The chunk claims 16 bytes but only 8 follow. A fmt body has to be whole inside the window,
  // unlike a data body.
  loading_test::put32(cut_fmt, 16);
  cut_fmt.resize(cut_fmt.size() + 8);
  EXPECT_EQ(walk_riff_chunks(cut_fmt).error(), "fmt chunk extends past the fetched header window");
  // The first fmt chunk is the data's: a later one is passed over; the data body may run past the window.
  Bytes two_fmt = only_riff;
  loading_test::put_id(two_fmt, "fmt ");
  loading_test::put32(two_fmt, 2);
  loading_test::put16(two_fmt, 1);
  loading_test::put_id(two_fmt, "fmt ");
  loading_test::put32(two_fmt, 3);
  // The length is 3, so the fourth byte is padding. Without skipping it the walk would read the
  // next id one byte early and miss the data chunk.
  two_fmt.insert(two_fmt.end(), {7, 8, 9, 0});
  loading_test::put_id(two_fmt, "data");
  loading_test::put32(two_fmt, 1000000);
  auto w = walk_riff_chunks(two_fmt);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->fmt_body, (Bytes{1, 0}));
  // The data body starts exactly where the window ends, and its declared length is returned as it
  // stands; the walk has no served length to compare it with.
  EXPECT_EQ(w->data_offset, two_fmt.size());
  EXPECT_EQ(w->data_len, 1000000u);
}

}  // namespace
}  // namespace native_audio::streamsrc
