// The stretch kit on its own: geometry and latencies, output that starts right after a seek and
// where the latencies say, work spread over the calls of an interval, the seed, pitch, the
// tonality limit, formants and the onset detector.
#include "native_audio/engine/spectral_stretch.h"

#include <gtest/gtest.h>

#include <cmath>

#include "native_audio/engine/stretch_signals.h"

namespace native_audio::testing {
namespace {

constexpr std::uint32_t kRate = 48000;

TEST(SpectralStretchKit, GeometryAndLatenciesFollowTheRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t block, interval, in_lat, out_lat;
  };
  for (const Case& c : {Case{48000, 5760, 1440, 2880 + 720, 2880}, Case{44100, 5292, 1323, 2646 + 661, 2646},
                        Case{96000, 11520, 2880, 5760 + 1440, 5760}}) {
    SpectralStretchKit kit(2, c.rate, kStretchSeed);
    EXPECT_EQ(kit.geometry().block, c.block) << c.rate;
    EXPECT_EQ(kit.geometry().interval, c.interval) << c.rate;
    EXPECT_EQ(kit.input_latency(), c.in_lat) << c.rate;
    EXPECT_EQ(kit.output_latency(), c.out_lat) << c.rate;
    EXPECT_GE(kit.seek_frames(2.0), c.in_lat + 2 * c.out_lat) << c.rate;
  }
}

Planar tone_and_noise(std::size_t channels, std::size_t frames) {
  Planar src;
  for (std::size_t c = 0; c < channels; ++c) {
    auto v = periodic_pink(frames, kRate, 10.0, 20.0, 20000.0, 0.1, 11 + static_cast<std::uint32_t>(c));
    const auto t = tone(frames, kRate, 440.0 * static_cast<double>(c + 1), 0.3);
    for (std::size_t i = 0; i < frames; ++i) v[i] += t[i];
    src.push_back(std::move(v));
  }
  return src;
}

// At rate 1 without transposition the kit gives back its input, delayed by exactly the latencies
// it reports, from the first frame after the seek on.
TEST(SpectralStretchKit, AtRateOneTheInputComesBackAfterTheLatencies) {
  for (std::size_t channels : {1u, 2u}) {
    const Planar src = tone_and_noise(channels, kRate * 2);
    SpectralStretchKit kit(channels, kRate, kStretchSeed);
    const std::int64_t start = 24000;
    const Planar out = drive_kit(kit, src, 1.0, start, kRate / 2);
    for (std::size_t c = 0; c < channels; ++c) {
      double worst = 0;
      for (std::size_t i = 0; i < out[c].size(); ++i)
        worst = std::max(worst, static_cast<double>(std::fabs(out[c][i] - src[c][static_cast<std::size_t>(start) + i])));
      EXPECT_LT(worst, 2e-4) << channels << " channels, channel " << c;
    }
  }
}

// After a seek the first output frame is the one the latencies name, at every speed: a tone that
// begins at source second 0.5 is heard 0.5 / rate after the frame the seek started at, within the
// time an onset may move to keep its frames in step. And there is no silence to wait through.
TEST(SpectralStretchKit, SeekStartsAtOnceWhereTheLatenciesSay) {
  std::vector<float> burst(kRate * 3, 0.0f);
  const auto t = tone(kRate * 2, kRate, 1000.0, 0.5);
  std::copy(t.begin(), t.end(), burst.begin() + kRate);
  const Planar src{burst};
  for (double rate : {0.5, 0.75, 1.0, 1.25, 2.0}) {
    SpectralStretchKit kit(1, kRate, kStretchSeed);
    const std::int64_t start = kRate / 2;
    const Planar out = drive_kit(kit, src, rate, start, static_cast<std::size_t>(kRate * 1.5 / rate));
    std::size_t onset = 0;
    while (onset < out[0].size() && std::fabs(out[0][onset]) < 0.05f) ++onset;
    const double expect = (kRate - start) / rate;
    const double slack = 0.003 * kRate;
    EXPECT_NEAR(static_cast<double>(onset), expect, slack) << "rate " << rate;
    // Seeking into the sounding tone: full level from the first block.
    SpectralStretchKit again(1, kRate, kStretchSeed);
    const Planar mid = drive_kit(again, src, rate, kRate + kRate / 2, 4096);
    EXPECT_NEAR(rms_of(mid[0], 0, 128), 0.5 / std::sqrt(2.0), 0.02) << "rate " << rate;
  }
}

// No call pays for a whole frame: a frame's steps are spread over the calls of its interval in
// proportion to the output each call asks for.
TEST(SpectralStretchKit, WorkIsSpreadOverTheCallsOfAnInterval) {
  for (std::size_t channels : {1u, 2u, 6u}) {
    for (std::size_t call : {64u, 128u, 480u}) {
      SpectralStretchKit kit(channels, kRate, kStretchSeed);
      const Planar src = tone_and_noise(channels, kRate);
      Planar buf(channels, std::vector<float>(4096, 0.0f)), out(channels, std::vector<float>(call));
      std::vector<const float*> in(channels);
      std::vector<float*> op(channels);
      for (std::size_t c = 0; c < channels; ++c) {
        in[c] = src[c].data();
        op[c] = out[c].data();
      }
      kit.seek(in.data(), kit.seek_frames(1.25), 1.25);
      const double per_frame = static_cast<double>(kit.steps_per_frame());
      const auto bound = static_cast<std::uint64_t>(std::ceil(per_frame * static_cast<double>(call) / 1440.0)) + 1;
      std::uint64_t worst = 0, total = 0;
      const std::uint64_t before_all = kit.steps_done();
      const std::size_t calls = kRate / call;
      for (std::size_t i = 0; i < calls; ++i) {
        for (std::size_t c = 0; c < channels; ++c) in[c] = src[c].data() + (i * call) % (kRate / 2);
        const std::uint64_t before = kit.steps_done();
        kit.process(in.data(), call * 5 / 4, op.data(), call);
        worst = std::max(worst, kit.steps_done() - before);
      }
      total = kit.steps_done() - before_all;
      EXPECT_LE(worst, bound) << channels << " channels, calls of " << call;
      // Every interval of output did one frame's work.
      EXPECT_NEAR(static_cast<double>(total), per_frame * static_cast<double>(calls * call) / 1440.0, per_frame)
          << channels << " channels, calls of " << call;
    }
  }
}

// The random part (phase jitter of slowed-down noise) follows the seed: the same seed repeats the
// output bit for bit, after a reset too; another seed differs.
TEST(SpectralStretchKit, TheSeedDecidesTheOutput) {
  const Planar src{periodic_pink(kRate * 2, kRate, 10.0, 20.0, 20000.0, 0.2, 5)};
  auto render = [&](SpectralStretchKit& kit) { return drive_kit(kit, src, 0.5, kRate / 4, kRate / 2)[0]; };
  SpectralStretchKit a(1, kRate, kStretchSeed), b(1, kRate, kStretchSeed), other(1, kRate, 7);
  const auto first = render(a);
  EXPECT_EQ(render(b), first);
  a.reset();
  a.reseed(kStretchSeed);
  EXPECT_EQ(render(a), first);
  EXPECT_NE(render(other), first);
}

struct PitchCase {
  double rate, semitones;
};

TEST(SpectralStretchKit, TransposedTonesAreInTuneAndAtLevel) {
  const Planar src{tone(kRate * 4, kRate, 1000.0, 0.5)};
  for (const PitchCase& p : {PitchCase{1.0, -12}, PitchCase{1.0, -7}, PitchCase{1.0, 7}, PitchCase{1.0, 12},
                             PitchCase{0.75, 3}, PitchCase{1.6, -5}}) {
    SpectralStretchKit kit(1, kRate, kStretchSeed);
    kit.set_transpose(p.semitones, 8000.0 / kRate);
    const Planar out = drive_kit(kit, src, p.rate, kRate / 2, kRate);
    const double want = 1000.0 * std::exp2(p.semitones / 12.0);
    EXPECT_LT(std::fabs(cents(zero_cross_hz(out[0], 4800, out[0].size(), kRate), want)), 1.0) << p.semitones;
    EXPECT_NEAR(20.0 * std::log10(rms_of(out[0], 4800, out[0].size()) / (0.5 / std::sqrt(2.0))), 0.0, 0.1)
        << p.semitones;
  }
}

// Share of energy above `hz` in the middle of a signal.
double share_above(const std::vector<float>& x, double hz) {
  constexpr std::size_t n = 16384;
  RealFft fft(n);
  AlignedArray<float> in(n);
  AlignedArray<Complexf> spec(fft.bins());
  const std::size_t from = x.size() / 2 - n / 2;
  for (std::size_t i = 0; i < n; ++i)
    in[i] = x[from + i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
  fft.forward(in.data(), spec.data());
  double all = 0, high = 0;
  for (std::size_t k = 0; k < fft.bins(); ++k) {
    const double e = std::norm(spec[k]);
    all += e;
    if (static_cast<double>(k) * kRate / n > hz) high += e;
  }
  return high / all;
}

// An octave down, plain transposition leaves nothing above half the Nyquist frequency; with the
// tonality limit the band above the limit is spread up to Nyquist instead, so the noise stays bright.
TEST(SpectralStretchKit, TheTonalityLimitKeepsTheHighBand) {
  std::mt19937 gen(3);
  std::normal_distribution<float> white(0.0f, 0.1f);
  std::vector<float> noise(kRate * 2);
  for (auto& v : noise) v = white(gen);
  const double source_share = share_above(noise, 14000.0);
  for (double limit : {0.5, 8000.0 / kRate}) {
    SpectralStretchKit kit(1, kRate, kStretchSeed);
    kit.set_transpose(-12.0, limit);
    const auto out = drive_kit(kit, Planar{noise}, 1.0, kRate / 2, kRate)[0];
    const double share = share_above(out, 14000.0);
    if (limit >= 0.5) EXPECT_LT(share, 0.01 * source_share);
    else EXPECT_GT(share, 0.5 * source_share);
  }
}

// A 200 Hz tone with a formant near 1 kHz. Spectral centroid and how much energy sits on multiples
// of `f0` (the pitch).
std::vector<float> voiced(std::size_t frames) {
  std::vector<float> v(frames, 0.0f);
  for (int k = 1; k * 200 < 12000; ++k) {
    const double f = 200.0 * k, a = 0.02 + 0.3 * std::exp(-std::pow((f - 1000.0) / 400.0, 2.0));
    const auto t = tone(frames, kRate, f, a, 0.7 * k);
    for (std::size_t i = 0; i < frames; ++i) v[i] += t[i];
  }
  return v;
}

std::pair<double, double> centroid_and_harmonicity(const std::vector<float>& x, double f0) {
  constexpr std::size_t n = 32768;
  RealFft fft(n);
  AlignedArray<float> in(n);
  AlignedArray<Complexf> spec(fft.bins());
  const std::size_t from = x.size() / 2 - n / 2;
  for (std::size_t i = 0; i < n; ++i)
    in[i] = x[from + i] * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
  fft.forward(in.data(), spec.data());
  double all = 0, moment = 0, on = 0;
  for (std::size_t k = 1; k < fft.bins(); ++k) {
    const double f = static_cast<double>(k) * kRate / n, e = std::norm(spec[k]);
    all += e;
    moment += e * f;
    const double h = f / f0;
    if (std::fabs(h - std::round(h)) * f0 < 15.0) on += e;
  }
  return {moment / all, on / all};
}

TEST(SpectralStretchKit, FormantsMoveApartFromThePitch) {
  const Planar src{voiced(kRate * 3)};
  const auto [centroid0, harmonic0] = centroid_and_harmonicity(src[0], 200.0);
  ASSERT_GT(harmonic0, 0.95);
  struct Case {
    double transpose, formant;
    bool compensate;
    double f0, centroid_ratio;
  };
  for (const Case& c : {Case{0.0, 12.0, false, 200.0, 2.0}, Case{12.0, 0.0, true, 400.0, 1.0},
                        Case{12.0, 0.0, false, 400.0, 2.0}}) {
    SpectralStretchKit kit(1, kRate, kStretchSeed);
    kit.set_transpose(c.transpose, 0.5);
    kit.set_formant(c.formant, c.compensate);
    kit.set_formant_base(200.0);
    const auto out = drive_kit(kit, src, 1.0, kRate / 2, kRate * 2)[0];
    const auto [centroid, harmonic] = centroid_and_harmonicity(out, c.f0);
    EXPECT_GT(harmonic, 0.8) << c.transpose << " " << c.formant << " " << c.compensate;
    EXPECT_NEAR(centroid / centroid0, c.centroid_ratio, 0.25 * c.centroid_ratio)
        << c.transpose << " " << c.formant << " " << c.compensate;
  }
}

// Clicks are onsets; a steady tone and steady noise never are.
TEST(SpectralStretchKit, OnsetsAreFoundWhereTheyAreOnly) {
  std::vector<float> clicks(kRate * 2, 0.0f);
  for (int k = 0; k < 5; ++k) clicks[static_cast<std::size_t>(kRate / 2 + k * 9000)] = 0.8f;
  struct Case {
    const char* name;
    std::vector<float> signal;
    std::uint64_t onsets;
  };
  const Case cases[] = {{"tone", tone(kRate * 2, kRate, 440.0, 0.5), 0},
                        {"pink noise", periodic_pink(kRate * 2, kRate, 10.0, 20.0, 20000.0, 0.2, 9), 0},
                        {"clicks", clicks, 5}};
  for (const Case& c : cases) {
    SpectralStretchKit kit(1, kRate, kStretchSeed);
    const Planar src{c.signal};
    // Seek well inside the signal so the pre-roll is all signal, then play over the clicks.
    std::vector<const float*> in{src[0].data() + 1000};
    kit.seek(in.data(), kit.seek_frames(1.0) - 1000, 1.0);
    const std::uint64_t at_seek = kit.transients_seen();
    std::vector<float> out(128);
    float* op = out.data();
    for (std::size_t at = kit.seek_frames(1.0); at + 128 <= src[0].size(); at += 128) {
      in[0] = src[0].data() + at;
      kit.process(in.data(), 128, &op, 128);
    }
    EXPECT_EQ(kit.transients_seen() - at_seek, c.onsets) << c.name;
  }
}

// A click stays a click: at rate 1.25 and at +7 semitones 90 % of its energy lies within 4 ms.
TEST(SpectralStretchKit, ClicksStayTogether) {
  std::vector<float> clicks(kRate * 3, 0.0f);
  for (int k = 0; k < 6; ++k) clicks[static_cast<std::size_t>(kRate / 2 + k * 12011)] = 0.8f;
  for (const PitchCase& p : {PitchCase{1.25, 0.0}, PitchCase{1.0, 7.0}, PitchCase{0.5, 0.0}, PitchCase{2.0, 0.0}}) {
    SpectralStretchKit kit(1, kRate, kStretchSeed);
    kit.set_transpose(p.semitones, 8000.0 / kRate);
    const auto out = drive_kit(kit, Planar{clicks}, p.rate, kRate / 4, static_cast<std::size_t>(2.0 * kRate / p.rate))[0];
    for (int k = 0; k < 6; ++k) {
      const double at = (kRate / 4 + k * 12011) / p.rate;
      const auto from = static_cast<std::size_t>(std::max(at - 4000.0 / p.rate, 0.0));
      const auto to = static_cast<std::size_t>(at + 4000.0 / p.rate);
      if (to > out.size()) break;
      EXPECT_GT(rms_of(out, from, to), 0.002) << "click " << k << " lost at rate " << p.rate;
      EXPECT_LE(energy_span(out, from, to, 0.9), kRate * 4 / 1000) << "click " << k << " at rate " << p.rate
                                                                  << ", " << p.semitones << " st";
    }
  }
}

}  // namespace
}  // namespace native_audio::testing
