#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine_harness.h"
#include "native_audio/engine/resampler.h"

namespace native_audio {
namespace {

PlanarChannels sine(std::size_t n, double hz, double rate, std::size_t channels = 1) {
  PlanarChannels c(channels, std::vector<float>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (auto& ch : c) ch[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / rate));
  return c;
}

TEST(Resampler, UnchangedAndErrorCases) {
  PlanarChannels one = {{1.0f, 2.0f}};
  EXPECT_EQ(*resample_planar(one, 0, 0), one);
  EXPECT_EQ(*resample_planar(one, 44100, 44100), one);
  EXPECT_EQ(resample_planar({}, 0, 48000)->size(), 0u);
  PlanarChannels empty = {{}, {}};
  EXPECT_EQ(*resample_planar(empty, 44100, 48000), empty);
  EXPECT_EQ(resample_planar(empty, 0, 48000).error(), "resample: invalid rate (0 -> 48000 Hz)");
  EXPECT_EQ(resample_planar(one, 44100, 0).error(), "resample: invalid rate (44100 -> 0 Hz)");
}

TEST(Resampler, OutputLengths) {
  struct Case {
    std::size_t n;
    std::uint32_t from, to;
    std::size_t expect;
  };
  for (const Case& c : std::vector<Case>{{1, 44100, 48000, 1}, {1000, 44100, 48000, 1088}, {3, 48000, 8000, 1},
                                         {5000, 48000, 44100, 4594}, {2048, 22050, 96000, 8916}}) {
    EXPECT_EQ(resampled_length(c.n, c.from, c.to), c.expect);
    auto out = resample_planar(PlanarChannels(2, std::vector<float>(c.n, 0.1f)), c.from, c.to);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 2u);
    EXPECT_EQ((*out)[0].size(), c.expect);
    EXPECT_EQ((*out)[1].size(), c.expect);
  }
}

TEST(Resampler, KeepsPitchLevelAndAlignment) {
  struct Case {
    std::uint32_t from, to;
    double hz;
  };
  // 44100 -> 47999 has too many fractional positions for per-position tables: the per-frame path.
  for (const Case& c : std::vector<Case>{{44100, 48000, 1000.0}, {48000, 44100, 3000.0}, {96000, 48000, 440.0},
                                         {44100, 47999, 2500.0}}) {
    const std::size_t n = c.from;  // one second
    auto out = resample_planar(sine(n, c.hz, c.from), c.from, c.to);
    ASSERT_TRUE(out);
    const auto& y = (*out)[0];
    const double rate = c.to;
    // The same sine at the new rate, sample for sample, away from the edges.
    double worst = 0;
    for (std::size_t i = 200; i + 200 < y.size(); ++i)
      worst = std::max(worst, std::fabs(y[i] - 0.5 * std::sin(2 * std::numbers::pi * c.hz * i / rate)));
    EXPECT_LT(worst, 2e-3) << c.from << "->" << c.to;
    EXPECT_NEAR(testing::measure_hz(y, 100, y.size() - 100, rate), c.hz, c.hz * 1e-4);
  }
}

TEST(Resampler, RemovesContentAboveTheNewNyquist) {
  // 20 kHz at 48 kHz cannot exist at 22.05 kHz: it must be filtered, not folded down.
  auto out = resample_planar(sine(48000, 20000.0, 48000), 48000, 22050);
  ASSERT_TRUE(out);
  EXPECT_LT(testing::rms((*out)[0], 500, (*out)[0].size() - 500), 0.01);
}

TEST(Resampler, StreamingFormMatchesWholeBuffer) {
  const auto input = sine(10000, 1234.0, 44100, 2);
  auto whole = resample_planar(input, 44100, 48000);
  ASSERT_TRUE(whole);
  auto rs = SincResampler::create(2, 44100, 48000);
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->delay(), 69u);
  PlanarChannels out(2);
  // Uneven chunk sizes give the same stream.
  std::size_t at = 0;
  for (std::size_t step : {1u, 700u, 1024u, 3u, 5000u, 3272u}) {
    const float* p[2] = {input[0].data() + at, input[1].data() + at};
    rs->process(p, step, out);
    at += step;
  }
  ASSERT_EQ(at, 10000u);
  const std::size_t k = resampled_length(10000, 44100, 48000);
  rs->flush(rs->delay() + k, out);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t i = 0; i < k; ++i) ASSERT_NEAR(out[c][i + rs->delay()], (*whole)[c][i], 1e-6) << c << ":" << i;
}

// The whole-buffer form reads the input in place and pads only its ends; the streaming form keeps
// its own history. Both must give the same samples, including inputs shorter than the taps.
TEST(Resampler, WholeBufferMatchesStreamingBitForBit) {
  struct Rates {
    std::uint32_t from, to;
  };
  for (const Rates r : std::vector<Rates>{{44100, 48000}, {48000, 44100}, {44100, 47999}, {22050, 96000}, {96000, 8000}})
    for (std::size_t n : {1u, 5u, 127u, 128u, 129u, 300u, 5000u}) {
      PlanarChannels input = sine(n, 997.0, r.from, 2);
      for (std::size_t i = 0; i < n; ++i) input[1][i] *= -0.5f;
      auto whole = resample_planar(input, r.from, r.to);
      ASSERT_TRUE(whole);
      auto rs = SincResampler::create(2, r.from, r.to);
      ASSERT_TRUE(rs);
      PlanarChannels out(2);
      const float* p[2] = {input[0].data(), input[1].data()};
      rs->process(p, n, out);
      const std::size_t k = resampled_length(n, r.from, r.to);
      rs->flush(rs->delay() + k, out);
      for (std::size_t c = 0; c < 2; ++c) {
        ASSERT_EQ((*whole)[c].size(), k);
        for (std::size_t i = 0; i < k; ++i)
          ASSERT_EQ((*whole)[c][i], out[c][i + rs->delay()]) << r.from << "->" << r.to << " n=" << n << " " << c << ":" << i;
      }
    }
}

// Channels are convolved in pairs for one load of each coefficient; a channel's samples must not
// depend on which channel shares its pair, or whether it has one.
TEST(Resampler, ChannelsConvertAsTheyWouldAlone) {
  for (std::size_t channels : {3u, 6u}) {
    PlanarChannels input(channels);
    for (std::size_t c = 0; c < channels; ++c) input[c] = sine(3000, 300.0 * static_cast<double>(c + 1), 44100)[0];
    auto together = resample_planar(input, 44100, 48000);
    ASSERT_TRUE(together);
    for (std::size_t c = 0; c < channels; ++c) {
      auto alone = resample_planar(PlanarChannels{input[c]}, 44100, 48000);
      ASSERT_TRUE(alone);
      EXPECT_EQ((*together)[c], (*alone)[0]) << channels << " channels, channel " << c;
    }
  }
}

// Every channel is read as long as the first: a shorter one as if it ended in silence, a longer one
// only as far as the first.
TEST(Resampler, ChannelsOfOtherLengthsAreReadAsLongAsTheFirst) {
  const auto x = sine(1000, 500.0, 44100)[0];
  const auto y = sine(600, 800.0, 44100)[0];
  const auto z = sine(1400, 1100.0, 44100)[0];
  auto out = resample_planar(PlanarChannels{x, y, z}, 44100, 48000);
  ASSERT_TRUE(out);
  auto padded = y;
  padded.resize(1000, 0.0f);
  auto cut = z;
  cut.resize(1000);
  EXPECT_EQ((*out)[1], (*resample_planar(PlanarChannels{padded}, 44100, 48000))[0]);
  EXPECT_EQ((*out)[2], (*resample_planar(PlanarChannels{cut}, 44100, 48000))[0]);
}

// Filters are kept for the first few rate pairs only; the ones built after that convert as well.
TEST(Resampler, ManyRatePairsKeepUnityGain) {
  for (std::uint32_t to = 30000; to < 30000 + 24 * 1000; to += 1000) {
    auto out = resample_planar(PlanarChannels{std::vector<float>(4000, 0.25f)}, 44100, to);
    ASSERT_TRUE(out);
    const auto& y = (*out)[0];
    ASSERT_EQ(y.size(), resampled_length(4000, 44100, to));
    EXPECT_NEAR(y[y.size() / 2], 0.25f, 1e-3) << to;
  }
}

}  // namespace
}  // namespace native_audio
