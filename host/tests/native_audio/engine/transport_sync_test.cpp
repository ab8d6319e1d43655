// Parameter changes while playing (`Cmd::Sync`): which of them re-anchor the page's clock and how,
// which move playback onto the stretched voice, and the look-ahead for missing segments
// (`first_hole`) that the render step relies on.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine_harness.h"

namespace native_audio::testing {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr double kBlockSeconds = 128.0 / kRate;

std::vector<AnchorEvent> anchors(const std::vector<EngineEvent>& ev) {
  std::vector<AnchorEvent> out;
  for (auto& e : ev)
    if (auto* p = std::get_if<AnchorEvent>(&e)) out.push_back(*p);
  return out;
}

NativeParams stretched(double rate, double semitones = 0.0) {
  NativeParams p;
  p.rate = rate;
  p.preserve_pitch = true;
  p.pitch_semitones = semitones;
  return p;
}

NativeParams with_loop_file(NativeParams p) {
  p.loop_file = true;
  return p;
}

NativeParams with_region(NativeParams p, double start, double end, bool loop) {
  p.region = {{start, end}};
  p.loop_region = loop;
  return p;
}

NativeParams with_volume(NativeParams p, double v) {
  p.volume = v;
  return p;
}

TEST(TransportSync, AnchorsOfEachKindOfChange) {
  struct Case {
    const char* name;
    NativeParams before, after;
    const char* anchor;  // nullptr: the change sends no anchor
    double anchor_rate;
    bool stretch_after;
  };
  const NativeParams plain;
  const Case cases[] = {
      {"stretch path: pitch only", stretched(1.5), stretched(1.5, 3.0), nullptr, 0, true},
      {"stretch path: rate", stretched(1.5), stretched(0.75), "sync", 0.75, true},
      {"stretch path: rate and pitch", stretched(1.5), stretched(0.75, -2.0), "sync", 0.75, true},
      {"stretch path: loop scope", stretched(1.5), with_loop_file(stretched(1.5)), "sync", 1.5, true},
      {"stretch path: volume only", stretched(1.5), with_volume(stretched(1.5), 0.5), nullptr, 0, true},
      {"direct path: volume only", plain, with_volume(plain, 0.5), nullptr, 0, false},
      {"direct path: loop the file", plain, with_loop_file(plain), "sync", 1.0, false},
      {"direct path: loop the region", with_region(plain, 0.5, 3.0, false), with_region(plain, 0.5, 3.0, true), "sync",
       1.0, false},
      {"direct path: the region moves", with_region(plain, 0.5, 3.0, false), with_region(plain, 0.5, 3.5, false),
       "sync", 1.0, false},
      {"direct path: a whole-file region loop becomes the file loop", with_region(plain, 0.0, 4.0, true),
       with_loop_file(plain), nullptr, 0, false},
      {"direct path: pitch migrates", plain, stretched(1.0, 3.0), "migrate", 1.0, true},
      {"direct path: rate migrates", plain, stretched(1.25), "migrate", 1.25, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(kRate);
    h.install(sine_buffer(2, kRate, 4.0, 440.0));
    h.play(1.0, c.before);
    h.render(kRate / 4);
    ASSERT_EQ(h.engine().stretch_active, c.before.rate != 1.0 || c.before.pitch_semitones != 0.0);
    h.drain_events();
    const double t = h.engine().now();
    const double at = kBlockSeconds + kBlockSeconds * std::floor(t / kBlockSeconds);
    h.sync(c.after);
    h.render(128);
    // One call applied the message, and its anchors are timed on that call's clock base.
    const std::uint64_t now_us = h.engine().mono_us_of(t), at_us = h.engine().mono_us_of(at);
    const auto an = anchors(h.drain_events());
    EXPECT_EQ(h.engine().stretch_active, c.stretch_after);
    if (!c.anchor) {
      EXPECT_TRUE(an.empty()) << an.front().reason;
      continue;
    }
    ASSERT_EQ(an.size(), 1u);
    EXPECT_EQ(an[0].reason, c.anchor);
    EXPECT_EQ(an[0].rate, c.anchor_rate);
    EXPECT_EQ(an[0].seq, h.engine().seq);
    if (std::string(c.anchor) == "sync" && c.stretch_after) {
      // The map changes at the next block boundary, and the anchor is the position there.
      EXPECT_EQ(an[0].mono_us, at_us);
      EXPECT_DOUBLE_EQ(an[0].pos_s, h.engine().voice().map().position_at(at));
    } else if (std::string(c.anchor) == "sync") {
      EXPECT_EQ(an[0].mono_us, now_us);
    }
  }
}

// A pitch-only change edits the voice's map at the next block boundary: the page's clock stays
// right without an anchor because the position and the rate go on unchanged.
TEST(TransportSync, APitchOnlyChangeEditsTheMapAtTheNextBlock) {
  Harness h(kRate);
  h.install(sine_buffer(2, kRate, 4.0, 440.0));
  h.play(1.0, stretched(1.5));
  h.render(kRate / 4);
  const double t = h.engine().now();
  const double at = kBlockSeconds + kBlockSeconds * std::floor(t / kBlockSeconds);
  const double before = h.engine().voice().map().position_at(at + 0.1);
  h.sync(stretched(1.5, 3.0));
  h.render(1);
  const auto& map = h.engine().voice().map();
  const MapSegment& last = map[map.size() - 1];
  EXPECT_EQ(last.wall, at);
  EXPECT_EQ(last.semitones, 3.0);
  EXPECT_EQ(last.rate, 1.5);
  EXPECT_DOUBLE_EQ(map.position_at(at + 0.1), before);
}

// Near the end of a file that does not loop, there is not enough left to bring the stretched
// voice in: the change is declined and playback finishes at rate 1 on the direct path.
TEST(TransportSync, ARateChangeTooCloseToTheEndIsDeclined) {
  for (const double margin : {-0.004, 0.004}) {
    SCOPED_TRACE(margin);
    Harness h(kRate);
    h.install(sine_buffer(2, kRate, 1.0, 440.0));
    const double lead = std::max(h.engine().voice().output_latency() + 0.02, 0.08);
    const double remaining = lead + 0.028 + margin;
    const auto played = static_cast<std::size_t>(std::llround((1.0 - remaining) * kRate / 128.0)) * 128;
    h.play(0.0);
    h.render(played);
    h.drain_events();
    const double here = h.engine().direct_pos / kRate;
    ASSERT_NEAR(1.0 - here, remaining, 64.0 / kRate);
    h.sync(stretched(1.5));
    const auto out = channel_of(h.render(kRate / 2), 2, 0);
    const auto ev = h.drain_events();
    const auto an = anchors(ev);
    const bool declined = 1.0 - here < lead + 0.028;
    EXPECT_EQ(declined, margin < 0);
    if (declined) {
      EXPECT_TRUE(an.empty());
      EXPECT_FALSE(h.engine().stretch_active);
      // The rest of the file plays at rate 1: it ends when the file's remaining frames are out.
      const auto [first, last] = sounding_span(out, 0.01f);
      EXPECT_EQ(first, 0u);
      EXPECT_NEAR(static_cast<double>(last) / kRate, 1.0 - here, 0.002);
    } else {
      ASSERT_FALSE(an.empty());
      EXPECT_EQ(an.front().reason, "migrate");
      EXPECT_EQ(an.front().rate, 1.5);
    }
    bool ended = false;
    for (const auto& e : ev)
      if (auto* p = std::get_if<PlayStateEvent>(&e); p && p->finish && p->reason == "end") ended = true;
    EXPECT_TRUE(ended);
  }
}

// A table of 8 segments of 0.5 s (4 s at 48 kHz), resident where `resident` says.
struct HoleRig {
  TransportEngine engine;
  explicit HoleRig(const std::vector<bool>& resident, std::uint64_t total_frames = 4 * kRate)
      : engine(kRate, 2, std::make_shared<const MonitorMatrices>(MonitorMatrices::fold(2))) {
    const std::uint64_t seg = kRate / 2;
    auto t = std::make_unique<SegSource>(SegSource::streamed(2, total_frames, seg, 1, kRate));
    for (std::size_t i = 0; i < resident.size() && i < t->slots.size(); ++i) {
      if (!resident[i]) continue;
      auto b = std::make_shared<SourceBuffer>();
      b->rate = kRate;
      b->channels.assign(2, std::vector<float>(std::min<std::uint64_t>(seg, total_frames - i * seg), 0.25f));
      t->slots[i] = b;
    }
    engine.set_table(std::move(t), 1);
  }
};

TEST(TransportFirstHole, ScansWrapsAndStops) {
  const std::vector<bool> all(8, true);
  auto except = [](std::initializer_list<std::size_t> holes) {
    std::vector<bool> r(8, true);
    for (auto i : holes) r[i] = false;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<bool> resident;
    NativeParams params;
    double from, span;
    std::optional<double> hole;
  };
  const NativeParams plain;
  const Case cases[] = {
      {"zero span", except({0, 1, 2}), plain, 0.0, 0.0, std::nullopt},
      {"negative span", except({0, 1, 2}), plain, 0.0, -1.0, std::nullopt},
      {"everything resident", all, plain, 0.0, 10.0, std::nullopt},
      {"a hole ahead", except({4}), plain, 1.2, 1.0, 2.0},
      {"a hole beyond the span", except({4}), plain, 1.2, 0.5, std::nullopt},
      {"a negative start scans from 0", except({0}), plain, -1.0, 0.1, 0.0},
      {"from the end on", except({7}), plain, 4.0, 1.0, std::nullopt},
      {"no wrap without a loop", except({0}), plain, 3.8, 1.0, std::nullopt},
      {"the file loop wraps to 0", except({0}), with_loop_file(plain), 3.8, 1.0, 0.0},
      {"the file loop scans on after the wrap", except({1}), with_loop_file(plain), 3.8, 1.0, 0.5},
      {"the region loop wraps to its start", except({2}), with_region(plain, 1.0, 2.5, true), 2.25, 0.5, 1.0},
      {"a region without loop scans to the file's end", except({5}), with_region(plain, 1.0, 2.5, false), 2.25, 0.5,
       2.5},
      // The frame at the loop's end is outside the loop.
      {"the loop end is not a hole", except({4}), with_region(plain, 1.0, 2.0, true), 1.9, 0.2, std::nullopt},
      {"a small loop under a long span", except({0, 1, 3, 4, 5, 6, 7}), with_region(plain, 1.0, 1.5, true), 1.0,
       100.0, std::nullopt},
      {"an empty region loop does not wrap", except({0}), with_region(plain, 4.5, 5.0, true), 3.8, 1.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HoleRig rig(c.resident);
    rig.engine.params = c.params;
    const auto hole = rig.engine.first_hole(c.from, c.span);
    EXPECT_EQ(hole.has_value(), c.hole.has_value());
    if (hole && c.hole) {
      EXPECT_DOUBLE_EQ(*hole, *c.hole);
    }
  }
}

TEST(TransportFirstHole, NothingWithoutATableAndNothingPastItsEnd) {
  TransportEngine bare(kRate, 2, std::make_shared<const MonitorMatrices>(MonitorMatrices::fold(2)));
  EXPECT_FALSE(bare.first_hole(0.0, 1.0));
  // A last segment shorter than the others: frames past the table's end are never holes.
  HoleRig rig(std::vector<bool>(8, true), 4 * kRate - 100);
  EXPECT_FALSE(rig.engine.first_hole(3.9, 1.0));
}

}  // namespace
}  // namespace native_audio::testing
