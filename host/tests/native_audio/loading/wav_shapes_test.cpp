// Shapes real files have, read alike by every reader of the host's player and export: the
// stream probe, the whole-file decode, the layout of a whole-file load and what the chunk keeper
// keeps of a served file. A second fmt chunk is no format of the data (the first one is), an
// odd-sized chunk whose writer left out its pad byte hides no chunk after it, and a FLAC behind
// an ID3v2 tag is the FLAC it holds.
#include <gtest/gtest.h>

#include <cstring>

#include "native_audio/audio_fixtures.h"
#include "native_audio/loading/load_work.h"
#include "native_audio/loading/media_probe.h"
#include "native_audio/loading/served_audio.h"
#include "native_audio/loading/stream_probe.h"
#include "native_audio/loading/wav_chunk_keeper.h"

namespace native_audio {
namespace {

using loading_test::Bytes;

Bytes chunk(const char* id, const Bytes& body, bool pad = true) {
  Bytes b;
  loading_test::put_id(b, id);
  loading_test::put32(b, static_cast<std::uint32_t>(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  if (pad && (body.size() & 1)) b.push_back(0);
  return b;
}

Bytes pcm_fmt(std::uint16_t channels, std::uint32_t rate) {
  Bytes b;
  loading_test::put16(b, 1);
  loading_test::put16(b, channels);
  loading_test::put32(b, rate);
  loading_test::put32(b, rate * channels * 2);
  loading_test::put16(b, static_cast<std::uint16_t>(channels * 2));
  loading_test::put16(b, 16);
  return b;
}

Bytes riff(std::initializer_list<Bytes> chunks) {
  Bytes body;
  for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes b;
  loading_test::put_id(b, "RIFF");
  loading_test::put32(b, static_cast<std::uint32_t>(4 + body.size()));
  loading_test::put_id(b, "WAVE");
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes kept_by_keeper(const Bytes& file, std::size_t piece) {
  WavChunkKeeper keeper;
  Bytes kept;
  const KeptBytes keep = [&](std::span<const std::uint8_t> b) { kept.insert(kept.end(), b.begin(), b.end()); };
  for (std::size_t at = 0; at < file.size() && !keeper.done(); at += piece)
    keeper.feed(std::span(file).subspan(at, std::min(piece, file.size() - at)), keep);
  keeper.finish(keep);
  return kept;
}

// A mono PCM fmt of the extensible kind: 40 bytes, whose size's low byte is a printable '('.
Bytes extensible_fmt(std::uint32_t rate) {
  Bytes b;
  loading_test::put16(b, 0xFFFE);
  loading_test::put16(b, 1);
  loading_test::put32(b, rate);
  loading_test::put32(b, rate * 2);
  loading_test::put16(b, 2);
  loading_test::put16(b, 16);
  loading_test::put16(b, 22);  // bytes that follow
  loading_test::put16(b, 16);  // valid bits
  loading_test::put32(b, 4);   // front centre
  const std::uint8_t pcm_guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  b.insert(b.end(), std::begin(pcm_guid), std::end(pcm_guid));
  return b;
}

TEST(WavShapes, ASecondFmtChunkOrAMissingPadByteReadAlikeInEveryReader) {
  constexpr std::uint32_t kRate = 22050;
  constexpr std::size_t kFrames = 6615;  // 0.30 s of mono
  const loading_test::WavShape mono{.tag = 1, .bits = 16, .channels = 1, .rate = kRate};
  const Bytes samples = loading_test::encode_samples(mono, loading_test::sine(kFrames, 1, kRate, 440, 0.5));
  const Bytes fmt = chunk("fmt ", pcm_fmt(1, kRate)), data = chunk("data", samples);
  // 13,120 bytes: its size's low byte is a printable '@', so both places after a missing pad byte
  // hold what can be a chunk id.
  const Bytes data_13120 = chunk("data", loading_test::encode_samples(mono, loading_test::sine(6560, 1, kRate, 330, 0.5)));
  const Bytes ext_fmt = chunk("fmt ", extensible_fmt(kRate));
  const Bytes odd = {'x', 'y', 'z'};
  const Bytes plain = riff({fmt, data});
  struct Case {
    const char* what;
    Bytes file;
    Bytes like;  // the file as a writer that pads writes it, read as the same sound
  };
  const Case cases[] = {
      {"a mono fmt, then a stereo 44.1 kHz one, then mono data", riff({fmt, chunk("fmt ", pcm_fmt(2, 44100)), data}),
       plain},
      {"an odd chunk without its pad byte before the fmt", riff({chunk("abcd", odd, false), fmt, data}), plain},
      {"an odd chunk without its pad byte before the data", riff({fmt, chunk("abcd", odd, false), data}), plain},
      {"an odd chunk with its pad byte", riff({chunk("abcd", odd), fmt, chunk("LIST", odd), data}), plain},
      {"an odd fmt chunk without its pad byte", riff({chunk("fmt ", [&] {
                                                         Bytes b = pcm_fmt(1, kRate);
                                                         b.resize(19, 0);
                                                         return b;
                                                       }(), false), data}),
       plain},
      {"an odd chunk without its pad byte before an extensible fmt",
       riff({chunk("abcd", odd, false), ext_fmt, data}), riff({ext_fmt, data})},
      {"an odd chunk without its pad byte before a data chunk of 13,120 bytes",
       riff({fmt, chunk("abcd", odd, false), data_13120}), riff({fmt, data_13120})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto want = native_export::verify_and_decode_scoped(c.like, kRate, true);
    ASSERT_TRUE(want) << want.error().text();
    ASSERT_EQ(want->channels.size(), 1u);
    const std::size_t frames = want->channels[0].size();

    const auto spec = streamsrc::probe_stream_header(c.file, c.file.size(), kRate);
    EXPECT_TRUE(spec) << "streamed: " << spec.error();
    if (spec) {
      EXPECT_EQ(spec->channels, 1u);
      EXPECT_EQ(spec->rate, kRate);
      EXPECT_EQ(spec->frames, frames);
      EXPECT_EQ(spec->data_offset, c.file.size() - 2 * frames);
    }

    const auto whole = native_export::verify_and_decode_scoped(c.file, kRate, true);
    EXPECT_TRUE(whole) << "whole: " << whole.error().text();
    if (whole) {
      EXPECT_EQ(whole->channels, want->channels);
    }
    EXPECT_EQ(whole_file_layout(c.file, 1, false), whole_file_layout(c.like, 1, false));

    for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096)}) {
      SCOPED_TRACE("kept in pieces of " + std::to_string(piece));
      const auto served = native_export::verify_and_decode_scoped(kept_by_keeper(c.file, piece), kRate, true);
      EXPECT_TRUE(served) << "kept: " << served.error().text();
      if (served) {
        EXPECT_EQ(served->channels, want->channels);
      }
    }
  }
}

// A FLAC behind ID3v2 tags (a 1 KiB one; two, the second with a footer) decodes and lays out as
// the FLAC alone; an MP3 behind one stays an MP3.
TEST(WavShapes, AFlacBehindAnId3TagIsTheFlacItHolds) {
  const Bytes flac = loading_test::make_flac(44100, 2, 16, loading_test::sine(4410, 2, 44100, 440, 0.5));
  auto id3 = [](std::size_t body, bool footer) {
    Bytes b = {'I', 'D', '3', 4, 0, static_cast<std::uint8_t>(footer ? 0x10 : 0)};
    for (int shift : {21, 14, 7, 0}) b.push_back(static_cast<std::uint8_t>((body >> shift) & 0x7F));
    b.resize(10 + body + (footer ? 10 : 0), 0);
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto want = native_export::verify_and_decode_scoped(flac, 44100, true);
  ASSERT_TRUE(want) << want.error().text();
  ASSERT_EQ(want->channels.size(), 2u);
  for (const Bytes& file : {cat({id3(1014, false), flac}), cat({id3(100, false), id3(300, true), flac})}) {
    SCOPED_TRACE(std::to_string(file.size() - flac.size()) + " bytes of tags");
    const auto whole = native_export::verify_and_decode_scoped(file, 44100, true);
    EXPECT_TRUE(whole) << whole.error().text();
    if (whole) {
      EXPECT_EQ(whole->channels, want->channels);
    }
    EXPECT_EQ(whole_file_layout(file, 2, false), whole_file_layout(flac, 2, false));
  }
  const Bytes mp3 = cat({id3(100, false), Bytes{0xFF, 0xFB, 0x90, 0x64}, Bytes(400, 0)});
  const auto probed = probe_container(mp3);
  ASSERT_TRUE(probed && probed->track);
  EXPECT_EQ(probed->track->codec, "mp3");
}

}  // namespace
}  // namespace native_audio
