// Applying engine messages through the render step: ordering, installs and refusals, and the
// transport's answers as events.
#include <gtest/gtest.h>

#include <functional>

#include "engine_harness.h"

namespace native_audio::testing {
namespace {

constexpr std::uint32_t kRate = 48000;

std::vector<PlayStateEvent> play_states(const std::vector<EngineEvent>& ev) {
  std::vector<PlayStateEvent> out;
  for (auto& e : ev)
    if (auto* p = std::get_if<PlayStateEvent>(&e)) out.push_back(*p);
  return out;
}
std::vector<AnchorEvent> anchors(const std::vector<EngineEvent>& ev) {
  std::vector<AnchorEvent> out;
  for (auto& e : ev)
    if (auto* p = std::get_if<AnchorEvent>(&e)) out.push_back(*p);
  return out;
}

// A command needs the installed generation exactly and a sequence number above the last accepted
// one. A refused command leaves that number alone, so the cases share one harness and run in
// order: after base + 10 is taken, base + 9 fails as old, base + 11 and base + 12 fail on
// generation, and base + 13 passes.
TEST(EngineMessages, StaleGenerationsAndSequencesAreRefused) {
  Harness h(kRate);
  h.install(sine_buffer(2, kRate, 1.0, 440.0), 5);
  h.render(256);
  struct Case {
    const char* name;
    std::uint64_t gen, seq;
    bool accepted;
  };
  const std::uint64_t base = std::uint64_t{1} << 32;
  const std::vector<Case> cases = {
      {"first", 5, base + 10, true},        {"same seq", 5, base + 10, false},
      {"older seq", 5, base + 9, false},    {"stale gen", 4, base + 11, false},
      {"future gen", 6, base + 12, false},  {"newer seq", 5, base + 13, true},
  };
  for (const auto& c : cases) {
    h.send(cmd::Seek{NativeParams{}, c.seq, c.gen, 0.25});
    h.render(128);
    const auto ps = play_states(h.drain_events());
    EXPECT_EQ(ps.size(), c.accepted ? 1u : 0u) << c.name;
    EXPECT_EQ(h.engine().seq, c.accepted ? c.seq : h.engine().seq) << c.name;
  }
  EXPECT_EQ(h.engine().seq, base + 13);
}

// With no table nothing can sound, so no event is due, yet the command counts as accepted and its
// volume must stick.
TEST(EngineMessages, PlayWithoutTableOnlyTakesSeqAndParams) {
  Harness h(kRate);
  NativeParams p;
  p.volume = 0.5;
  // Before an install the current generation is 0, so 0 is what passes the generation check.
  h.send(cmd::Play{p, (std::uint64_t{1} << 32) + 1, 0, 0.0});
  h.render(256);
  EXPECT_TRUE(h.drain_events().empty());
  EXPECT_FALSE(h.engine().playing);
  EXPECT_EQ(h.engine().params.volume, 0.5);
  EXPECT_EQ(h.engine().seq, (std::uint64_t{1} << 32) + 1);
}

// A stop is answered even with nothing loaded. The rest position comes from the region sent with
// the command, here 0.4 s.
TEST(EngineMessages, StopWithoutTableRestsAtRegionStart) {
  Harness h(kRate);
  NativeParams p;
  p.region = {{0.4, 0.9}};
  h.send(cmd::Stop{p, (std::uint64_t{1} << 32) + 1, 0});
  h.render(128);
  const auto ps = play_states(h.drain_events());
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].reason, "stop");
  EXPECT_EQ(ps[0].pos_s, 0.4);
  EXPECT_FALSE(ps[0].playing);
}

TEST(EngineMessages, SeekWhilePausedAndResumeRules) {
  Harness h(kRate);
  h.install(sine_buffer(2, kRate, 2.0, 440.0));
  h.render(128);
  h.send(cmd::Seek{NativeParams{}, h.next_seq(), 1, 5.0});
  h.render(128);
  auto ps = play_states(h.drain_events());
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].reason, "seek");
  EXPECT_FALSE(ps[0].playing);
  EXPECT_EQ(ps[0].pos_s, 2.0) << "clamped to the duration";
  // Resume within 0.01 s of the end starts from 0.
  h.send(cmd::PlayPause{NativeParams{}, h.next_seq(), 1});
  h.render(128);
  ps = play_states(h.drain_events());
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].reason, "resume");
  EXPECT_EQ(ps[0].pos_s, 0.0);
  // Pause, then resume outside a region starts at the region start.
  h.render(kRate / 2);
  h.send(cmd::PlayPause{NativeParams{}, h.next_seq(), 1});
  h.render(128);
  ps = play_states(h.drain_events());
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].reason, "pause");
  // The resume call rendered 128 frames and the next render 24000, which makes about 0.503 s when
  // the pause lands.
  EXPECT_NEAR(ps[0].pos_s, 0.5, 0.01);
  NativeParams region;
  // 0.5 s lies before this region, so the resume jumps to 1.0 instead of carrying on.
  region.region = {{1.0, 1.5}};
  h.send(cmd::PlayPause{region, h.next_seq(), 1});
  h.render(128);
  ps = play_states(h.drain_events());
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].pos_s, 1.0);
}

// A pause, seek or stop of sounding playback asks the device, in the buffer where it took effect
// and only there, to drop what it still holds queued; commands that start sound or change nothing
// heard leave the queue alone.
TEST(EngineMessages, TransportChangesOfSoundingPlaybackAskForTheQueueToBeDropped) {
  struct Case {
    const char* what;
    bool playing_before;
    std::function<Cmd(Harness&)> command;
    bool drops;
  };
  // The stale pause carries sequence 1, far below the harness's counter, so it is refused and must
  // ask for nothing.
  const Case cases[] = {
      {"pause while playing", true, [](Harness& h) -> Cmd { return cmd::PlayPause{{}, h.next_seq(), 1}; }, true},
      {"seek while playing", true, [](Harness& h) -> Cmd { return cmd::Seek{{}, h.next_seq(), 1, 1.5}; }, true},
      {"stop while playing", true, [](Harness& h) -> Cmd { return cmd::Stop{{}, h.next_seq(), 1}; }, true},
      {"resume while paused", false, [](Harness& h) -> Cmd { return cmd::PlayPause{{}, h.next_seq(), 1}; }, false},
      {"seek while paused", false, [](Harness& h) -> Cmd { return cmd::Seek{{}, h.next_seq(), 1, 1.5}; }, false},
      {"stop while paused", false, [](Harness& h) -> Cmd { return cmd::Stop{{}, h.next_seq(), 1}; }, false},
      {"play while playing", true, [](Harness& h) -> Cmd { return cmd::Play{{}, h.next_seq(), 1, 0.5}; }, false},
      {"a stale pause", true, [](Harness&) -> Cmd { return cmd::PlayPause{{}, 1, 1}; }, false},
  };
  for (const auto& c : cases) {
    Harness h(kRate);
    h.install(sine_buffer(2, kRate, 3.0, 440.0));
    h.play(0.0);
    h.render(kRate / 4);
    if (!c.playing_before) {
      // This pause makes its own request, which render() throws away, so it can't be counted
      // against the command under test.
      h.send(cmd::PlayPause{{}, h.next_seq(), 1});
      h.render(256);
    }
    std::vector<float> buf(256 * 2);
    // Checks first that plain rendering asks for nothing, so a true result on the next call must
    // come from the command.
    EXPECT_FALSE((*h.step)(buf.data(), buf.size(), std::nullopt)) << c.what << ": with nothing applied";
    h.send(c.command(h));
    EXPECT_EQ((*h.step)(buf.data(), buf.size(), std::nullopt), c.drops) << c.what;
    EXPECT_FALSE((*h.step)(buf.data(), buf.size(), std::nullopt)) << c.what << ": asked once only";
  }
}

// A seek into audio not read yet holds at its new place and queues only silence while it waits:
// that silence is dropped too when the sound comes. A hold after the new place sounded, or in
// playback no seek moved, queues sound ahead of its silence and drops nothing.
TEST(EngineMessages, TheSoundASeekWaitedForDropsTheSilenceQueuedMeanwhile) {
  struct Case {
    const char* what;
    std::size_t resident_from, resident_to;  // segments of 0.1 s resident before the seek
    double seek_to;                          // negative: no seek
    std::size_t fill;                        // the first segment filled while held
    int drops_while_held, drops_at_refill;
  };
  // Segments 0 to 4 cover the first 0.5 s. A seek to 1.5 lands at segment 15 in a hole, so there
  // is one request for the seek and one at refill. A seek to 0.3 sounds for 0.2 s before the hole
  // at segment 5, leaving sound queued, so the refill asks for nothing. Playback without a seek
  // asks at neither point.
  const Case cases[] = {
      {"a seek into a hole", 0, 5, 1.5, 15, 1, 1},
      {"a seek that sounds, then a hole", 0, 5, 0.3, 5, 1, 0},
      {"playback into a hole", 0, 5, -1, 5, 0, 0},
  };
  for (const auto& c : cases) {
    Harness h(kRate);
    auto src = h.install_streamed(sine_buffer(2, kRate, 2.0, 440.0), kRate / 10);
    h.keep_window(src, c.resident_from, c.resident_to - c.resident_from);
    h.play(0.0);
    h.render(kRate / 10);
    // Calls the step directly to see its return value, which render() ignores, and counts the
    // callbacks that asked for a drop.
    auto asks = [&](std::size_t frames) {
      std::vector<float> buf(256 * 2);
      int n = 0;
      for (std::size_t done = 0; done < frames; done += 256) n += (*h.step)(buf.data(), buf.size(), std::nullopt) ? 1 : 0;
      return n;
    };
    if (c.seek_to >= 0) h.send(cmd::Seek{{}, h.next_seq(), 1, c.seek_to});
    // Long enough to reach the hole and hold there.
    EXPECT_EQ(asks(kRate), c.drops_while_held) << c.what;
    ASSERT_TRUE(h.engine().held) << c.what;
    // A refill waits for 0.75 s to be resident (or the rest of the file).
    for (std::size_t i = c.fill; i < std::min<std::size_t>(c.fill + 8, src.resident.size()); ++i) h.fill_segment(src, i);
    // Eight segments make 0.8 s, enough to pass the 0.75 s rule; from segment 15 only five remain,
    // 0.5 s, which is the rest of the file.
    EXPECT_EQ(asks(kRate / 10), c.drops_at_refill) << c.what;
    EXPECT_FALSE(h.engine().held) << c.what;
  }
}

// Two kinds of rejection are kept apart: an install that doesn't advance past the current table is
// declined, while one at the wrong rate, here 44100 Hz, is refused with a reason. In both cases
// generation 3 and epoch 100 stay.
TEST(EngineMessages, TableInstallsAndRefusals) {
  Harness h(kRate);
  auto buf = sine_buffer(2, kRate, 0.5, 440.0);
  h.install(buf, 3, 100);
  h.render(128);
  EXPECT_EQ(h.engine().gen, 3u);
  // Not advancing: same gen, older epoch.
  h.install(buf, 3, 99);
  // Wrong rate: refused with reason 2, old table stays.
  h.install(sine_buffer(2, 44100, 0.5, 440.0), 4, 101);
  h.render(128);
  auto& fb = h.engine().feedback();
  EXPECT_EQ(fb.declined_installs.load(), 1u);
  EXPECT_EQ(fb.table_refusals.load(), 1u);
  // The word packs three numbers: the reason in the low 8 bits, the epoch above them and the
  // generation from bit 36. Epoch 101 and reason 2 make 25858, added to 4 times 2^36.
  EXPECT_EQ(fb.last_table_refusal.load(), (std::uint64_t{4} << 36) + (101 * 256 + 2));
  EXPECT_EQ(h.engine().table()->epoch, 100u);
  EXPECT_EQ(h.engine().gen, 3u);
  // The refused buffers went to the dispose side.
  EXPECT_GE(h.drain_dispose(), 2u);
}

TEST(EngineMessages, SegmentInstallRefusalReasons) {
  Harness h(kRate);
  const std::uint64_t epoch = 500;
  // 100 frames in slots of 40 give slots of 40, 40 and 20 frames, so the last slot takes a block
  // of exactly 20 and the valid indexes are 0 to 2.
  h.send(make_install_table(2, 2, 100, 40, epoch, kRate, h.matrices_for(2)));
  h.render(128);
  ASSERT_EQ(h.engine().table()->slots.size(), 3u);
  auto block = [](std::size_t frames, std::uint32_t rate = kRate) {
    auto b = std::make_shared<SourceBuffer>();
    b->rate = rate;
    b->channels.assign(2, std::vector<float>(frames, 0.25f));
    return SharedBuffer(b);
  };
  struct Case {
    const char* name;
    cmd::InstallSegment m;
    std::uint64_t reason;
  };
  std::vector<Case> cases;
  cases.push_back({"wrong gen", {block(40), 1, epoch, 0}, 1});
  cases.push_back({"wrong epoch", {block(40), 2, epoch + 1, 0}, 2});
  cases.push_back({"index past slots", {block(40), 2, epoch, 3}, 3});
  cases.push_back({"wrong rate", {block(40, 44100), 2, epoch, 0}, 4});
  cases.push_back({"last slot one short", {block(19), 2, epoch, 2}, 4});
  cases.push_back({"last slot exact", {block(20), 2, epoch, 2}, 0});
  cases.push_back({"first slot", {block(40), 2, epoch, 0}, 0});
  std::uint64_t refusals = 0;
  for (auto& c : cases) {
    // Read before the message is sent: a refusal must leave the revision as it was, and an
    // accepted block must raise it by exactly one.
    const std::uint64_t rev = h.engine().table()->revision;
    h.send(std::move(c.m));
    h.render(128);
    auto& fb = h.engine().feedback();
    if (c.reason) {
      ++refusals;
      EXPECT_EQ(fb.last_seg_refusal_reason.load(), c.reason) << c.name;
      EXPECT_EQ(h.engine().table()->revision, rev) << c.name;
    } else {
      EXPECT_EQ(h.engine().table()->revision, rev + 1) << c.name;
    }
    EXPECT_EQ(fb.seg_refusals.load(), refusals) << c.name;
  }
  EXPECT_TRUE(h.engine().table()->resident(0));
  // The argument is a frame, not a slot: frame 99 lies in slot 99 / 40 = 2, which the accepted
  // 20-frame block filled.
  EXPECT_TRUE(h.engine().table()->resident(99));
  h.send(cmd::EvictSegment{2, epoch, 0});
  h.render(128);
  EXPECT_FALSE(h.engine().table()->resident(0));
}

// One call takes at most 64 messages, which bounds the work of a callback; the rest stay queued in
// order. The counter starts at 2^32, so the first call ends on 2^32 + 64 and the second takes the
// one left.
TEST(EngineMessages, SixtyFiveMessagesTakeTwoCalls) {
  Harness h(kRate);
  for (int i = 0; i < 65; ++i) h.send(cmd::Seek{NativeParams{}, h.next_seq(), 0, 0.0});
  std::vector<float> buf(256);
  (*h.step)(buf.data(), buf.size(), std::nullopt);
  EXPECT_EQ(h.engine().seq, (std::uint64_t{1} << 32) + 64);
  (*h.step)(buf.data(), buf.size(), std::nullopt);
  EXPECT_EQ(h.engine().seq, (std::uint64_t{1} << 32) + 65);
}

// A region end stops playback only if the play head reaches it from before. From 0.2 it sounds for
// 0.3 s up to 0.5; from 0.6 it has already passed the region and runs to the end of the file at
// 1.0, 0.4 s. Both then rest at the region start.
TEST(EngineMessages, RegionBoundaryAndEndOfFile) {
  struct Case {
    const char* name;
    double launch;
    const char* reason;
    double rest;
    double seconds;
  };
  for (const Case& c : std::vector<Case>{{"launched before end", 0.2, "boundary", 0.2, 0.3},
                                         {"launched after end", 0.6, "end", 0.2, 0.4}}) {
    Harness h(kRate);
    h.install(sine_buffer(2, kRate, 1.0, 440.0));
    NativeParams p;
    p.region = {{0.2, 0.5}};
    h.play(c.launch, p);
    const auto out = channel_of(h.render(kRate * 3 / 2), 2, 0);
    const auto ps = play_states(h.drain_events());
    ASSERT_EQ(ps.size(), 2u) << c.name;
    EXPECT_TRUE(ps[1].finish) << c.name;
    EXPECT_EQ(ps[1].reason, c.reason) << c.name;
    EXPECT_EQ(ps[1].pos_s, c.rest) << c.name;
    const auto [first, last] = sounding_span(out, 0.05f);
    EXPECT_NEAR(static_cast<double>(last - first) / kRate, c.seconds, 0.01) << c.name;
  }
}

TEST(EngineMessages, MissingSegmentHoldsThenRefills) {
  Harness h(kRate);
  const std::uint64_t epoch = streamsrc::next_table_epoch();
  const std::uint64_t seg = kRate / 2;
  // Four segments of 0.5 s make a 2 s source, of which only the first is present when playback
  // starts.
  h.send(make_install_table(1, 2, 4 * seg, seg, epoch, kRate, h.matrices_for(2)));
  auto block = [&] {
    auto b = std::make_shared<SourceBuffer>();
    b->rate = kRate;
    b->channels.assign(2, std::vector<float>(seg, 0.5f));
    return SharedBuffer(b);
  };
  h.send(cmd::InstallSegment{block(), 1, epoch, 0});
  h.play(0.0);
  auto out = channel_of(h.render(kRate), 2, 0);
  // Silent, without a step, when the play head reaches the hole at 0.5 s.
  EXPECT_EQ(out[seg + 10], 0.0f);
  // The source is a constant 0.5, so a hard cut would step by 0.5. The bound of 0.5 / 300 means
  // the drop must be spread over at least 300 frames. The first 100 frames are left out.
  EXPECT_LT(max_step(out, 100, out.size()), 0.5 / 300);
  auto an = anchors(h.drain_events());
  ASSERT_FALSE(an.empty());
  EXPECT_EQ(an.back().reason, "starved");
  EXPECT_EQ(an.back().rate, 0.0);
  EXPECT_DOUBLE_EQ(an.back().pos_s, 0.5);
  EXPECT_EQ(h.state->load(), 2);
  // Playback resumes once the next 0.75 s are resident.
  h.send(cmd::InstallSegment{block(), 1, epoch, 1});
  // Segment 1 alone gives only 0.5 s; with segment 2 there is 1.0 s ahead, past the 0.75 s needed.
  h.send(cmd::InstallSegment{block(), 1, epoch, 2});
  out = channel_of(h.render(kRate / 4), 2, 0);
  an = anchors(h.drain_events());
  ASSERT_FALSE(an.empty());
  EXPECT_EQ(an.front().reason, "refill");
  // The same place as the starved anchor: waiting doesn't move the position.
  EXPECT_DOUBLE_EQ(an.front().pos_s, 0.5);
  EXPECT_NEAR(out.back(), 0.5f, 1e-6);
  EXPECT_EQ(h.state->load(), 1);
}

TEST(EngineMessages, DriftAnchorsOncePerSecondWhilePlaying) {
  Harness h(kRate);
  h.install(sine_buffer(2, kRate, 10.0, 440.0));
  h.play(1.0);
  // Three seconds and 1000 frames, about 21 ms more, carry playback from 1.0 past 4.0, so drift
  // anchors are due near 2, 3 and 4.
  h.render(kRate * 3 + 1000);
  auto an = anchors(h.drain_events());
  std::vector<double> drift;
  for (auto& a : an)
    if (a.reason == "drift") drift.push_back(a.pos_s);
  ASSERT_EQ(drift.size(), 3u);
  for (std::size_t i = 0; i < drift.size(); ++i) EXPECT_NEAR(drift[i], 2.0 + i, 0.003);
  h.stop();
  h.render(kRate * 2);
  for (auto& a : anchors(h.drain_events())) EXPECT_NE(a.reason, "drift");
}

TEST(EngineMessages, LatencyEvidenceReanchorsOnlyWhenItMoves) {
  Harness h(kRate);
  h.install(sine_buffer(2, kRate, 5.0, 440.0));
  h.play(0.0);
  h.render(256);
  h.drain_events();
  struct Case {
    double latency;
    std::uint64_t device_gen;
    bool anchor;
  };
  // Each case is judged against the last latency taken. 0.0205 is only 0.5 ms from 0.020, too
  // little to anchor again; a negative value and one for device generation 7 bring no anchor;
  // 0.040 is 20 ms away and does.
  for (const Case& c : std::vector<Case>{{0.020, 0, true}, {0.0205, 0, false}, {-0.1, 0, false}, {0.5, 7, false},
                                         {0.040, 0, true}}) {
    h.send(cmd::SetLatency{c.latency, c.device_gen, 0, 0});
    h.render(128);
    const auto an = anchors(h.drain_events());
    EXPECT_EQ(!an.empty() && an.back().reason == "latency", c.anchor) << c.latency;
    if (c.anchor) {
      EXPECT_TRUE(an.back().latency_evidence);
      EXPECT_DOUBLE_EQ(an.back().latency_s, c.latency);
    }
  }
}

TEST(EngineMessages, TableSwapOverPlayingSoundFadesWithoutPlayState) {
  Harness h(kRate);
  h.install(dc_buffer(2, kRate, 2.0, 0.5f), 1);
  h.play(0.0);
  h.render(kRate / 10);
  h.drain_events();
  h.install(dc_buffer(2, kRate, 2.0, 0.25f), 2);
  const auto out = channel_of(h.render(kRate / 10), 2, 0);
  EXPECT_TRUE(play_states(h.drain_events()).empty());
  EXPECT_FALSE(h.engine().playing);
  // At 48000 Hz this is 384 frames, so an even fade from 0.5 steps by about 0.0013, under the
  // limit of about 0.0017.
  EXPECT_LT(max_step(out, 0, out.size()), 0.5 / 300);  // the old sound fades over 8 ms
  EXPECT_EQ(out.back(), 0.0f);
  EXPECT_EQ(h.engine().retiring().table, nullptr) << "released once the fade is over";
  EXPECT_GE(h.drain_dispose(), 1u);
}

TEST(EngineMessages, ParkForReopenOnlyStopsAPlayingTransport) {
  Harness h(kRate);
  h.install(sine_buffer(2, kRate, 2.0, 440.0));
  h.render(256);
  h.drain_events();
  h.engine().park_for_reopen();
  EXPECT_TRUE(h.engine().events().empty());
  h.play(0.5);
  h.render(kRate / 2);
  h.drain_events();
  h.engine().park_for_reopen();
  // park_for_reopen() leaves its event in the engine's own list; no step runs here to pass it to
  // the harness queue, so the test takes it directly.
  const auto parked = h.engine().events().take_all();
  ASSERT_EQ(parked.size(), 1u);
  const auto* ps = std::get_if<PlayStateEvent>(&parked.front());
  ASSERT_NE(ps, nullptr);
  EXPECT_EQ(ps->reason, "device_lost");
  EXPECT_FALSE(ps->playing);
  EXPECT_NEAR(ps->pos_s, 1.0, 0.01);
  EXPECT_FALSE(h.engine().playing);
}

// Reopening the output starts the engine's frame count again; a Play taken in the very next call
// is still timed at that call, not at the runtime's start, or the page's cursor would run ahead
// by however long the runtime had been up.
TEST(EngineMessages, APlayInTheFirstCallAfterAReopenIsTimedAtThatCall) {
  Harness h(kRate);
  h.install(sine_buffer(2, kRate, 4.0, 440.0));
  h.render(kRate * 10, 4800);
  h.drain_events();
  {
    // The step needs this mutex too, so the block must end before the next render, or that call
    // would count as contended and give silence.
    std::lock_guard<std::mutex> owner(h.cell->mutex);
    TransportEngine& e = h.engine();
    e.park_for_reopen();
    const SharedMatrices mats = h.matrices_for(2);
    const std::size_t voice_channels = mats->voice_in.outputs();
    auto replaced = e.reconfigure_output(kRate, 2, mats, StretchVoice::new_wide_with_split(kRate, voice_channels),
                                         StretchVoice::new_wide_with_split(kRate, voice_channels),
                                         std::vector<float>(2 * kBlockFrames, 0.0f), std::vector<float>(64, 0.0f));
  }
  h.drain_events();
  const std::uint64_t reopened_at = *h.clock_us;
  // Makes sure the clock is far from 0; otherwise a time counted from the start would look the
  // same as the right one.
  ASSERT_GE(reopened_at, 9'000'000u);
  h.play(1.0);
  h.render(256);
  const auto ev = h.drain_events();
  const auto ps = play_states(ev);
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_TRUE(ps[0].playing);
  // render(256) is one callback and the clock moves after it, so the times match exactly.
  EXPECT_EQ(ps[0].mono_us, reopened_at);
  for (const auto& a : anchors(ev)) EXPECT_EQ(a.mono_us, reopened_at) << a.reason;
}

TEST(EngineMessages, ContendedOrPoisonedEngineGivesSilenceAndKeepsMessages) {
  Harness h(kRate);
  h.install(dc_buffer(2, kRate, 1.0, 0.5f));
  h.play(0.0);
  // Filled with 1.0 so that zeros can only have been written by the step.
  std::vector<float> buf(256, 1.0f);
  {
    std::lock_guard<std::mutex> held(h.cell->mutex);  // the owner holds the engine
    (*h.step)(buf.data(), buf.size(), std::nullopt);
  }
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0.0f), 256);
  EXPECT_EQ(h.counters->contended.load(), 1u);
  EXPECT_EQ(h.counters->frames.load(), 128u);
  EXPECT_FALSE(h.engine().playing) << "messages wait for the next uncontended call";
  h.render(256);
  EXPECT_TRUE(h.engine().playing);
  // The mutex is free this time; the poisoned mark alone must give silence, and it goes into the
  // same counter.
  h.cell->poisoned.store(true);
  std::fill(buf.begin(), buf.end(), 1.0f);
  (*h.step)(buf.data(), buf.size(), std::nullopt);
  EXPECT_EQ(std::count(buf.begin(), buf.end(), 0.0f), 256);
  EXPECT_EQ(h.counters->contended.load(), 2u);
}

}  // namespace
}  // namespace native_audio::testing
