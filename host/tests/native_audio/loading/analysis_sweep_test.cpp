#include <gtest/gtest.h>

#include "native_audio/audio_fixtures.h"
#include "native_audio/loading/analysis_sweep.h"
#include "native_audio/memory_source.h"

namespace native_audio::analysis {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A clock that only moves when the sweep parks, and a record of the parks.
struct ParkClock {
  Clock::time_point t = Clock::time_point{} + 1h;
  std::vector<std::chrono::milliseconds> parks;
  std::function<void()> on_park;
  SweepConfig config() {
    SweepConfig c;
    c.clock = [this] { return t; };
    c.sleep = [this](std::chrono::milliseconds d) {
      parks.push_back(d);
      t += d;
      if (on_park) on_park();
    };
    return c;
  }
};

struct Fixture {
  std::vector<std::uint8_t> file;
  StreamGeometry geo;
  std::vector<std::vector<float>> planes;
  Fixture(std::uint64_t frames, std::uint32_t rate) {
    loading_test::WavShape s{.tag = 1, .bits = 16, .channels = 2, .rate = rate};
    const auto data = loading_test::encode_samples(s, loading_test::sine(frames, 2, rate, 50, 0.5));
    file = loading_test::make_wav(s, data);
    geo = {2, 44, data.size(), frames, rate, 4, SampleEncoding::I16};
    planes = *streamsrc::decode_pcm_planar(std::span(file).subspan(44), SampleEncoding::I16, 2);
  }
};

std::shared_ptr<Accumulator> current_acc(const StreamGeometry& g) {
  auto acc = std::make_shared<Accumulator>(AnalysisSpec{g.frames, g.channels, g.rate, 2048}, nullptr);
  acc->gen = 3;
  acc->current = true;
  return acc;
}

TEST(Sweep, StartsTwentyFourSecondsInAndWrapsToComplete) {
  Fixture fx(30 * 1000, 1000);
  auto acc = current_acc(fx.geo);
  loading_test::MemorySource src(fx.file);
  ParkClock clock;
  auto cfg = clock.config();
  cfg.read_bytes = 4 * 2000;  // 2000 frames per read
  auto out = run_sweep(*acc, fx.geo, src, nullptr, cfg);
  EXPECT_EQ(out.kind, SweepOutcome::Kind::Complete);
  EXPECT_EQ(acc->covered_frames(), 30000u);
  ASSERT_FALSE(src.reads.empty());
  EXPECT_EQ(src.reads.front(), std::make_pair(std::uint64_t{44 + 24000 * 4}, std::uint64_t{8000}));
  // It reached the end, then waited 300 ms for the fill before wrapping to frame 0.
  EXPECT_EQ(src.reads[3].first, 44u);
  EXPECT_EQ(clock.parks.size(), 6u);
  // What the sweep absorbed is what the file holds.
  auto snap = acc->snapshot(3, 0);
  ASSERT_TRUE(snap);
  Accumulator ref({30000, 2, 1000, 2048}, nullptr);
  ref.absorb(0, fx.planes, 2, 0, 30000, true);
  auto want = ref.snapshot(3, 0);
  EXPECT_TRUE(std::equal(snap->begin() + 54, snap->end(), want->begin() + 54));
}

TEST(Sweep, ShortSourceWaitsForTheFillWhileItProgresses) {
  Fixture fx(10 * 1000, 1000);  // start (24 s) lies past the end: no gap at the cursor
  auto acc = current_acc(fx.geo);
  loading_test::MemorySource src(fx.file);
  ParkClock clock;
  int parks = 0;
  // The fill delivers a second of frames on each of the first four parks.
  clock.on_park = [&] {
    if (parks < 4) acc->absorb(parks * 1000, fx.planes, 2, parks * 1000, 1000, false);
    ++parks;
  };
  auto out = run_sweep(*acc, fx.geo, src, nullptr, clock.config());
  EXPECT_EQ(out.kind, SweepOutcome::Kind::Complete);
  EXPECT_EQ(acc->covered_frames(), 10000u);
  // Four parks with progress, then six more of 50 ms without it, then the wrap.
  EXPECT_EQ(clock.parks.size(), 4u + 6u);
  EXPECT_EQ(src.reads.front().first, 44u + 4000 * 4);
  EXPECT_EQ(acc->absorbed_split(), std::make_pair(std::uint64_t{4000}, std::uint64_t{6000}));
}

TEST(Sweep, TransientReadsBackOffAndAChangedSourceFails) {
  Fixture fx(1000, 1000);
  auto acc = current_acc(fx.geo);
  loading_test::MemorySource src(fx.file);
  src.failures = {"range fetch failed: a", "range fetch failed: b", "range fetch failed: c"};
  ParkClock clock;
  auto cfg = clock.config();
  cfg.start_s = 0;
  EXPECT_EQ(run_sweep(*acc, fx.geo, src, nullptr, cfg).kind, SweepOutcome::Kind::Complete);
  EXPECT_EQ(clock.parks, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 300ms}));

  auto acc2 = current_acc(fx.geo);
  src.failures = {"source changed: entity tag moved (\"a\" -> None)"};
  auto out = run_sweep(*acc2, fx.geo, src, nullptr, cfg);
  EXPECT_EQ(out.kind, SweepOutcome::Kind::Failed);
  EXPECT_EQ(out.text, "the source changed under the analysis: source changed: entity tag moved (\"a\" -> None)");
  EXPECT_EQ(acc2->failure(), out.text);
}

TEST(Sweep, GivesWayAndStopsWhenItsSourceIsReplaced) {
  Fixture fx(1000, 1000);
  auto acc = current_acc(fx.geo);
  loading_test::MemorySource src(fx.file);
  SweepYield yield{std::make_shared<std::atomic<std::uint8_t>>(2), std::make_shared<EngineFeedback>()};
  yield.feedback->hb_gen = 3;  // playback of this generation is held at a missing segment
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ParkClock clock;
  clock.on_park = [&] {
    if (clock.parks.size() == 3) *stop = true;  // the owner replaced the source meanwhile
  };
  auto cfg = clock.config();
  cfg.start_s = 0;
  auto out = run_sweep(*acc, fx.geo, src, &yield, cfg, stop.get());
  EXPECT_EQ(out.kind, SweepOutcome::Kind::Cancelled);
  EXPECT_TRUE(src.reads.empty());
  EXPECT_EQ(clock.parks.size(), 3u);

  // Out of the way once playback moves on.
  *stop = false;
  yield.transport_state->store(1);
  clock.on_park = nullptr;
  EXPECT_EQ(run_sweep(*acc, fx.geo, src, &yield, cfg, stop.get()).kind, SweepOutcome::Kind::Complete);
}

TEST(Sweep, RangeOutsideTheDataSpanFails) {
  Fixture fx(1000, 1000);
  auto geo = fx.geo;
  geo.data_len -= 4;  // a geometry claiming one more frame than its data holds
  auto acc = current_acc(geo);
  loading_test::MemorySource src(fx.file);
  ParkClock clock;
  auto cfg = clock.config();
  cfg.start_s = 0;
  auto out = run_sweep(*acc, geo, src, nullptr, cfg);
  EXPECT_EQ(out.kind, SweepOutcome::Kind::Failed);
  EXPECT_EQ(out.text, "sweep range [44, +4000) exceeds the verified data span");
}

TEST(WholeAbsorb, CoversTheBufferInOneSecondChunks) {
  Fixture fx(2500, 1000);
  auto acc = current_acc(fx.geo);
  SourceBuffer b{fx.planes, 1000};
  whole_absorb(*acc, b);
  EXPECT_EQ(acc->covered_frames(), 2500u);
  EXPECT_EQ(acc->revision(), 3u);
}

}  // namespace
}  // namespace native_audio::analysis
