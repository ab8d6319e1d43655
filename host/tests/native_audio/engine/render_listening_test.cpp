// What a listener hears: pitch, speed, duration, loop seams and gain ramps, measured on the
// rendered device output of synthetic signals.
#include <gtest/gtest.h>

#include "engine_harness.h"

namespace native_audio::testing {
namespace {

constexpr std::uint32_t kRate = 48000;

struct ListenCase {
  const char* name;
  double rate;
  bool preserve_pitch;
  double semitones;
  double expect_hz;
  double expect_seconds;
};

class Listen : public ::testing::TestWithParam<ListenCase> {};

TEST_P(Listen, PitchAndDurationMatchTheParameters) {
  const ListenCase& c = GetParam();
  Harness h(kRate, 2, 2);
  h.install(sine_buffer(2, kRate, 2.0, 1000.0));
  NativeParams p;
  p.rate = c.rate;
  p.preserve_pitch = c.preserve_pitch;
  p.pitch_semitones = c.semitones;
  h.play(0.0, p);
  const auto out = channel_of(h.render(kRate * 3), 2, 0);
  const auto [first, last] = sounding_span(out, 0.05f);
  ASSERT_LT(first, last);
  const double seconds = static_cast<double>(last - first) / kRate;
  EXPECT_NEAR(seconds, c.expect_seconds, 0.03) << c.name;
  // Measure in the middle, away from the onset and the fade-out.
  const std::size_t mid_from = first + (last - first) / 4, mid_to = last - (last - first) / 4;
  EXPECT_NEAR(measure_hz(out, mid_from, mid_to, kRate), c.expect_hz, c.expect_hz * 0.01) << c.name;
  EXPECT_NEAR(rms(out, mid_from, mid_to), 0.5 / std::sqrt(2.0), 0.08) << c.name;
  // The transport finished by itself.
  bool ended = false;
  for (auto& e : h.drain_events())
    if (auto* ps = std::get_if<PlayStateEvent>(&e); ps && ps->finish && ps->reason == "end") ended = true;
  EXPECT_TRUE(ended) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Listen,
                         ::testing::Values(ListenCase{"direct", 1.0, true, 0.0, 1000.0, 2.0},
                                           ListenCase{"octave_up_same_time", 1.0, true, 12.0, 2000.0, 2.0},
                                           ListenCase{"varispeed_1_5", 1.5, false, 0.0, 1500.0, 2.0 / 1.5},
                                           ListenCase{"stretch_keep_pitch", 0.75, true, 0.0, 1000.0, 2.0 / 0.75}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Listen, DirectPathLoopSeamIsSampleContinuous) {
  Harness h(kRate, 2, 2);
  // 1 kHz has a whole number of periods in 0.1 s, so a seamless loop shows no discontinuity.
  h.install(sine_buffer(2, kRate, 1.0, 1000.0));
  NativeParams p;
  p.region = {{0.2, 0.3}};
  p.loop_region = true;
  h.play(0.2, p);
  const auto out = channel_of(h.render(kRate / 2), 2, 0);
  EXPECT_LT(max_sine_residual(out, 200, out.size(), 1000.0, kRate), 1e-3);
  EXPECT_NEAR(measure_hz(out, 200, out.size(), kRate), 1000.0, 1.0);
}

TEST(Listen, StretchedLoopSeamHasNoClick) {
  Harness h(kRate, 2, 2);
  h.install(sine_buffer(2, kRate, 1.0, 1000.0));
  NativeParams p;
  p.region = {{0.2, 0.3}};
  p.loop_region = true;
  p.pitch_semitones = 12.0;
  h.play(0.2, p);
  const auto out = channel_of(h.render(kRate), 2, 0);
  const auto [first, last] = sounding_span(out, 0.05f);
  ASSERT_LT(first + kRate / 2, last);
  const std::size_t from = first + kRate / 10;  // past the onset ramp
  // Many seams pass in this window; the level never drops out and no spike exceeds what a
  // clean 2 kHz tone at this level shows.
  EXPECT_NEAR(measure_hz(out, from, last, kRate), 2000.0, 20.0);
  for (std::size_t w = from; w + 480 < last; w += 480) EXPECT_GT(rms(out, w, w + 480), 0.25) << "dropout at " << w;
  EXPECT_LT(max_sine_residual(out, from, last, 2000.0, kRate), 0.12);
}

TEST(Listen, LoopShorterThanABlockKeepsLooping) {
  for (bool stretched : {false, true}) {
    Harness h(kRate, 2, 2);
    h.install(sine_buffer(2, kRate, 1.0, 1000.0));
    NativeParams p;
    p.region = {{0.5, 0.501}};  // 48 frames: less than one 128-frame block
    p.loop_region = true;
    if (stretched) p.pitch_semitones = 5.0;
    h.play(0.5, p);
    h.render(kRate / 2);
    const double pos = h.engine().position_at(h.engine().now());
    EXPECT_TRUE(h.engine().playing) << stretched;
    EXPECT_GE(pos, 0.5 - 1e-9) << stretched;
    EXPECT_LT(pos, 0.501 + 1e-9) << stretched;
  }
}

TEST(Listen, StartAndStopRampWithoutAStep) {
  Harness h(kRate, 2, 2);
  h.install(dc_buffer(2, kRate, 2.0, 0.5f));
  h.play(0.5);
  auto start = channel_of(h.render(kRate / 10), 2, 0);
  // 1 ms ramp-in on a non-silent start frame: 48 frames from 0 to 0.5.
  EXPECT_LT(max_step(start, 0, start.size()), 0.5 / 40);
  EXPECT_NEAR(start.back(), 0.5f, 1e-6);
  h.stop();
  auto stop = channel_of(h.render(kRate / 10), 2, 0);
  EXPECT_LT(max_step(stop, 0, stop.size()), 0.5 / 300);  // 8 ms fade
  EXPECT_EQ(stop.back(), 0.0f);
}

TEST(Listen, VolumeChangeRampsOverFiveMilliseconds) {
  Harness h(kRate, 2, 2);
  h.install(dc_buffer(2, kRate, 2.0, 0.5f));
  h.play(0.0);
  h.render(kRate / 10);
  NativeParams p;
  p.volume = 0.2;
  h.sync(p);
  auto out = channel_of(h.render(kRate / 10), 2, 0);
  // 0.5 -> 0.1 over 240 frames.
  EXPECT_LT(max_step(out, 0, out.size()), 0.4 / 240 * 1.05);
  EXPECT_GT(max_step(out, 0, out.size()), 0.4 / 240 * 0.95);
  EXPECT_NEAR(out.back(), 0.1f, 1e-6);
}

TEST(Listen, MigrationToStretchCrossfadesWithoutDropout) {
  Harness h(kRate, 2, 2);
  h.install(sine_buffer(2, kRate, 3.0, 1000.0));
  h.play(0.0);
  h.render(kRate / 5);
  NativeParams p;
  p.pitch_semitones = 12.0;
  h.sync(p);
  auto out = channel_of(h.render(kRate), 2, 0);
  EXPECT_TRUE(h.engine().stretch_active);
  for (std::size_t w = 0; w + 480 < out.size(); w += 480) EXPECT_GT(rms(out, w, w + 480), 0.2) << "dropout at " << w;
  EXPECT_NEAR(measure_hz(out, kRate / 2, out.size(), kRate), 2000.0, 20.0);
  bool migrated = false;
  for (auto& e : h.drain_events())
    if (auto* a = std::get_if<AnchorEvent>(&e); a && a->reason == "migrate") migrated = true;
  EXPECT_TRUE(migrated);
}

}  // namespace
}  // namespace native_audio::testing
