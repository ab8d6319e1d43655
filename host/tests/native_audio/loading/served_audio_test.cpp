/*
 * Exercises the step that turns served audio bytes into samples, along with the error codes and
 * the rate parser around it. Fixtures build small WAV and FLAC files in memory from a sine, so
 * decoded samples can be compared with what went in. verify_and_decode_scoped takes the bytes, the
 * rate the stream declared and a monitoring flag, and gives either planar channels with an
 * optional damage note or an error with a code. The tests cover both outcomes, and the line
 * between a file cut short, which still decodes, and one damaged inside, which is refused.
 */
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "native_audio/audio_fixtures.h"
#include "native_audio/loading/export_errors.h"
#include "native_audio/loading/served_audio.h"

namespace native_export {
namespace {

using loading_test::Bytes;
using loading_test::WavShape;

TEST(ExportErrors, EveryCodeRoundTripsByNameInTableOrder) {
  std::set<std::string_view> seen;
  // Casting the index to a code relies on the codes running from 0 without gaps. A duplicate name
  // fails the insert, and a name table out of step with the enum fails the round trip.
  for (std::size_t i = 0; i < kExportCodeCount; ++i) {
    const auto code = static_cast<ExportCode>(i);
    const auto name = export_code_name(code);
    EXPECT_TRUE(seen.insert(name).second) << name;
    EXPECT_EQ(export_code_from_name(name), code);
  }
  EXPECT_EQ(export_code_name(ExportCode::unsupported), "unsupported");
  EXPECT_EQ(export_code_name(ExportCode::probe_unreadable), "probe_unreadable");
  // Pins the number as well as the name, so a code inserted ahead of this one shows up here.
  EXPECT_EQ(static_cast<int>(ExportCode::monitoring_unadmitted), 20);
  EXPECT_EQ(export_code_name(ExportCode::header_overflow), "header_overflow");
  EXPECT_FALSE(export_code_from_name("nope"));
}

TEST(ExportErrors, JsonAndTextForms) {
  const NativeExportError e{ExportCode::riff_oversize, "x"};
  EXPECT_EQ(e.to_json().dump(), R"({"code":"riff_oversize","message":"x"})");
  EXPECT_EQ(e.text(), "riff_oversize: x");
}

TEST(DeclaredRate, Table) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<std::uint32_t> want;
  };
  // Zero is refused on the value as written, not on the rounded one: 0.4 rounds to 0 and is kept,
  // while a literal 0 gives nothing. 44099.5 rounds up to 44100, and 4294967295 is the largest
  // value that fits, so one more gives nothing instead of wrapping.
  const Case cases[] = {
      {" 48000 ", 48000},   {"48000.0", 48000}, {"4.8e4", 48000},   {"44099.5", 44100},
      {"+44100", 44100},    {"0.4", 0},         {"0", std::nullopt}, {"-44100", std::nullopt},
      {"inf", std::nullopt}, {"NaN", std::nullopt}, {"word", std::nullopt}, {"4294967296", std::nullopt},
      {"4294967295", 4294967295u}, {"0x10", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt},
      {"48000 Hz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_declared_rate(c.text), c.want) << (c.text ? *c.text : "<absent>");
}

Bytes wav(WavShape s, std::size_t frames = 480) {
  return loading_test::make_wav(s, loading_test::encode_samples(s, loading_test::sine(frames, s.channels, s.rate, 1000, 0.5)));
}

TEST(Admission, AdmittedShapesDecodeToTheSamples) {
  struct Case {
    const char* what;
    WavShape shape;
    float tolerance;
  };
  // The 16 and 24 bit tolerances are one step of the sample format, 1/32768 and 1/8388608, since
  // storing the sine at that depth can lose up to that much.
  const Case cases[] = {
      {"pcm16", {.tag = 1, .bits = 16}, 1.0f / 32768},
      {"pcm24", {.tag = 1, .bits = 24}, 1.0f / 8388608},
      {"pcm32", {.tag = 1, .bits = 32}, 1e-7f},
      {"float32", {.tag = 3, .bits = 32}, 0.0f},
      {"float64", {.tag = 3, .bits = 64}, 1e-7f},
      {"extensible pcm24 5.1",
       {.tag = 1, .bits = 24, .channels = 6, .rate = 44100, .extensible = true, .mask = 0x3F},
       1.0f / 8388608},
      {"extensible float", {.tag = 3, .bits = 32, .channels = 2, .extensible = true, .mask = 0x3}, 0.0f},
  };
  for (const auto& c : cases) {
    const auto ref = loading_test::sine(480, c.shape.channels, c.shape.rate, 1000, 0.5);
    auto out = verify_and_decode_scoped(wav(c.shape), c.shape.rate, true);
    ASSERT_TRUE(out) << c.what << ": " << out.error().text();
    EXPECT_EQ(out->rate, c.shape.rate);
    ASSERT_EQ(out->channels.size(), c.shape.channels) << c.what;
    for (std::size_t ch = 0; ch < c.shape.channels; ++ch) {
      ASSERT_EQ(out->channels[ch].size(), 480u) << c.what;
      // The reference is interleaved and the output planar, so frame f of channel ch sits at f *
      // channels + ch; in the 5.1 case, frame 37 of channel 2 is ref[224].
      for (std::size_t f = 0; f < 480; f += 37)
        EXPECT_NEAR(out->channels[ch][f], ref[f * c.shape.channels + ch], c.tolerance + 1e-7) << c.what;
    }
  }
}

TEST(Admission, RefusalsCarryTheirCodes) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::uint32_t declared;
    bool monitoring;
    ExportCode code;
    std::string message_part;
  };
  Bytes empty_data = loading_test::make_wav({}, {});
  // The size field of 4 covers just the WAVE id, so this is a RIFF header with no chunks after it.
  Bytes bare = {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'};
  // An ID3 tag with a length of zero, ten bytes in all, then the 0xFF 0xFB start of an MPEG frame.
  Bytes mpeg = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0, 0xFF, 0xFB, 0x90, 0x00};
  Bytes aiff = {'F', 'O', 'R', 'M', 0, 0, 0, 4, 'A', 'I', 'F', 'F'};
  // The same 8-bit file gets a different code by scope: monitoring_unadmitted with the flag set,
  // timeline_unproven without it. An unreadable rate in the file wins over a mismatch, so a
  // declared 0 against a fmt rate of 0 is not taken as agreement.
  const Case cases[] = {
      {"u8 monitoring", wav({.tag = 1, .bits = 8}), 48000, true, ExportCode::monitoring_unadmitted,
       "(riff_wave=true, codec=pcm_u8)"},
      {"u8 region", wav({.tag = 1, .bits = 8}), 48000, false, ExportCode::timeline_unproven,
       "(riff_wave=true, codec=pcm_u8)"},
      {"a-law", wav({.tag = 6, .bits = 8, .channels = 1}), 48000, true, ExportCode::monitoring_unadmitted,
       "codec=pcm_alaw"},
      {"mpeg", mpeg, 48000, true, ExportCode::monitoring_unadmitted, "(riff_wave=false, codec=mp3)"},
      {"aiff", aiff, 48000, false, ExportCode::timeline_unproven, "riff_wave=false"},
      {"disputed", wav({.rate = 44100}), 48000, true, ExportCode::rate_disputed,
       "the stream declared 48000 Hz but the served bytes are 44100 Hz"},
      {"fmt rate 0", wav({.zero_fmt_rate = true}), 48000, true, ExportCode::rate_unreadable,
       "no readable sample rate to verify the declared 48000 Hz"},
      // A header below 0.5 Hz parses to 0, which the stream's own rate then disputes.
      {"declared rate 0", wav({}), 0, true, ExportCode::rate_disputed,
       "the stream declared 0 Hz but the served bytes are 48000 Hz; refusing to export at a disputed rate"},
      {"declared rate 0, fmt rate 0", wav({.zero_fmt_rate = true}), 0, false, ExportCode::rate_unreadable,
       "no readable sample rate to verify the declared 0 Hz"},
      {"empty data", empty_data, 48000, true, ExportCode::empty_decode, "decoded to no audio"},
      {"bare riff", bare, 48000, true, ExportCode::no_audio_track, "no audio track"},
      {"noise", Bytes(64, 0x11), 48000, true, ExportCode::probe_unreadable, "carry no container"},
  };
  for (const auto& c : cases) {
    auto out = verify_and_decode_scoped(c.bytes, c.declared, c.monitoring);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().code, c.code) << c.what << ": " << out.error().text();
    EXPECT_NE(out.error().message.find(c.message_part), std::string::npos) << c.what << ": " << out.error().message;
  }
}

TEST(Admission, TruncatedDataKeepsTheWholeFramesBeforeTheEnd) {
  WavShape s{.tag = 1, .bits = 16, .channels = 2};
  Bytes b = wav(s, 100);
  // A frame is 4 bytes, so 397 of the 400 data bytes remain: 99 whole frames take 396 and the last
  // byte is dropped.
  b.resize(b.size() - 3);  // the data chunk now claims a frame and a half more than is there
  auto out = verify_and_decode_scoped(b, 48000, true);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->channels[0].size(), 99u);
  // The shortfall is reported beside the samples, not as an error. The uncut file must leave the
  // note unset, so a caller can tell the two apart.
  EXPECT_EQ(out->damage, "the WAV data stops after 99 of the 100 sample frames its data chunk declares");
  EXPECT_FALSE(verify_and_decode_scoped(wav(s, 100), 48000, true)->damage);
}

// A FLAC file cut short (a copy that stopped, a download cut off) plays what it holds, as a WAV
// does: the data ending inside a frame ends the stream, the frames before it keep their samples,
// and the cut is reported. Damage with audio after it stays fatal.
TEST(Admission, AFlacCutShortDecodesTheFramesBeforeTheCut) {
  const auto ref = loading_test::sine(44100, 2, 44100, 440, 0.25);
  const Bytes flac = loading_test::make_flac(44100, 2, 16, ref);
  auto whole = verify_and_decode_scoped(flac, 44100, true);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_FALSE(whole->damage);
  for (const double kept : {0.9, 0.5, 0.2}) {
    SCOPED_TRACE(kept);
    const Bytes cut(flac.begin(), flac.begin() + static_cast<std::ptrdiff_t>(flac.size() * kept));
    for (const bool monitoring : {true, false}) {
      auto out = verify_and_decode_scoped(cut, 44100, monitoring);
      ASSERT_TRUE(out) << out.error().text();
      const std::size_t frames = out->channels[0].size();
      EXPECT_GT(frames, 0u);
      EXPECT_LT(frames, 44100u);
      EXPECT_EQ(out->channels[1].size(), frames);
      // Compared for equality with the decode of the whole file, not within a tolerance of the
      // sine: frames before the cut must not be altered by it.
      for (std::size_t f = 0; f < frames; f += 97) EXPECT_EQ(out->channels[1][f], whole->channels[1][f]);
      ASSERT_TRUE(out->damage);
      // The count in the note must equal the frames returned, while 44100 comes from the header,
      // which survives these cuts. The text after the bracket is left unchecked.
      EXPECT_TRUE(out->damage->starts_with("the FLAC data stops after " + std::to_string(frames) +
                                           " of the 44100 sample frames its header declares, inside a frame ("))
          << *out->damage;
    }
  }
  // Cut inside the first frame: nothing decodes.
  std::size_t first_frame = 42;  // past "fLaC" and STREAMINFO
  while (first_frame + 1 < flac.size() && !(flac[first_frame] == 0xFF && flac[first_frame + 1] == 0xF8)) ++first_frame;
  // Ten bytes from the sync keep the stream header and the start of one frame but no complete
  // frame, so the cut becomes an error instead of a note.
  const Bytes header_only(flac.begin(), flac.begin() + static_cast<std::ptrdiff_t>(first_frame + 10));
  auto nothing = verify_and_decode_scoped(header_only, 44100, true);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, ExportCode::empty_decode) << nothing.error().text();
}

TEST(Admission, FlacDecodesAndIsProvenAgainstTheDeclaredRate) {
  const auto ref = loading_test::sine(5000, 2, 44100, 440, 0.25);
  const Bytes flac = loading_test::make_flac(44100, 2, 16, ref);
  auto out = verify_and_decode_scoped(flac, 44100, true);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_EQ(out->channels.size(), 2u);
  ASSERT_EQ(out->channels[1].size(), 5000u);
  for (std::size_t f = 0; f < 5000; f += 101) EXPECT_NEAR(out->channels[1][f], ref[f * 2 + 1], 1.0 / 32768 + 1e-7);

  // The bytes are unchanged and only the declared rate differs, so the refusal comes from
  // comparing it with the rate the FLAC itself carries.
  auto disputed = verify_and_decode_scoped(flac, 48000, false);
  ASSERT_FALSE(disputed);
  EXPECT_EQ(disputed.error().code, ExportCode::rate_disputed);

  // A damaged frame is fatal, never skipped.
  Bytes broken = flac;
  // XOR with a nonzero value changes each of the 64 bytes and keeps the length. Audio follows the
  // damaged stretch, so this can't pass as a file that was cut short.
  for (std::size_t i = broken.size() / 2; i < broken.size() / 2 + 64; ++i) broken[i] ^= 0x5A;
  auto bad = verify_and_decode_scoped(broken, 44100, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ExportCode::decode_failed) << bad.error().text();
}

}  // namespace
}  // namespace native_export
