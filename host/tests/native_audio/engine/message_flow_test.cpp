// The engine's message and event flow under load: commands are never refused or lost and apply in
// order, events the queue cannot take yet wait for the next call, and a full pending list folds.
#include <gtest/gtest.h>

#include <thread>

#include "engine_harness.h"
#include "native_audio/engine/mpsc_queue.h"

namespace native_audio::testing {
namespace {

constexpr std::uint32_t kRate = 48000;

// Keeps the order of arrival, which the tests rely on when they compare results with the sent seqs
// index by index.
std::vector<PlayStateEvent> play_states_of(const std::vector<EngineEvent>& events) {
  std::vector<PlayStateEvent> out;
  for (const auto& e : events)
    if (const auto* p = std::get_if<PlayStateEvent>(&e)) out.push_back(*p);
  return out;
}

// An installed, paused source: every seek then answers with exactly one play state carrying its seq.
Harness& paused(Harness& h) {
  h.install(dc_buffer(2, kRate, 10.0, 0.1f));
  // The install takes effect in a render step, so one has to run before any seek is sent. The
  // drain after it discards the events made so far, which lets the tests count play states from
  // zero.
  h.render(256);
  h.drain_events();
  return h;
}

// Each seek gets its own seq and a target 0.5 ms after the previous one, so a result can be
// matched by number and by position. The last of 10,000 lands at 4.9995 s, inside the 10 s source.
std::vector<std::uint64_t> send_seeks(Harness& h, std::size_t n) {
  std::vector<std::uint64_t> seqs;
  for (std::size_t i = 0; i < n; ++i) {
    seqs.push_back(h.next_seq());
    h.send(cmd::Seek{NativeParams{}, seqs.back(), 1, static_cast<double>(i) * 0.0005});
  }
  return seqs;
}

TEST(MpscQueue, EveryProducersValuesArriveCompleteAndInItsOrder) {
  MpscQueue<std::uint64_t> q;
  constexpr int kProducers = 4, kEach = 20000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&q, p] {
      // The producer number goes in the high 32 bits and its running index in the low 32, so one
      // value tells the reader both.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.push(static_cast<std::uint64_t>(p) << 32 | static_cast<std::uint64_t>(i)));
    });
  std::vector<std::int64_t> next(kProducers, 0);
  std::size_t got = 0;
  while (got < static_cast<std::size_t>(kProducers * kEach)) {
    auto v = q.try_pop();
    if (!v) {
      std::this_thread::yield();
      continue;
    }
    const auto p = static_cast<std::size_t>(*v >> 32);
    // For producer 2, index 5 is accepted only after 0 to 4 have been seen, which catches a lost,
    // doubled or swapped value. Order between different producers is not checked.
    ASSERT_EQ(static_cast<std::int64_t>(*v & 0xffffffff), next[p]) << "producer " << p;
    ++next[p];
    ++got;
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(q.try_pop());
  // Closing turns later pushes away, and the push reports this by returning false.
  q.close();
  EXPECT_FALSE(q.push(1));
}

TEST(EngineMessageFlow, TenThousandCommandsInABurstAreAllAppliedInOrder) {
  Harness h(kRate);
  paused(h);
  const auto before = h.engine().seq;
  const auto seqs = send_seeks(h, 10'000);  // every push is accepted at once (send asserts it)
  EXPECT_EQ(h.engine().seq, before) << "nothing applies before the render step drains";

  std::vector<PlayStateEvent> got;
  // One call applies at most 64 messages, so 10,000 seeks need at least 157 calls. The limit of
  // 1000 makes a lost event end in a failed size check and not in an endless loop.
  for (int call = 0; call < 1000 && got.size() < seqs.size(); ++call) {
    h.render(128, 128);
    for (auto& p : play_states_of(h.drain_events())) got.push_back(p);
  }
  ASSERT_EQ(got.size(), seqs.size());
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    ASSERT_EQ(got[i].seq, seqs[i]) << i;
    ASSERT_EQ(got[i].reason, "seek");
    ASSERT_NEAR(got[i].pos_s, static_cast<double>(i) * 0.0005, 1e-9) << i;
  }
  EXPECT_EQ(h.engine().seq, seqs.back());
  EXPECT_EQ(h.counters->folded_events.load(), 0u);
}

TEST(EngineMessageFlow, SixtyFourEventsOfOneCallAllArriveThroughASmallQueue) {
  Harness h(kRate, 2, 2, 8);  // the events queue takes 8 at a time
  paused(h);
  const auto seqs = send_seeks(h, kMaxMessagesPerCall);
  h.render(128, 128);  // one call applies all 64 and makes 64 events
  std::vector<PlayStateEvent> got = play_states_of(h.drain_events());
  EXPECT_EQ(got.size(), 8u) << "the queue's share of this call";
  // After the first 8, the other 56 events wait in the engine and come out 8 per call, which takes
  // seven more calls. The drain in each round is what makes room for the next 8.
  for (int call = 0; call < 20 && got.size() < seqs.size(); ++call) {
    h.render(128, 128);
    for (auto& p : play_states_of(h.drain_events())) got.push_back(p);
  }
  ASSERT_EQ(got.size(), seqs.size());
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(got[i].seq, seqs[i]) << i;
  EXPECT_EQ(h.counters->folded_events.load(), 0u);
}

TEST(EngineMessageFlow, AFullPendingListKeepsTheNewestPlayStateAndCountsWhatItFolded) {
  Harness h(kRate, 2, 2, 8);
  paused(h);
  // At 64 messages per call, 300 seeks are used up in five calls, so the six calls below apply
  // them all.
  constexpr std::size_t kSent = 300;
  const auto seqs = send_seeks(h, kSent);
  // Nobody reads the queue meanwhile: 8 fill it, PendingEvents::kCapacity wait, the rest fold.
  for (int call = 0; call < 6; ++call) h.render(128, 128);
  const std::size_t kept = 8 + PendingEvents::kCapacity;
  // The extra one subtracted is the newest play state. It takes the place of the folded ones and
  // is still delivered, so it does not count as lost.
  EXPECT_EQ(h.counters->folded_events.load(), kSent - kept - 1);

  std::vector<PlayStateEvent> got;
  for (int call = 0; call < 200; ++call) {
    // Draining comes before rendering so that the call finds room and can move waiting events into
    // the queue. The last call may leave events there, hence one more drain after the loop.
    for (auto& p : play_states_of(h.drain_events())) got.push_back(p);
    h.render(128, 128);
  }
  for (auto& p : play_states_of(h.drain_events())) got.push_back(p);
  ASSERT_EQ(got.size(), kept + 1);
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(got[i].seq, seqs[i]) << i;
  EXPECT_EQ(got.back().seq, seqs.back()) << "the newest play state survives, after everything before it";
  EXPECT_NEAR(got.back().pos_s, static_cast<double>(kSent - 1) * 0.0005, 1e-9);
  // Once drained, new events flow as usual again.
  const auto more = send_seeks(h, 3);
  h.render(128, 128);
  auto tail = play_states_of(h.drain_events());
  // Exactly three events shows that nothing from the folded backlog is still waiting.
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail.back().seq, more.back());
}

TEST(EventQueue, OtherProducersNeverLoseAnEventAndKeepTheirOrder) {
  EventQueue q(4);
  // The capacity of 4 does not limit push, which takes all 100 events. It only limits try_push,
  // which refuses while the queue is over its size.
  for (std::uint64_t i = 0; i < 100; ++i) q.push(StallEvent{i, true, 0, 1, "x"});
  EngineEvent audio = AnchorEvent{};
  EXPECT_FALSE(q.try_push(audio)) << "the audio thread's offer never waits for room";
  std::vector<std::uint64_t> gens;
  while (auto e = q.try_pop()) gens.push_back(std::get<StallEvent>(*e).gen);
  // The refused event must not appear here: it would raise the count, and std::get would throw on
  // its type.
  ASSERT_EQ(gens.size(), 100u);
  for (std::uint64_t i = 0; i < 100; ++i) EXPECT_EQ(gens[i], i);
  EXPECT_TRUE(q.try_push(audio)) << "room again once read";
}

}  // namespace
}  // namespace native_audio::testing
