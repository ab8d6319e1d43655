#include <gtest/gtest.h>

#include <future>
#include <map>
#include <utility>

#include "native_audio/audio_fixtures.h"
#include "native_audio/loading/fill_worker.h"
#include "native_audio/memory_source.h"

namespace native_audio::streamsrc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(FillWindow, SpansAndBudgetAtSpeedFourOnSixChannels) {
  auto plan = *SegmentPlan::make(48000, 48000, 48000ull * 3600);
  const auto w = window_spans(plan, 6, 4.0);
  EXPECT_EQ(w.ahead, 2581110u);
  EXPECT_EQ(w.behind, 215092u);
  EXPECT_EQ(w.budget_segments, 77u);
  PlayView v;
  v.play_frame = 48000ull * 600;
  v.speed = -4.0;  // the magnitude counts
  const auto want = wanted_segments(plan, 6, v);
  ASSERT_EQ(want.size(), 77u);
  EXPECT_EQ(want.front(), 800u);  // the play head's segment first
  EXPECT_EQ(want[1], 801u);
}

TEST(FillWindow, SpansFollowTheSpeedWithinTheBudget) {
  auto plan = *SegmentPlan::make(48000, 48000, 48000ull * 3600);
  struct Case {
    double speed;
    WindowSpans want;
  };
  const Case cases[] = {
      {0.5, {1152000, 384000, 233}},      // slower than real time still looks 24 s ahead
      {1.0, {1152000, 384000, 233}},
      {-2.0, {2304000, 384000, 233}},     // reverse counts by its magnitude
      {4.0, {4608000, 384000, 233}},
      {8.0, {8053063, 335544, 233}},      // 64 MiB of stereo no longer holds both spans: scaled together
  };
  for (const auto& c : cases) {
    const auto w = window_spans(plan, 2, c.speed);
    EXPECT_EQ(w.ahead, c.want.ahead) << c.speed;
    EXPECT_EQ(w.behind, c.want.behind) << c.speed;
    EXPECT_EQ(w.budget_segments, c.want.budget_segments) << c.speed;
  }
}

TEST(FillWindow, WalksTable) {
  // 48 kHz both sides, 36000-frame segments; 100 segments.
  auto plan = *SegmentPlan::make(48000, 48000, 36000ull * 100);
  struct Case {
    const char* what;
    PlayView view;
    std::size_t channels;
    std::vector<std::uint64_t> want;
  };
  auto range = [](std::uint64_t a, std::uint64_t b) {
    std::vector<std::uint64_t> v;
    for (auto i = a; i < b; ++i) v.push_back(i);
    return v;
  };
  auto cat = [](std::vector<std::uint64_t> a, const std::vector<std::uint64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      // 24 s ahead = 32 segments of 0.75 s, plus the one the walk stops in; no behind at frame 0.
      {"start", {0, UINT64_MAX, UINT64_MAX, 1.0}, 2, range(0, 33)},
      // Mid-file: ahead from segment 50, then 8 s behind = segments 49 back to 39.
      {"middle", {36000 * 50 + 10, UINT64_MAX, UINT64_MAX, 1.0}, 2,
       cat(range(50, 83), {49, 48, 47, 46, 45, 44, 43, 42, 41, 40, 39})},
      // Near the end the forward walk stops at the last segment.
      {"end", {36000 * 99 + 5, UINT64_MAX, UINT64_MAX, 1.0}, 1,
       cat({99}, {98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 88})},
      // A loop over segments 10..11 wraps back to its start and stops there.
      {"loop", {36000 * 10, 36000 * 10, 36000 * 12, 1.0}, 2, cat({10, 11}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0})},
      // Play head after the loop: the walk runs to the file's end and wraps to the loop start.
      {"after loop", {36000 * 95, 36000 * 10, 36000 * 12, 1.0}, 2,
       cat({95, 96, 97, 98, 99, 10, 11}, {94, 93, 92, 91, 90, 89, 88, 87, 86, 85, 84})},
  };
  for (const auto& c : cases) EXPECT_EQ(wanted_segments(plan, c.channels, c.view), c.want) << c.what;
}

// A streamed 16-bit WAV in memory, an engine stand-in that records installs and evictions, and a
// clock that moves only when the worker sleeps.
struct FillHarness {
  std::uint32_t rate, device_rate;
  std::uint64_t frames;
  std::size_t channels = 2;
  std::vector<double> signal;
  std::vector<std::uint8_t> file;
  std::shared_ptr<EngineFeedback> fb = std::make_shared<EngineFeedback>();
  std::map<std::uint64_t, SharedBuffer> table;
  std::vector<std::uint64_t> evicted, installed;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<ReadHealth> reports;
  std::vector<std::string> events;
  Clock::time_point t = Clock::time_point{} + 1h;
  std::function<void(FillHarness&)> on_sleep;
  std::function<bool(const cmd::InstallSegment&)> refuse;  // answers true to refuse an install
  loading_test::MemorySource* source = nullptr;
  FillInputs in;

  FillHarness(std::uint32_t r, std::uint32_t dr, std::uint64_t n) : rate(r), device_rate(dr), frames(n) {
    loading_test::WavShape s{.tag = 1, .bits = 16, .channels = 2, .rate = rate};
    signal = loading_test::sine(frames, channels, rate, 997, 0.5);
    file = loading_test::make_wav(s, loading_test::encode_samples(s, signal));
    auto src = std::make_unique<loading_test::MemorySource>(file);
    source = src.get();
    in.gen = 0x100000002ull;
    in.epoch = 9;
    in.geometry = {channels, 44, frames * 4, frames, rate, 4, SampleEncoding::I16};
    in.plan = *SegmentPlan::make(rate, device_rate, frames);
    in.reader = std::move(src);
    in.feedback = fb;
    in.stop = std::make_shared<std::atomic<bool>>(false);
    in.send = [this](Cmd c) {
      if (auto* i = std::get_if<cmd::InstallSegment>(&c)) {
        if (refuse && refuse(*i)) {
          fb->last_seg_refusal = (i->gen << 32) | (i->epoch & 0xFFFFFFFF);
          fb->last_seg_refusal_reason = 4;
          fb->seg_refusals += 1;
          return true;
        }
        installed.push_back(i->index);
        table[i->index] = i->block;
      } else if (auto* e = std::get_if<cmd::EvictSegment>(&c)) {
        evicted.push_back(e->index);
        table.erase(e->index);
      }
      return true;
    };
    in.on_reads = [this](ReadHealth h) { reports.push_back(std::move(h)); };
    in.diag = [this](std::string_view ev, std::uint8_t, std::string_view, diagnostics::Fields) {
      events.emplace_back(ev);
    };
    in.clock = [this] { return t; };
    in.sleep = [this](std::chrono::milliseconds d) {
      sleeps.push_back(d);
      t += d;
      if (on_sleep) on_sleep(*this);
    };
  }
  // Stops at the first rest with the window satisfied.
  void stop_when_satisfied() {
    on_sleep = [](FillHarness& h) {
      if (h.sleeps.back() == 30ms) *h.in.stop = true;
    };
  }
};

TEST(FillWorker, InstalledSegmentsAreTheSourceAtTheDeviceRate) {
  for (auto [sr, dr] : {std::pair<std::uint32_t, std::uint32_t>{48000, 48000}, {44100, 48000}}) {
    FillHarness h(sr, dr, sr * 5 + 123);
    h.in.accumulator = std::make_shared<Accumulator>(AnalysisSpec{h.frames, 2, sr, 2048}, nullptr);
    h.stop_when_satisfied();
    EXPECT_TRUE(std::holds_alternative<fill_exit::Cancelled>(run_fill(h.in)));
    ASSERT_EQ(h.table.size(), h.in.plan.seg_count) << sr;
    EXPECT_EQ(h.installed.front(), 0u);
    EXPECT_EQ(h.in.accumulator->absorbed_split().first, h.frames);  // the fill fed the analysis
    // The segments, end to end, are the whole source converted at once.
    PlanarChannels whole(2, std::vector<float>(h.frames));
    for (std::uint64_t f = 0; f < h.frames; ++f)
      for (int c = 0; c < 2; ++c)
        whole[c][f] = static_cast<float>(std::llround(h.signal[f * 2 + c] * 32768.0)) / 32768.0f;
    auto ref = *resample_planar(whole, sr, dr);
    ASSERT_EQ(ref[0].size(), h.in.plan.total_dev_frames);
    double worst = 0;
    for (const auto& [i, block] : h.table) {
      ASSERT_EQ(block->rate, dr);
      for (int c = 0; c < 2; ++c) {
        const auto& seg = block->channels[c];
        for (std::size_t k = 0; k < seg.size(); ++k) {
          const std::uint64_t f = i * h.in.plan.dev_seg_frames + k;
          if (f < ref[c].size()) worst = std::max(worst, std::fabs(double(seg[k]) - ref[c][f]));
        }
      }
    }
    EXPECT_LT(worst, 1e-4) << sr << "->" << dr;
  }
}

// The failing reports of one streak, in order, and the streak its recovery ended.
struct StreakSeen {
  std::vector<std::uint32_t> streaks;
  std::vector<Clock::time_point> since;
  std::uint32_t recovered = 0;
};
std::vector<StreakSeen> streaks_reported(const std::vector<ReadHealth>& reports) {
  std::vector<StreakSeen> out;
  bool open = false;
  for (const auto& r : reports) {
    if (!open) out.emplace_back();
    if (auto* f = std::get_if<ReadsFailing>(&r)) {
      out.back().streaks.push_back(f->streak);
      out.back().since.push_back(f->since);
      open = true;
    } else {
      out.back().recovered = std::get<ReadsRecovered>(r).streak;
      open = false;
    }
  }
  return out;
}

TEST(FillWorker, TransientFailuresHoldReportAndRecover) {
  FillHarness h(48000, 48000, 48000);
  for (int i = 0; i < 5; ++i) h.source->failures.push_back("range fetch failed: refused");
  h.stop_when_satisfied();
  EXPECT_TRUE(std::holds_alternative<fill_exit::Cancelled>(run_fill(h.in)));
  EXPECT_EQ(std::vector<std::chrono::milliseconds>(h.sleeps.begin(), h.sleeps.begin() + 5),
            (std::vector<std::chrono::milliseconds>{100ms, 200ms, 300ms, 400ms, 500ms}));
  // The owner hears of the streak once when it starts and once when it ends.
  ASSERT_EQ(h.reports.size(), 2u);
  const auto& failing = std::get<ReadsFailing>(h.reports[0]);
  EXPECT_EQ(failing.streak, 1u);
  EXPECT_EQ(failing.segment, 0u);
  EXPECT_EQ(failing.error, "range fetch failed: refused");
  EXPECT_EQ(failing.since, Clock::time_point{} + 1h);  // when the first failed read began
  EXPECT_EQ(std::get<ReadsRecovered>(h.reports[1]).streak, 5u);
  // The diagnostics record the streak's start and its end.
  EXPECT_EQ(h.events, (std::vector<std::string>{"native_audio.fill_read_failing", "native_audio.fill_read_recovered"}));
}

// A long outage reaches the owner (and so the page) and the diagnostics only at the first failed
// read of the streak and at every fortieth, each time with the streak as it stands.
TEST(FillWorker, FailedReadsAreReportedAtTheFirstAndEveryFortieth) {
  struct Case {
    std::uint32_t failures;
    std::vector<std::uint32_t> reported;
  } cases[] = {{1, {1}}, {17, {1}}, {39, {1}}, {40, {1, 40}}, {81, {1, 40, 80}}};
  for (const auto& c : cases) {
    FillHarness h(48000, 48000, 48000);
    for (std::uint32_t i = 0; i < c.failures; ++i) h.source->failures.push_back("range fetch failed: x");
    std::vector<std::uint32_t> recorded;
    h.in.diag = [&](std::string_view ev, std::uint8_t, std::string_view, diagnostics::Fields f) {
      if (ev == "native_audio.fill_read_failing") recorded.push_back(std::get<std::int64_t>(f.at("streak").value()));
    };
    h.stop_when_satisfied();
    run_fill(h.in);
    const auto seen = streaks_reported(h.reports);
    ASSERT_EQ(seen.size(), 1u) << c.failures;
    EXPECT_EQ(seen[0].streaks, c.reported) << c.failures;
    EXPECT_EQ(seen[0].since, std::vector<Clock::time_point>(c.reported.size(), Clock::time_point{} + 1h))
        << c.failures;
    EXPECT_EQ(seen[0].recovered, c.failures);
    EXPECT_EQ(recorded, c.reported) << c.failures;
    EXPECT_EQ(h.sleeps[c.failures - 1], std::min<std::chrono::milliseconds>(100ms * c.failures, 2000ms));
  }
}

// A read that succeeds ends the streak: the next failure starts a new one at 1, from its own time.
TEST(FillWorker, ASuccessfulReadStartsTheNextStreakAfresh) {
  FillHarness h(48000, 48000, 48000);
  for (int i = 0; i < 3; ++i) h.source->failures.push_back("range fetch failed: first");
  auto install = h.in.send;
  bool second = false;
  h.in.send = [&, install](Cmd c) {
    if (!second && std::holds_alternative<cmd::InstallSegment>(c)) {
      second = true;  // the read of the next segment fails twice
      h.source->failures.assign(2, "range fetch failed: second");
    }
    return install(std::move(c));
  };
  h.stop_when_satisfied();
  EXPECT_TRUE(std::holds_alternative<fill_exit::Cancelled>(run_fill(h.in)));
  const auto seen = streaks_reported(h.reports);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].streaks, std::vector<std::uint32_t>{1});
  EXPECT_EQ(seen[0].recovered, 3u);
  EXPECT_EQ(seen[1].streaks, std::vector<std::uint32_t>{1});
  EXPECT_EQ(seen[1].recovered, 2u);
  // The second streak began after the first one's holds of 100, 200 and 300 ms.
  EXPECT_EQ(seen[1].since, std::vector<Clock::time_point>{Clock::time_point{} + 1h + 600ms});
  EXPECT_EQ(std::get<ReadsFailing>(h.reports[2]).segment, 1u);
  EXPECT_EQ(h.sleeps[3], 100ms);  // the hold starts over with the streak
}

// Installs sent before a refusal round may be refused while the worker holds; those refusals
// belong to the round it is already in, so they neither start another round nor bring the
// worker nearer its exit.
TEST(FillWorker, RefusalsArrivingDuringTheHoldBelongToThatRound) {
  FillHarness h(48000, 48000, 48000);
  bool refused_once = false;
  h.refuse = [&](const cmd::InstallSegment&) { return !std::exchange(refused_once, true); };
  std::size_t holds = 0;
  h.on_sleep = [&](FillHarness& f) {
    if (f.sleeps.back() == 30ms) {
      *f.in.stop = true;
      return;
    }
    if (++holds == 1) f.fb->seg_refusals += 1;  // a late refusal of an install sent before the round
  };
  std::vector<std::int64_t> rounds;
  h.in.diag = [&](std::string_view ev, std::uint8_t, std::string_view, diagnostics::Fields f) {
    if (ev == "native_audio.fill_install_refused") rounds.push_back(std::get<std::int64_t>(f.at("round").value()));
  };
  EXPECT_TRUE(std::holds_alternative<fill_exit::Cancelled>(run_fill(h.in)));
  EXPECT_EQ(rounds, std::vector<std::int64_t>{1});
  EXPECT_EQ(h.sleeps.front(), 100ms);
  EXPECT_EQ(h.table.size(), h.in.plan.seg_count);  // the window was filled after the one round
}

TEST(FillWorker, ExitsOnChangedSourceAndOnRepeatedRefusals) {
  {
    FillHarness h(48000, 48000, 48000);
    h.source->failures.push_back("source changed: expected 206 for a range read, got 200 OK");
    const auto e = run_fill(h.in);
    ASSERT_TRUE(std::holds_alternative<fill_exit::SourceChanged>(e));
    EXPECT_EQ(fill_exit_debug(e), "SourceChanged(\"source changed: expected 206 for a range read, got 200 OK\")");
  }
  {
    FillHarness h(48000, 48000, 48000);
    h.refuse = [](const cmd::InstallSegment&) { return true; };
    const auto e = run_fill(h.in);
    ASSERT_TRUE(std::holds_alternative<fill_exit::InstallsRefused>(e));
    EXPECT_EQ(std::get<fill_exit::InstallsRefused>(e).rounds, 12u);
    EXPECT_EQ(fill_exit_debug(e),
              "InstallsRefused { rounds: 12, reason: \"segment rate/length disagrees with the table\" }");
    // Holds of 100 ms per round, capped at 2000 ms, between the refusal rounds.
    EXPECT_EQ(h.sleeps.front(), 100ms);
    EXPECT_EQ(h.sleeps.back(), 1100ms);
    EXPECT_EQ(h.sleeps.size(), 11u);
  }
  {
    // A refusal recorded for an older epoch before this worker started is not this worker's.
    FillHarness h(48000, 48000, 48000);
    h.fb->last_seg_refusal = (h.in.gen << 32) | 8;
    h.fb->seg_refusals = 3;
    h.stop_when_satisfied();
    EXPECT_TRUE(std::holds_alternative<fill_exit::Cancelled>(run_fill(h.in)));
    EXPECT_TRUE(h.events.empty());
  }
}

TEST(FillWorker, FollowsASeekAndEvictsWhatFellOutOfTheWindow) {
  FillHarness h(48000, 48000, 48000 * 60);
  int rests = 0;
  h.on_sleep = [&](FillHarness& f) {
    if (f.sleeps.back() != 30ms) return;
    if (++rests == 1) {
      EXPECT_EQ(f.table.size(), 33u);  // 24 s ahead of frame 0
      f.fb->play_frame = 48000 * 50;   // seek to 50 s
    } else {
      *f.in.stop = true;
    }
  };
  run_fill(h.in);
  // 8 s behind 50 s reaches back to segment 56; everything before it left.
  std::vector<std::uint64_t> ev = h.evicted;
  std::sort(ev.begin(), ev.end());
  std::vector<std::uint64_t> want_ev;
  for (std::uint64_t i = 0; i < 33; ++i) want_ev.push_back(i);
  EXPECT_EQ(ev, want_ev);
  EXPECT_EQ(h.table.begin()->first, 56u);
  EXPECT_EQ(h.table.rbegin()->first, 79u);  // the last segment of the file
}

TEST(FillWorker, SpawnedWorkerReportsItsExitOnce) {
  FillHarness h(48000, 48000, 48000);
  h.source->failures.push_back("source changed: entity tag moved (\"v1\" -> None)");
  auto faults = std::make_shared<std::vector<std::string>>();
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  h.in.on_fault = [faults, done](std::string reason) {
    faults->push_back(std::move(reason));
    done->set_value();
  };
  h.in.clock = nullptr;
  h.in.sleep = nullptr;
  auto handle = spawn_fill("commit", std::move(h.in));
  ASSERT_TRUE(handle);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(faults->size(), 1u);
  EXPECT_TRUE(faults->front().starts_with("SourceChanged(")) << faults->front();
}

}  // namespace
}  // namespace native_audio::streamsrc
