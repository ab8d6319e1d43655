#include "native_export/region_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>

#include "native_export/wav_readback.h"
#include "native_export/wav_writer.h"

namespace native_export {
namespace {

constexpr std::uint32_t kRate = 48000;

PlanarAudio sine(double hz, double seconds, std::size_t channels = 2, double amp = 0.5, double silent_s = 0.0) {
  PlanarAudio a;
  a.rate = kRate;
  const auto n = static_cast<std::size_t>(seconds * kRate);
  const auto quiet = static_cast<std::size_t>(silent_s * kRate);
  a.channels.assign(channels, std::vector<float>(n, 0.0f));
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = quiet; i < n; ++i)
      a.channels[c][i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i - quiet) / kRate));
  return a;
}

class RenderDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("sonvex_region_render_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  export_test::WavReport render_and_read(const PlanarAudio& a, RegionRequest r) {
    auto bytes = render_decoded_region_wav(a, a.rate, r);
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().text());
    if (!bytes) return {};
    const auto path = dir_ / "region.wav";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                                static_cast<std::streamsize>(bytes->size()));
    auto rep = export_test::read_back(path);
    EXPECT_EQ(rep.error, "");
    return rep;
  }

  std::filesystem::path dir_;
};

struct PathCase {
  const char* label;
  double rate;
  bool preserve;
  double semitones;
  double expect_frames_factor;  // output frames = ceil(region / rate)
  double expect_pitch_factor;
};

// One second of a 440 Hz tone rendered along each path: the file read back must have the
// source's rate and channels, 24-bit samples, the length the rate asks for and the pitch the
// pitch rule gives, with silent edges and no clicks.
TEST_F(RenderDir, LengthAndPitchFollowTheRateAndThePitchRule) {
  const PathCase cases[] = {
      {"direct, pitch shift ignored without preserve", 1.0, false, 5.0, 1.0, 1.0},
      {"preserved +5 semitones, same length", 1.0, true, 5.0, 1.0, std::exp2(5.0 / 12.0)},
      {"rate 2 without preserve: an octave up, half as long", 2.0, false, 0.0, 0.5, 2.0},
      {"rate 0.5 preserved: twice as long, same pitch", 0.5, true, 0.0, 2.0, 1.0},
      {"rate 1.25 preserved: shorter, same pitch", 1.25, true, 0.0, 0.8, 1.0},
  };
  const auto src = sine(440.0, 3.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Region 0.5 s .. 1.5 s: 48000 frames.
    auto rep = render_and_read(src, {500.0, 1500.0, c.rate, c.preserve, c.semitones});
    EXPECT_EQ(rep.channels, 2);
    EXPECT_EQ(rep.rate, 48000);
    EXPECT_EQ(rep.sample_width, 3);
    EXPECT_EQ(rep.comptype, "NONE");
    EXPECT_EQ(rep.frames, static_cast<long>(std::ceil(48000 / c.rate)));
    EXPECT_NEAR(rep.zc_hz, 440.0 * c.expect_pitch_factor, 440.0 * c.expect_pitch_factor * 0.01);
    EXPECT_NEAR(rep.peak, 0.5, 0.1);
    ASSERT_FALSE(rep.first.empty());
    EXPECT_EQ(rep.first.front(), 0);
    EXPECT_EQ(rep.last.back(), 0);
    // A 0.5 amplitude tone of at most 880 Hz moves < 0.06 per sample; a click would jump further.
    EXPECT_LT(rep.max_step, 0.1);
  }
}

// The stretched output starts at the region start: the kit's latencies and the pre-roll are
// compensated, so a tone that begins 0.5 s into the region begins 0.5 / rate s into the file.
TEST_F(RenderDir, StretchedOutputIsAlignedWithTheRegion) {
  const auto src = sine(440.0, 3.0, 1, 0.5, 1.0);  // silent for 1 s, then the tone
  for (double rate : {0.8, 1.25}) {
    SCOPED_TRACE(rate);
    auto rep = render_and_read(src, {500.0, 2500.0, rate, true, 0.0});
    EXPECT_NEAR(rep.onset_s, 0.5 / rate, 0.015);
  }
}

TEST_F(RenderDir, DirectPathCopiesTheRegionSampleForSample) {
  PlanarAudio a;
  a.rate = kRate;
  a.channels = {std::vector<float>(48000), std::vector<float>(48000)};
  for (std::size_t i = 0; i < 48000; ++i) {
    a.channels[0][i] = static_cast<float>(i % 100) / 200.0f;
    a.channels[1][i] = -a.channels[0][i];
  }
  auto out = render_region_planar(a, kRate, clean_request({100.0, 200.0, 1.0, false, 7.0}));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ((*out)[0].size(), 4800u);
  const std::size_t fade = 240;  // 5 ms
  for (std::size_t i = fade; i < 4800 - fade; ++i) {
    ASSERT_EQ((*out)[0][i], a.channels[0][4800 + i]) << i;
    ASSERT_EQ((*out)[1][i], a.channels[1][4800 + i]) << i;
  }
  // Inside the fades each sample is scaled by k / f.
  EXPECT_FLOAT_EQ((*out)[0][120], static_cast<float>(a.channels[0][4920] * 0.5));
  EXPECT_FLOAT_EQ((*out)[0][4799 - 120], static_cast<float>(a.channels[0][4800 + 4799 - 120] * 0.5));
}

struct SpanCase {
  const char* label;
  double start_ms, end_ms;
  std::size_t expect_frames;
};

TEST(RegionRender, RegionBoundsAndDegenerateRegions) {
  PlanarAudio a;
  a.rate = kRate;
  a.channels = {std::vector<float>(48000, 0.25f)};
  const SpanCase cases[] = {
      {"empty region: one silent frame", 1000.0, 1000.0, 1},
      {"reversed region: one silent frame", 800.0, 200.0, 1},
      {"end past the file: up to the last frame", 500.0, 5000.0, 24000},
      {"negative start clamps to 0", -100.0, 10.0, 480},
      {"NaN start reads as 0", std::nan(""), 10.0, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = render_region_planar(a, kRate, clean_request({c.start_ms, c.end_ms, 1.0, false, 0.0}));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)[0].size(), c.expect_frames);
    if (c.expect_frames == 1) { EXPECT_EQ((*out)[0][0], 0.0f); }
  }
}

TEST(RegionRender, ThreeFrameRegionFadesOnlyItsEdges) {
  PlanarAudio a;
  a.rate = kRate;
  a.channels = {std::vector<float>(10, 0.5f)};
  // 3 frames at 48 kHz are 0.0625 ms; start 0, end 0.0625 ms.
  auto out = render_region_planar(a, kRate, clean_request({0.0, 3000.0 / 48000.0, 1.0, false, 0.0}));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ((*out)[0], (std::vector<float>{0.0f, 0.5f, 0.0f}));
}

// Playback treats a rate at or below 0 (or not finite) as 1.0; so does the render.
TEST(RegionRender, RateAtOrBelowZeroRendersAsRateOne) {
  const auto src = sine(440.0, 1.0, 1);
  auto ref = render_region_planar(src, kRate, clean_request({100.0, 600.0, 1.0, false, 0.0}));
  ASSERT_TRUE(ref.has_value());
  for (double rate : {0.0, -2.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(rate);
    auto got = render_region_planar(src, kRate, clean_request({100.0, 600.0, rate, false, 0.0}));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *ref);
  }
}

// A tiny rate asks for a file past the RIFF limit: refused before any output buffer exists (the
// output would be terabytes).
TEST(RegionRender, OversizedOutputIsRefusedBeforeRendering) {
  const auto src = sine(440.0, 1.0, 2);
  auto out = render_region_planar(src, kRate, clean_request({0.0, 1000.0, 1e-7, true, 0.0}));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, ExportCode::riff_oversize);
  EXPECT_NE(out.error().message.find("past the 4294967259-byte RIFF 32-bit limit"), std::string::npos);
}

TEST(RegionRender, DecodedRateMustBeTheDeclaredRate) {
  const auto src = sine(440.0, 0.1, 1);
  auto out = render_region_planar(src, 44100, clean_request({0.0, 50.0, 1.0, false, 0.0}));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().code, ExportCode::rendered_rate_mismatch);
  EXPECT_EQ(out.error().message,
            "export rendered at 48000 Hz but the source's verified rate is 44100 Hz; refusing to write");
}

TEST(RegionRender, StretchedRenderIsDeterministic) {
  const auto src = sine(300.0, 1.0, 2);
  const RegionRequest r = clean_request({0.0, 800.0, 1.3, true, -3.0});
  auto a = render_region_planar(src, kRate, r);
  auto b = render_region_planar(src, kRate, r);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

}  // namespace
}  // namespace native_export
