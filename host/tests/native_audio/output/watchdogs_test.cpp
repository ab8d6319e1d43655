// The open-error classifier, the device-call tracker's timelines and the delivery watchdog's
// window classifier, debounce, caps, refusal records and duration texts.
#include <gtest/gtest.h>

#include <thread>

#include "native_audio/output/delivery_watchdog.h"
#include "native_audio/output/device_call_watchdog.h"
#include "native_audio/output/output_backend.h"
#include "owner_rig.h"

namespace native_audio {
namespace {

// Classification searches the text for known markers: symbolic names, or the same HRESULT as
// signed decimal or hex. For example, 0x8889000A read as a signed 32-bit number is -2004287478, so
// both rows are busy. A text with no marker is Other, and the message itself is kept unchanged.
TEST(OpenErrorTest, ClassifierTable) {
  struct Case {
    const char* message;
    OpenErrorKind kind;
  } cases[] = {
      {"build_output_stream failed: AUDCLNT_E_DEVICE_IN_USE", OpenErrorKind::DeviceBusy},
      {"code -2004287478", OpenErrorKind::DeviceBusy},
      {"hr 0x8889000A", OpenErrorKind::DeviceBusy},
      {"AUDCLNT_E_DEVICE_INVALIDATED", OpenErrorKind::DeviceGone},
      {"x -2004287484", OpenErrorKind::DeviceGone},
      {"AUDCLNT_E_ENDPOINT_CREATE_FAILED", OpenErrorKind::DeviceGone},
      {"-2004287473", OpenErrorKind::DeviceGone},
      {"no default output device", OpenErrorKind::DeviceGone},
      {"AUDCLNT_E_UNSUPPORTED_FORMAT", OpenErrorKind::FormatRefused},
      {"-2004287480", OpenErrorKind::FormatRefused},
      {"no default output config: timeout", OpenErrorKind::Other},
      {"0x8889000a", OpenErrorKind::Other},  // case-sensitive
      // The first marker in table order wins, wherever it stands in the text.
      {"no default output device; AUDCLNT_E_DEVICE_IN_USE", OpenErrorKind::DeviceBusy},
  };
  for (const auto& c : cases) {
    const OpenError e = OpenError::classify(c.message);
    EXPECT_EQ(e.kind, c.kind) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
  EXPECT_EQ(OpenError::classify("no default output device").to_string(), "no default output device [device_gone]");
}

// ---- device-call tracker ----

using owner_watchdog::CallTracker;
using owner_watchdog::DeviceCallStage;
using owner_watchdog::Verdict;
using owner_watchdog::VerdictKind;

// Packs a call number above a one-byte stage, as the beacon publishes it: call 1 in stage Entered
// (1) is 257.
std::uint64_t word(std::uint64_t call, DeviceCallStage s) { return call * 256 + static_cast<std::uint8_t>(s); }

// Feeds `polls` quiet poll periods of `w`, collecting verdicts with the poll number (from 1).
void polls(CallTracker& t, std::uint64_t w, int n, std::vector<std::pair<int, Verdict>>& out, int& clock) {
  // The clock is the caller's, so poll numbers run on across several calls and a verdict can be
  // placed on one timeline. A true second argument to observe marks a poll period that passed;
  // eight of them make the 2000 ms at which a call is slow, so one counts as 250 ms.
  for (int i = 0; i < n; ++i) {
    ++clock;
    for (auto& v : t.observe(w, true)) out.emplace_back(clock, v);
  }
}

// Seven polls are 1750 ms, one short of the slow limit, so neither the wait nor the return to idle
// gives a verdict.
TEST(CallTrackerTest, ShortCallReportsNothing) {
  CallTracker t;
  std::vector<std::pair<int, Verdict>> out;
  int clock = 0;
  // The first sight of a call starts its timing and adds no time, which is why the later polls
  // divide evenly into the limits.
  EXPECT_TRUE(t.observe(word(1, DeviceCallStage::Entered), false).empty());
  polls(t, word(1, DeviceCallStage::Entered), 7, out, clock);
  EXPECT_TRUE(t.observe(0, false).empty());
  EXPECT_TRUE(out.empty());
}

// Twelve polls are 3000 ms. Slow is reported once at the eighth and not repeated, and the return
// stays silent because a recovery follows only a call that was flagged as unresponsive.
TEST(CallTrackerTest, ThreeSecondCallIsSlowOnceAndSilentOnReturn) {
  CallTracker t;
  std::vector<std::pair<int, Verdict>> out;
  int clock = 0;
  t.observe(word(1, DeviceCallStage::Entered), false);
  polls(t, word(1, DeviceCallStage::Entered), 12, out, clock);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, 8);
  EXPECT_EQ(out[0].second, (Verdict{VerdictKind::Slow, "entered", 1, 2000}));
  EXPECT_TRUE(t.observe(0, false).empty());
}

// Polls 8 and 20 reach 2000 and 5000 ms. After that each further poll gives an update, here polls
// 21 to 24, so six verdicts come out, and the return reports the full 6000 ms.
TEST(CallTrackerTest, SixSecondCallGoesSlowUnresponsiveUpdatesThenRecovers) {
  CallTracker t;
  std::vector<std::pair<int, Verdict>> out;
  int clock = 0;
  t.observe(word(3, DeviceCallStage::Entered), false);
  polls(t, word(3, DeviceCallStage::Entered), 24, out, clock);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0], (std::pair<int, Verdict>{8, {VerdictKind::Slow, "entered", 3, 2000}}));
  EXPECT_EQ(out[1], (std::pair<int, Verdict>{20, {VerdictKind::Unresponsive, "entered", 3, 5000}}));
  EXPECT_EQ(out[2], (std::pair<int, Verdict>{21, {VerdictKind::Update, "entered", 3, 5250}}));
  EXPECT_EQ(out[3], (std::pair<int, Verdict>{22, {VerdictKind::Update, "entered", 3, 5500}}));
  const auto rec = t.observe(0, false);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0], (Verdict{VerdictKind::Recovery, "entered", 3, 6000}));
}

// Time spent deriving is the program's own work and not a device that hangs, so it is kept out of
// the unresponsive total. After 16 deriving polls, 20 building polls are still needed: the flag
// comes at poll 36 and reports 5000 ms, not 9000.
TEST(CallTrackerTest, DerivingCountsTowardSlowButNotUnresponsive) {
  CallTracker t;
  std::vector<std::pair<int, Verdict>> out;
  int clock = 0;
  t.observe(word(2, DeviceCallStage::Entered), false);
  polls(t, word(2, DeviceCallStage::Deriving), 16, out, clock);   // 4 s deriving
  polls(t, word(2, DeviceCallStage::Building), 24, out, clock);   // 6 s building
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0], (std::pair<int, Verdict>{8, {VerdictKind::Slow, "deriving", 2, 2000}}));
  EXPECT_EQ(out[1], (std::pair<int, Verdict>{36, {VerdictKind::Unresponsive, "building", 2, 5000}}));
}

// A new call number proves that the previous call returned, even if the idle word between them was
// missed. The old call gets its recovery with its own stage and time, and the new one starts from
// zero.
TEST(CallTrackerTest, NewCallWhileFlaggedRecoversTheOldOne) {
  CallTracker t;
  std::vector<std::pair<int, Verdict>> out;
  int clock = 0;
  t.observe(word(5, DeviceCallStage::Closing), false);
  polls(t, word(5, DeviceCallStage::Closing), 20, out, clock);
  ASSERT_EQ(out.back().second.kind, VerdictKind::Unresponsive);
  auto v = t.observe(word(6, DeviceCallStage::Entered), false);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], (Verdict{VerdictKind::Recovery, "closing", 5, 5000}));
  out.clear();
  // Seven polls stay under the slow limit; time carried over from the old call would already have
  // brought a verdict here.
  polls(t, word(6, DeviceCallStage::Entered), 7, out, clock);
  EXPECT_TRUE(out.empty()) << "the new call is watched from zero";
  // The watchdog ends while flagged: one recovery.
  polls(t, word(6, DeviceCallStage::Entered), 13, out, clock);
  // Twenty polls in all have flagged call 6. Finishing must close that flag, or its consumers
  // would go on showing an unresponsive engine after the watchdog has ended.
  const auto fin = t.finish();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].kind, VerdictKind::Recovery);
  EXPECT_EQ(fin[0].call, 6u);
}

// A word is idle when its call number is 0, whatever the stage byte says, or when the stage is not
// a known one. Querying (5) is the highest known stage, so 6 reads as idle.
TEST(CallTrackerTest, IdleWords) {
  EXPECT_TRUE(owner_watchdog::word_is_idle(0));
  EXPECT_TRUE(owner_watchdog::word_is_idle(255));
  EXPECT_TRUE(owner_watchdog::word_is_idle(256 * 4 + 6));
  EXPECT_FALSE(owner_watchdog::word_is_idle(256 * 4 + 5));
}

// Ending a call sets the word to 0, but the owner keeps the count, so the next begin is call 2.
// That lets a watcher that slept through the idle moment still tell the two calls apart.
TEST(BeaconTest, OwnerMarksCallsAndStages) {
  auto b = owner_watchdog::Beacon::make();
  b.owner->begin(DeviceCallStage::Entered);
  EXPECT_EQ(b.watcher.word->load(), 256u + 1);
  b.owner->set_stage(DeviceCallStage::Querying);
  EXPECT_EQ(b.watcher.word->load(), 256u + 5);
  b.owner->end();
  EXPECT_EQ(b.watcher.word->load(), 0u);
  b.owner->begin(DeviceCallStage::Closing);
  EXPECT_EQ(b.watcher.word->load(), 2 * 256u + 4);
  int w = 0;
  // Two wake-ups are waiting after two begins, one stage change and one end; the third receive
  // finds the channel empty.
  EXPECT_EQ(b.watcher.wake->try_recv(w), RecvStatus::Value);
  EXPECT_EQ(b.watcher.wake->try_recv(w), RecvStatus::Value);
  EXPECT_EQ(b.watcher.wake->try_recv(w), RecvStatus::Timeout) << "a stage change sends no wake-up";
}

// ---- delivery watchdog ----

using namespace watchdog;

// Builds a window of half a second, in which a 48000 Hz device should take 24000 frames. The
// earlier snapshot keeps its default counters, so the values passed in are the differences the
// classifier sees.
WindowInputs window(std::uint64_t frames, std::uint64_t playing_frames, float out_peak, float content_peak = 0,
                    float volume = 1, std::uint64_t callbacks = 10, std::uint64_t contended = 0) {
  WindowInputs w;
  w.prev.t_us = 1'000'000;
  w.cur.t_us = 1'500'000;
  w.cur.frames = frames;
  w.cur.playing_frames = playing_frames;
  w.cur.callbacks = callbacks;
  w.cur.contended = contended;
  w.device_rate = 48000;
  w.playing = true;
  w.output_peak = out_peak;
  w.content_peak = content_peak;
  w.volume = volume;
  return w;
}

// The checks have an order, and the first that applies names the window. The three windows
// prepared here are healthy except for one changed field, which shows that this field alone
// decides. In the table, 2400 frames are exactly a tenth of the expected 24000 and pass, while
// 11999 playing frames are just under half of the window.
TEST(DeliveryClassifierTest, Table) {
  struct Case {
    const char* name;
    WindowInputs w;
    WindowClass expect;
  };
  auto gen_change = window(24000, 24000, 0.5f);
  gen_change.cur.gen = 2;
  auto no_output = window(24000, 24000, 0.5f);
  no_output.device_rate = 0;
  auto stopped = window(24000, 24000, 0.5f);
  stopped.playing = false;
  Case cases[] = {
      {"generation change first", gen_change, WindowClass::GenerationChange},
      {"no output", no_output, WindowClass::NoOutput},
      {"not playing", stopped, WindowClass::NotPlaying},
      {"stalled below a tenth", window(2399, 2399, 0.5f), WindowClass::Stalled},
      {"a tenth is enough", window(2400, 2400, 0.5f), WindowClass::Healthy},
      {"partly playing", window(24000, 11999, 0.0f), WindowClass::PartlyPlaying},
      {"sound out", window(24000, 24000, 1e-6f), WindowClass::Healthy},
      {"silent with real content", window(24000, 24000, 0.0f, 0.5f, 1.0f), WindowClass::Silent},
      {"silent content at zero volume", window(24000, 24000, 0.0f, 0.5f, 0.01f), WindowClass::Healthy},
      {"quiet content", window(24000, 24000, 0.0f, 0.0005f, 1.0f), WindowClass::Healthy},
      {"half contended", window(24000, 24000, 0.0f, 0.0f, 1.0f, 10, 5), WindowClass::Silent},
      {"under half contended", window(24000, 24000, 0.0f, 0.0f, 1.0f, 10, 4), WindowClass::Healthy},
      {"no callbacks", window(24000, 24000, 0.0f, 0.0f, 1.0f, 0, 0), WindowClass::Healthy},
  };
  // Zero output is a divergence only if something should have been heard: loud content at a usable
  // volume, or at least half of the callbacks contended. 5 of 10 is silent and 4 of 10 is not, and
  // a window without callbacks has no share to judge and stays healthy.
  for (const auto& c : cases) EXPECT_EQ(classify_window(c.w), c.expect) << c.name;
}

// A divergence needs two bad windows in a row, whatever mix of stalled and silent they are, so a
// single hiccup gives no edge.
TEST(DivergenceTrackerTest, DebounceEdgesAndReasons) {
  DivergenceTracker t;
  // One stalled window between healthy ones: nothing.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(t.step(WindowClass::Stalled, 0, 500000, 1, 1)));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(t.step(WindowClass::Healthy, 500000, 1000000, 1, 1)));
  // Stalled, silent, healthy: one "stalled" divergence of the two windows.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(t.step(WindowClass::Stalled, 1000000, 1500000, 1, 1)));
  auto start = t.step(WindowClass::Silent, 1500000, 2000000, 1, 7);
  ASSERT_TRUE(std::holds_alternative<StartEdge>(start));
  // The kind and the start time come from the first bad window, the source generation from the
  // window that confirmed it: 7, although the first one passed 1.
  EXPECT_EQ(std::get<StartEdge>(start).kind, "stalled");
  EXPECT_EQ(std::get<StartEdge>(start).start_us, 1000000u);
  EXPECT_EQ(std::get<StartEdge>(start).source_gen, 7u);
  auto end = t.step(WindowClass::Healthy, 2000000, 2500000, 1, 7);
  ASSERT_TRUE(std::holds_alternative<EndEdge>(end));
  EXPECT_EQ(std::get<EndEdge>(end).reason, "recovered");
  // The bad stretch ends where the healthy window begins: from 1000000 to 2000000 µs is one
  // second.
  EXPECT_DOUBLE_EQ(std::get<EndEdge>(end).duration_s, 1.0);

  struct Ending {
    WindowClass c;
    const char* reason;
  } endings[] = {{WindowClass::NotPlaying, "transport_stopped"},
                 {WindowClass::NoOutput, "transport_stopped"},
                 {WindowClass::GenerationChange, "generation_change"},
                 {WindowClass::PartlyPlaying, "recovered"}};
  for (const auto& e : endings) {
    // A new tracker per ending; two silent windows first open the divergence that the tested class
    // then closes.
    DivergenceTracker d;
    d.step(WindowClass::Silent, 0, 500000, 1, 1);
    ASSERT_TRUE(std::holds_alternative<StartEdge>(d.step(WindowClass::Silent, 500000, 1000000, 1, 1)));
    auto edge = d.step(e.c, 1000000, 1500000, 1, 1);
    ASSERT_TRUE(std::holds_alternative<EndEdge>(edge));
    EXPECT_EQ(std::get<EndEdge>(edge).reason, e.reason);
  }
}

// The first 20 calls record, the 21st gives the one notice that records stop, and the remaining 4
// are skipped. A cap built for soak runs has no limit.
TEST(RecordCapTest, ProductionRecordsTwentyThenOneNotice) {
  RecordCap cap(false);
  int record = 0, notice = 0, skip = 0;
  for (int i = 0; i < 25; ++i) {
    switch (cap.next()) {
      case RecordCap::Decision::Record: ++record; break;
      case RecordCap::Decision::Notice: ++notice; break;
      case RecordCap::Decision::Skip: ++skip; break;
    }
  }
  EXPECT_EQ(record, 20);
  EXPECT_EQ(notice, 1);
  EXPECT_EQ(skip, 4);
  RecordCap soak(true);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(soak.next(), RecordCap::Decision::Record);
}

// Larger units appear only when they are needed, and fields after the first are padded to two
// digits: 3723.5 is 3600 + 2 * 60 + 3.5, so 1h02m03.5s. A negative duration is shown as zero.
TEST(FmtDurTest, Table) {
  EXPECT_EQ(fmt_dur(3.54), "3.5s");
  EXPECT_EQ(fmt_dur(123.5), "2m03.5s");
  EXPECT_EQ(fmt_dur(3723.5), "1h02m03.5s");
  EXPECT_EQ(fmt_dur(-1), "0.0s");
  EXPECT_EQ(fmt_dur(60), "1m00.0s");
}

TEST(RefusalDecodeTest, KeepsTheWholeGeneration) {
  // A generation from client block 3: its high bits do not survive the packed word.
  const std::uint64_t gen = (std::uint64_t{3} << 32) + 17;
  // Packed layout: the reason in the low 8 bits, the epoch in the next 28 and the generation from
  // bit 36 up. Only 28 bits of the generation fit, so 3 * 2^32 + 17 is stored as 17 and the
  // decoder needs the full value beside the word.
  const std::uint64_t word = (gen << 36) + ((42 * 256 + 2) & ((std::uint64_t{1} << 36) - 1));
  const DecodedRefusal d = decode_refusal(word, gen);
  EXPECT_EQ(d.gen, gen);
  EXPECT_EQ(d.epoch, 42u);
  EXPECT_EQ(d.reason, "table rate disagrees with the device");
  EXPECT_EQ(refusal_reason_text(1), "non-advancing (gen, epoch) pair");
  EXPECT_EQ(refusal_reason_text(3), "non-advancing pair at reconfigure");
  // Codes without a text give "unknown" instead of failing.
  EXPECT_EQ(refusal_reason_text(9), "unknown");
}

// ---- the reporter, fed windows by hand ----

struct ReporterRig {
  // The members are shared pointers, so what a test writes into them between steps is what the
  // reporter reads.
  SoakShared s;
  std::vector<std::pair<std::string, diagnostics::Fields>> diags;
  ReporterRig() {
    s.events = std::make_shared<EventQueue>(1024);
    s.counters = std::make_shared<DeliveryCounters>();
    s.playing_flag = std::make_shared<std::atomic<bool>>(true);
    s.device_rate = std::make_shared<std::atomic<std::uint32_t>>(48000);
    s.device_gen = std::make_shared<std::atomic<std::uint64_t>>(1);
    s.feedback = std::make_shared<EngineFeedback>();
    s.delivery_slot = std::make_shared<Slot<DeliveryState>>();
    s.table_refusal_slot = std::make_shared<Slot<TableRefusalState>>();
  }
  Reporter make(bool soak) {
    // The sink keeps the record name and the fields and drops the level and the text. It captures
    // the rig, so the rig must outlive the reporter made here.
    return Reporter(s, soak, [this](std::string_view e, std::uint8_t, std::string_view, diagnostics::Fields f) {
      diags.emplace_back(std::string(e), std::move(f));
    });
  }
  // One window of healthy (true) or stalled (false) delivery.
  void deliver(bool healthy) {
    // The counters are running totals, as the reporter compares snapshots. 24000 more frames are a
    // full half-second window at 48000 Hz; adding nothing is a stalled one.
    const std::uint64_t n = healthy ? 24000 : 0;
    s.counters->frames += n;
    s.counters->playing_frames += n;
    s.counters->callbacks += healthy ? 50 : 0;
    if (healthy) atomic_max_f32(s.counters->output_peak, 0.25f);
  }
  std::size_t count(std::string_view e) const {
    std::size_t n = 0;
    for (auto& d : diags) n += d.first == e;
    return n;
  }
  // Takes the events out of the queue, so a second call returns just those that came later.
  std::vector<EngineEvent> events() {
    std::vector<EngineEvent> out;
    while (auto e = s.events->try_pop()) out.push_back(*e);
    return out;
  }
};

TEST(DeliveryReporterTest, TwoStalledWindowsPublishADivergenceAndTheHealthyOneClearsIt) {
  ReporterRig rig;
  rig.s.counters->gen = 9;
  Reporter r = rig.make(false);
  std::uint64_t t = 0;
  // Sets the first snapshot at time 0; the later steps are measured against the one before them.
  r.start(t);
  rig.deliver(false);
  r.step(t += 500000);
  EXPECT_FALSE(rig.s.delivery_slot->get().has_value());
  rig.deliver(false);
  r.step(t += 500000);
  auto d = rig.s.delivery_slot->get();
  ASSERT_TRUE(d.has_value());
  // Kind, device generation 1, source generation 9 and the start in milliseconds. The start is 0,
  // where the first stalled window began, although the divergence was confirmed only at 1000.
  EXPECT_EQ(*d, (DeliveryState{"stalled", 1, 9, 0}));
  ASSERT_EQ(rig.count("native_audio.delivery_divergence"), 1u);
  for (auto& [e, f] : rig.diags)
    if (e == "native_audio.delivery_divergence") { EXPECT_EQ(std::get<std::int64_t>(f.at("at_ms").value()), 0); }
  rig.deliver(true);
  r.step(t += 500000);
  EXPECT_FALSE(rig.s.delivery_slot->get().has_value());
  auto evs = rig.events();
  // One event per edge. The closing one carries zero generations and the length of the divergence,
  // 1000 ms for the two stalled windows.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(event_to_json(evs[0]),
            R"({"kind":"delivery","divergence":"stalled","diverged":true,"device_gen":1,"source_gen":9,"elapsed_ms":0})");
  EXPECT_EQ(event_to_json(evs[1]),
            R"({"kind":"delivery","divergence":"stalled","diverged":false,"device_gen":0,"source_gen":0,"elapsed_ms":1000})");
}

TEST(DeliveryReporterTest, ProductionCapsEdgesButSlotAndEventsFollowAll) {
  ReporterRig rig;
  Reporter r = rig.make(false);
  std::uint64_t t = 0;
  r.start(t);
  // 13 divergences = 26 edges (start and end each), by two stalled windows and a healthy one.
  for (int i = 0; i < 13; ++i) {
    rig.deliver(false);
    r.step(t += 500000);
    rig.deliver(false);
    r.step(t += 500000);
    rig.deliver(true);
    r.step(t += 500000);
  }
  // Start and recovery records share one allowance, so 26 edges leave 20 records and a single
  // notice. The cap limits diagnostics alone: the front end still gets all 26 events and the slot
  // is cleared after the last one.
  EXPECT_EQ(rig.count("native_audio.delivery_divergence") + rig.count("native_audio.delivery_recovered"), 20u);
  EXPECT_EQ(rig.count("native_audio.delivery_events_capped"), 1u);
  EXPECT_EQ(rig.events().size(), 26u);
  EXPECT_FALSE(rig.s.delivery_slot->get().has_value());
}

TEST(DeliveryReporterTest, RefusalRecordKeepsFullGenerationAndClearsOnlyOnAdvance) {
  ReporterRig rig;
  Reporter r = rig.make(false);
  std::uint64_t t = 0;
  r.start(t);
  const std::uint64_t gen = (std::uint64_t{2} << 32) + 5;
  rig.s.counters->gen = gen;
  // The engine runs epoch 11 and the refused table was epoch 12, so the refusal stands until the
  // engine holds something newer than what was refused.
  rig.s.counters->epoch = 11;
  rig.s.feedback->last_table_refusal_gen = gen;
  // Epoch 12 with reason 2, packed as in the decode test; the generation beside it supplies the
  // high bits that do not fit.
  rig.s.feedback->last_table_refusal = (gen << 36) + ((12 * 256 + 2) & ((std::uint64_t{1} << 36) - 1));
  rig.s.feedback->table_refusals = 1;
  rig.deliver(true);
  r.step(t += 500000);
  auto rec = rig.s.table_refusal_slot->get();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec, (TableRefusalState{gen, 12, "table rate disagrees with the device"}));
  // Nothing changed in the engine: the record stays.
  rig.deliver(true);
  r.step(t += 500000);
  EXPECT_TRUE(rig.s.table_refusal_slot->get().has_value());
  // A newer table of the same generation clears it.
  rig.s.counters->epoch = 13;
  rig.deliver(true);
  r.step(t += 500000);
  EXPECT_FALSE(rig.s.table_refusal_slot->get().has_value());
  auto evs = rig.events();
  ASSERT_EQ(evs.size(), 2u);
  // The clearing event repeats the refused pair with an empty reason. The generation is 2 * 2^32 +
  // 5 = 8589934597, unshortened.
  EXPECT_EQ(event_to_json(evs[1]), R"({"kind":"table_refused","refused":false,"gen":8589934597,"epoch":12,"reason":""})");
  EXPECT_EQ(rig.count("native_audio.engine_table_refused"), 1u);
}

TEST(DeliveryReporterTest, SoakSummaryEveryMinuteOfWindows) {
  ReporterRig rig;
  Reporter r = rig.make(true);
  std::uint64_t t = 0;
  r.start(t);
  for (int i = 0; i < 120; ++i) {
    rig.deliver(true);
    r.step(t += 500000);
  }
  // 120 windows of half a second bring two summaries. With no divergence in the run, uptime is 100
  // percent and the worst kind is null instead of an empty text.
  EXPECT_EQ(rig.count("native_audio.delivery_health"), 2u);
  for (auto& [e, f] : rig.diags)
    if (e == "native_audio.delivery_health") {
      EXPECT_DOUBLE_EQ(std::get<double>(f.at("uptime_pct").value()), 100.0);
      EXPECT_TRUE(std::holds_alternative<diagnostics::FieldValue::Null>(f.at("div_worst_kind").value()));
    }
}

}  // namespace
}  // namespace native_audio

// ---- the device-call watchdog watching a real owner ----

namespace native_audio {
namespace {

// Runs the owner and the watchdog on real threads that share a beacon. Each case holds the open at
// another point, and the published stage must tell that point: before the render is built, in a
// query, or after it.
TEST(DeviceCallWatchdogTest, HungOpenIsFlaggedAndReleasedInItsStage) {
  struct Case {
    sim::HangAt at;
    const char* stage;
  } cases[] = {{sim::HangAt::BeforeRender, "entered"},
               {sim::HangAt::InQuery, "querying"},
               {sim::HangAt::AfterRender, "building"}};
  for (const auto& c : cases) {
    testing::OwnerRig rig;
    // The gate has to be armed before the owner thread starts, or the open could run past it and
    // nothing would hang.
    rig.device->gate(c.at).arm();
    rig.device->script(sim::OpenScript::hang_at(c.at));
    auto events = std::make_shared<EventQueue>(64);
    auto mu = std::make_shared<std::mutex>();
    auto slot = std::make_shared<std::optional<owner_watchdog::EngineUnresponsiveState>>();
    // Short thresholds keep the test quick; the judgement is the same.
    std::thread watchdog(owner_watchdog::watchdog_loop, rig.beacon.watcher,
                         owner_watchdog::WatchdogSinks{events, mu, slot},
                         owner_watchdog::Thresholds{10, 40, 100});
    std::thread owner([&] { rig.run(); });
    auto flagged = [&] {
      std::lock_guard lock(*mu);
      return slot->has_value();
    };
    // Waits up to 300 * 5 ms = 1.5 s and leaves early once the record appears, well above the 100
    // ms threshold even on a slow machine.
    for (int i = 0; i < 300 && !flagged(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      // This lock ends with its block, before the gate is released, because the watchdog needs the
      // same mutex to clear the record.
      std::lock_guard lock(*mu);
      ASSERT_TRUE(slot->has_value()) << c.stage;
      EXPECT_EQ((*slot)->stage, c.stage);
      EXPECT_GE((*slot)->elapsed_ms, 100u);
    }
    rig.device->gate(c.at).release();
    // The owner is joined first, so the call has returned before the watchdog is told to stop.
    // Closing the wake channel is what ends its loop; without it the second join would not return.
    owner.join();
    rig.beacon.watcher.wake->close();
    watchdog.join();
    std::lock_guard lock(*mu);
    EXPECT_FALSE(slot->has_value()) << "the returned call clears the record";
    std::vector<std::string> seen;
    while (auto e = events->try_pop()) seen.push_back(event_to_json(*e));
    // One event for the flag and one for its clearing, in that order.
    ASSERT_EQ(seen.size(), 2u) << c.stage;
    EXPECT_NE(seen[0].find("\"unresponsive\":true"), std::string::npos);
    EXPECT_NE(seen[1].find("\"unresponsive\":false"), std::string::npos);
  }
}

}  // namespace
}  // namespace native_audio
