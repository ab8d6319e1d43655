// The owner's records: faults stand until cleared, stalls start and end with events, reports of a
// fill worker that is not the current one are refused, and pre-callback deaths without a source
// record nothing terminal.
#include <gtest/gtest.h>

#include "native_audio/output/owner_state.h"

namespace native_audio {
namespace {

// The rig holds a master of generation 7, and the tests report fill epoch 3, so a report of 7 and
// 3 is accepted while a fill with epoch 3 is current. Slots and events are checked side by side:
// slots keep the standing record, events the sequence of changes. The diag callback captures this,
// so a rig must not be copied or moved.
struct StateRig {
  OwnerState st;
  OwnerSlots slots;
  EventQueue events{64};
  std::vector<std::string> diags;
  DiagEmit diag = [this](std::string_view e, std::uint8_t, std::string_view, diagnostics::Fields) {
    diags.emplace_back(e);
  };
  Instant t0 = Instant{} + std::chrono::hours(1);
  StateRig() { st.master = Master{7, SourceLayout::absent(), StreamedMaster{2, 1000, 48000}}; }
  // Empties the queue, so a second call returns only the events pushed since the first.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto e = events.try_pop()) out.push_back(event_to_json(*e));
    return out;
  }
};

// The same worker reports twice. The second report must change neither the slot nor the queue: the
// record keeps "read failed", and exactly one event comes out.
TEST(OwnerStateTest, FirstFillFaultStands) {
  StateRig r;
  r.st.handle_fill_fault(true, 3, *r.slots.fault, *r.slots.stall, &r.events, 7, 3, "read failed", r.t0);
  r.st.handle_fill_fault(true, 3, *r.slots.fault, *r.slots.stall, &r.events, 7, 3, "second", r.t0);
  EXPECT_EQ(r.slots.fault->get(), (FaultRecord{7, "fill_failed", "read failed"}));
  EXPECT_EQ(r.drain(), std::vector<std::string>{R"({"kind":"fault","gen":7,"code":"fill_failed","detail":"read failed"})"});
  r.st.clear_fault(*r.slots.fault);
  EXPECT_FALSE(r.slots.fault->get().has_value());
}

// The first two arguments of each handler describe the fill that is current, the later pair the
// report. Each row breaks one condition alone: no fill at all, a current epoch of 4 against a
// reported 3, or a reported generation of 6 against the master's 7. A fresh rig per row keeps one
// row's records from hiding another's.
TEST(OwnerStateTest, ReportsOfOtherIncarnationsAreRefused) {
  struct Case {
    bool has_fill;
    std::uint64_t fill_epoch, gen, epoch;
  } cases[] = {{false, 3, 7, 3}, {true, 4, 7, 3}, {true, 3, 6, 3}};
  for (const auto& c : cases) {
    StateRig r;
    r.st.handle_fill_fault(c.has_fill, c.fill_epoch, *r.slots.fault, *r.slots.stall, &r.events, c.gen, c.epoch, "x",
                           r.t0);
    r.st.handle_fill_reads(c.has_fill, c.fill_epoch, *r.slots.stall, &r.events, c.gen, c.epoch,
                           FillFailing{"timeout", r.t0, 2, 1}, r.t0);
    EXPECT_FALSE(r.slots.fault->get().has_value());
    EXPECT_FALSE(r.slots.stall->get().has_value());
    EXPECT_TRUE(r.drain().empty());
  }
  // With no master there is no generation to match, so the report is refused although the fill
  // exists and its epoch agrees.
  StateRig none;
  none.st.master.reset();
  none.st.handle_fill_fault(true, 3, *none.slots.fault, *none.slots.stall, &none.events, 7, 3, "x", none.t0);
  EXPECT_FALSE(none.slots.fault->get().has_value());
}

TEST(OwnerStateTest, StallStartsAndEndsWithEvents) {
  StateRig r;
  r.st.handle_fill_reads(true, 3, *r.slots.stall, &r.events, 7, 3, FillRecovered{}, r.t0);
  EXPECT_TRUE(r.drain().empty()) << "recovering from no stall says nothing";
  // The failing report carries the time of the first failure, and the last argument is the
  // present, so the event's elapsed time is their difference, 300 ms.
  r.st.handle_fill_reads(true, 3, *r.slots.stall, &r.events, 7, 3, FillFailing{"timeout", r.t0, 5, 2},
                         r.t0 + std::chrono::milliseconds(300));
  ASSERT_TRUE(r.slots.stall->get().has_value());
  EXPECT_EQ(r.slots.stall->get()->segment, 5u);
  // The recovery carries no details of its own. The closing event takes streak 2 and "timeout"
  // from the standing record and is timed from t0, giving 1500 ms, not the 1200 ms since the
  // failing report. The record therefore has to be read before it is cleared.
  r.st.handle_fill_reads(true, 3, *r.slots.stall, &r.events, 7, 3, FillRecovered{}, r.t0 + std::chrono::milliseconds(1500));
  EXPECT_FALSE(r.slots.stall->get().has_value());
  EXPECT_EQ(r.drain(), (std::vector<std::string>{
                           R"({"kind":"stall","gen":7,"stalled":true,"elapsed_ms":300,"streak":2,"error":"timeout"})",
                           R"({"kind":"stall","gen":7,"stalled":false,"elapsed_ms":1500,"streak":2,"error":"timeout"})"}));
}

// Each failing report of a streak replaces the record the page reads, so the page sees the
// streak as it stands, timed from the streak's first failure.
TEST(OwnerStateTest, EachFailingReportUpdatesTheStallRecord) {
  // Reports arrive 100, 200 and 300 ms after the same first failure, with streaks 1 to 3, and each
  // one also queues an event.
  StateRig r;
  for (std::uint32_t streak = 1; streak <= 3; ++streak)
    r.st.handle_fill_reads(true, 3, *r.slots.stall, &r.events, 7, 3, FillFailing{"timeout", r.t0, 5, streak},
                           r.t0 + std::chrono::milliseconds(100 * streak));
  auto s = r.slots.stall->get();
  ASSERT_TRUE(s.has_value());
  // Elapsed time is worked out when the record is read: at 700 ms it gives 700, although the last
  // report came at 300.
  EXPECT_EQ(stall_state_json(*s, r.t0 + std::chrono::milliseconds(700)),
            R"({"gen":7,"elapsed_ms":700,"streak":3,"segment":5,"error":"timeout"})");
  EXPECT_EQ(r.drain(), (std::vector<std::string>{
                           R"({"kind":"stall","gen":7,"stalled":true,"elapsed_ms":100,"streak":1,"error":"timeout"})",
                           R"({"kind":"stall","gen":7,"stalled":true,"elapsed_ms":200,"streak":2,"error":"timeout"})",
                           R"({"kind":"stall","gen":7,"stalled":true,"elapsed_ms":300,"streak":3,"error":"timeout"})"}));
}

TEST(OwnerStateTest, DeathsWithoutASourceRecordNoFault) {
  StateRig r;
  r.st.master.reset();
  for (int i = 0; i < 3; ++i) {
    // A false flag stands for a stream whose callback never ran, which is what makes its death
    // count towards the run.
    r.st.started_flag = std::make_shared<std::atomic<bool>>(false);
    r.st.judge_stream_death(*r.slots.fault, &r.events, r.diag);
  }
  EXPECT_EQ(r.st.pre_callback_deaths, 3u);
  EXPECT_EQ(std::count(r.diags.begin(), r.diags.end(), "native_audio.stream_died_before_start"), 3);
  // Three deaths in a row are counted and logged, yet without a master they produce neither the
  // terminal diagnostic nor a fault.
  EXPECT_EQ(std::count(r.diags.begin(), r.diags.end(), "native_audio.stream_start_terminal"), 0);
  EXPECT_FALSE(r.slots.fault->get().has_value());
  // A replaced stream that did call back ends the run.
  r.st.started_flag = std::make_shared<std::atomic<bool>>(true);
  // The replaced stream is judged by started_flag, so the flag has to be set before this call;
  // true takes the count from 3 back to 0.
  r.st.note_replaced_stream();
  EXPECT_EQ(r.st.pre_callback_deaths, 0u);
}

// An empty slot matches nothing. The stored generations differ, 1 and 2, so a comparison with the
// two swapped would fail here, and each of the last two checks changes just one of them.
TEST(OwnerStateTest, DivergenceMustMatchBothGenerations) {
  Slot<DeliveryState> slot;
  EXPECT_FALSE(divergence_still_current(slot, 1, 2));
  slot.set(DeliveryState{"stalled", 1, 2, 0});
  EXPECT_TRUE(divergence_still_current(slot, 1, 2));
  EXPECT_FALSE(divergence_still_current(slot, 2, 2));
  EXPECT_FALSE(divergence_still_current(slot, 1, 3));
}

}  // namespace
}  // namespace native_audio
