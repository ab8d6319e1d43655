#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine_harness.h"
#include "native_audio/engine/stretch_voice.h"

namespace native_audio {
namespace {

TEST(TimeMap, EditsKeepOrderAndContinuePositions) {
  TimeMap m;
  SegmentEdit a;
  a.src_pos = 1.0;
  a.wall = 2.0;
  a.at = 2.0;
  a.rate = 2.0;
  a.running = true;
  m.schedule(a, 0.0);
  ASSERT_EQ(m.size(), 1u);  // the default entry is dropped: the edit is current at once
  EXPECT_DOUBLE_EQ(m.position_at(2.5), 2.0);
  EXPECT_DOUBLE_EQ(m.position_at(1.5), 0.0);  // read backwards before its wall
  // An edit made ahead of its wall waits as a second entry.
  SegmentEdit later;
  later.at = 2.5;
  later.wall = 3.0;
  later.semitones = 4.0;
  m.schedule(later, 2.0);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_DOUBLE_EQ(m[1].src_pos, 3.0);  // continued: 1 + 2 * (3 - 2)
  EXPECT_EQ(m[1].rate, 2.0);
  EXPECT_EQ(m[1].semitones, 4.0);
  EXPECT_EQ(m.current_at(2.9).semitones, 0.0);
  EXPECT_EQ(m.current_at(3.0).semitones, 4.0);
  // An edit before existing entries removes them and continues from the earliest removed one.
  SegmentEdit earlier;
  earlier.at = 2.5;
  earlier.rate = 1.0;
  m.schedule(earlier, 2.2);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_DOUBLE_EQ(m[0].src_pos, 2.0);  // the removed entry read back to 2.5: 3 + 2 * (2.5 - 3)
  EXPECT_EQ(m[0].rate, 1.0);
  EXPECT_EQ(m[0].semitones, 4.0);
}

TEST(TimeMap, LoopWrapAndNonLoopingEntries) {
  MapSegment e{0.0, 0.0, 1.0, 0.0, 8000.0, 1.0, 1.5, true};
  EXPECT_DOUBLE_EQ(e.position_at(1.75), 1.25);
  EXPECT_DOUBLE_EQ(e.position_at(11.0), 1.0);
  EXPECT_DOUBLE_EQ(e.position_at(0.5), 0.5);  // before the loop: a lead-in
  MapSegment flat{0.0, 0.0, 1.0, 0.0, 8000.0, 2.0, 2.0, true};
  EXPECT_DOUBLE_EQ(flat.position_at(5.0), 5.0);  // end not after start: never wraps
  MapSegment frozen{3.0, 0.0, 1.0, 0.0, 8000.0, 0.0, 0.0, false};
  EXPECT_DOUBLE_EQ(frozen.position_at(9.0), 3.0);
  GainRamp r{1.0, 0.0, 2.0, 1.0};
  EXPECT_EQ(r.at(0.5), 0.0);
  EXPECT_EQ(r.at(1.5), 0.5);
  EXPECT_EQ(r.at(3.0), 1.0);
  EXPECT_EQ(GainRamp::unity().at(7.0), 1.0);
}

TEST(StretchVoice, ChannelBoundsAndLatencies) {
  EXPECT_EQ(StretchVoice::new_wide_with_split(48000, 0).channels(), 1u);
  EXPECT_EQ(StretchVoice::new_wide_with_split(48000, 12).channels(), 11u);
  auto v = StretchVoice::new_wide_with_split(48000, 2);
  EXPECT_GT(v.output_latency(), 0.0);
  EXPECT_GT(v.input_latency(), 0.0);
  EXPECT_EQ(v.map().size(), 1u);
  EXPECT_FALSE(v.map()[0].running);
}

SegSource sine_table(double hz) {
  return SegSource::fully_resident(testing::sine_buffer(2, 48000, 2.0, hz), 1);
}

std::vector<float> run_voice(StretchVoice& v, const SegSource& t, const Downmix& vin, double seconds) {
  std::vector<float> out;
  const auto blocks = static_cast<std::size_t>(seconds * 48000 / kBlockFrames);
  for (std::size_t b = 0; b < blocks; ++b) {
    v.render_block(&t, vin, static_cast<double>(b * kBlockFrames) / 48000.0);
    out.insert(out.end(), v.output(0), v.output(0) + kBlockFrames);
  }
  return out;
}

TEST(StretchVoice, SameInputGivesIdenticalOutput) {
  const SegSource t = sine_table(700.0);
  const Downmix vin = Downmix::make_default(2, 2);
  SegmentEdit e;
  e.src_pos = 0.0;
  e.at = 0.1;
  e.wall = 0.1;
  e.rate = 1.3;
  e.semitones = 3.0;
  e.running = true;
  auto a = StretchVoice::new_wide_with_split(48000, 2);
  auto b = StretchVoice::new_wide_with_split(48000, 2);
  a.schedule(e, 0.0);
  b.schedule(e, 0.0);
  const auto oa = run_voice(a, t, vin, 0.5), ob = run_voice(b, t, vin, 0.5);
  EXPECT_EQ(oa, ob);
  EXPECT_GT(testing::rms(oa, oa.size() / 2, oa.size()), 0.2);
  // After a reset the same voice repeats itself.
  a.reset();
  a.schedule(e, 0.0);
  EXPECT_EQ(run_voice(a, t, vin, 0.5), oa);
}

TEST(StretchVoice, StoppedEntryRingsOutThenSilenceAndRestartSeeks) {
  const SegSource t = sine_table(500.0);
  const Downmix vin = Downmix::make_default(2, 2);
  auto v = StretchVoice::new_wide_with_split(48000, 2);
  SegmentEdit go;
  go.src_pos = 0.5;
  go.at = 0.0;
  go.wall = 0.0;
  go.rate = 1.0;
  go.running = true;
  v.schedule(go, 0.0);
  run_voice(v, t, vin, 0.3);
  EXPECT_EQ(v.seeks(), 1u);
  SegmentEdit halt;
  halt.at = 0.3;
  halt.running = false;
  v.schedule(halt, 0.3);
  std::vector<float> tail;
  for (std::size_t b = 0; b < 150; ++b) {
    v.render_block(&t, vin, 0.3 + static_cast<double>(b * kBlockFrames) / 48000.0);
    tail.insert(tail.end(), v.output(0), v.output(0) + kBlockFrames);
  }
  EXPECT_FALSE(v.primed());
  EXPECT_GT(testing::rms(tail, 0, 1024), 0.1);                          // the kit's tail first
  EXPECT_LT(testing::rms(tail, tail.size() - 2048, tail.size()), 1e-4);  // then silence
  SegmentEdit again = go;
  again.at = 0.8;
  again.wall = 0.8;
  v.schedule(again, 0.7);
  v.render_block(&t, vin, 0.8);
  EXPECT_EQ(v.seeks(), 2u);
}


// A streamed table fills and empties while the voice plays. Installs ahead of the frames the kit
// holds and evictions behind them leave its stream alone; only a block installed into frames the
// kit still holds (their content changed under it) makes it seek again.
TEST(StretchVoice, SegmentChangesSeekOnlyWhenTheHeldFramesChange) {
  const auto src = testing::sine_buffer(2, 48000, 8.0, 600.0);
  constexpr std::uint64_t seg = 36000;
  SegSource t = SegSource::streamed(2, src->frames(), seg, 1, 48000);
  auto segment = [&](std::size_t i) {
    auto b = std::make_shared<SourceBuffer>();
    b->rate = 48000;
    for (const auto& c : src->channels) {
      const auto from = c.begin() + static_cast<std::ptrdiff_t>(i * seg);
      b->channels.emplace_back(from, from + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(seg, c.size() - i * seg)));
    }
    return SharedBuffer(b);
  };
  auto install = [&](std::size_t i) {
    t.slots[i] = segment(i);
    t.note_install(i);
  };
  auto evict = [&](std::size_t i) {
    t.slots[i].reset();
    t.note_eviction();
  };
  for (std::size_t i = 0; i < 4; ++i) install(i);
  const Downmix vin = Downmix::make_default(2, 2);
  auto v = StretchVoice::new_wide_with_split(48000, 2);
  SegmentEdit go;
  go.src_pos = 0.2;
  go.at = 0.0;
  go.wall = 0.0;
  go.rate = 2.0;
  go.running = true;
  v.schedule(go, 0.0);
  double now = 0.0;
  auto play = [&](double seconds) {
    for (std::size_t b = 0; b < static_cast<std::size_t>(seconds * 48000 / kBlockFrames); ++b) {
      v.render_block(&t, vin, now);
      now += static_cast<double>(kBlockFrames) / 48000.0;
    }
  };
  play(0.5);  // reading segment 1 by now (source 1.2 s)
  ASSERT_EQ(v.seeks(), 1u);
  install(6);  // far ahead
  evict(0);    // behind
  install(5);
  play(0.5);
  EXPECT_EQ(v.seeks(), 1u);
  // Source about 2.2 s: segment 2 holds what the kit took last. New content there is a change.
  install(2);
  play(0.05);
  EXPECT_EQ(v.seeks(), 2u);
}

}  // namespace
}  // namespace native_audio
