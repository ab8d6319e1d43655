/*
 * Turns example engine events into JSON and compares the text byte for byte, so the names, order
 * and number format of the fields can't shift unnoticed.
 */
#include <gtest/gtest.h>

#include <limits>

#include "native_audio/engine/engine_events.h"

namespace native_audio {
namespace {

TEST(EngineEvents, JsonFormsKeepKindFirstAndFieldOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Pairs an event with its exact text. Whole-valued doubles keep a decimal point, as in 2.0,
  // while integers such as mono_us have none. The third case sets NaN as position and infinity as
  // rate: JSON has no number for either, so both must come out as null.
  const std::vector<std::pair<EngineEvent, std::string>> cases = {
      {AnchorEvent{3, 9, 1.5, 1000, 1.25, 0.02, true, "play"},
       R"({"kind":"anchor","gen":3,"seq":9,"pos_s":1.5,"mono_us":1000,"rate":1.25,"latency_s":0.02,"latency_evidence":true,"reason":"play"})"},
      {AnchorEvent{1, 2, 0.5, 7, 0.0, 0.0, false, "starved"},
       R"({"kind":"anchor","gen":1,"seq":2,"pos_s":0.5,"mono_us":7,"rate":0.0,"latency_s":0.0,"latency_evidence":false,"reason":"starved"})"},
      {AnchorEvent{1, 2, nan, 7, std::numeric_limits<double>::infinity(), 0.0, false, "sync"},
       R"({"kind":"anchor","gen":1,"seq":2,"pos_s":null,"mono_us":7,"rate":null,"latency_s":0.0,"latency_evidence":false,"reason":"sync"})"},
      {PlayStateEvent{4, 5, false, 2.0, 99, 0.01, true, "end"},
       R"({"kind":"play_state","gen":4,"seq":5,"playing":false,"pos_s":2.0,"mono_us":99,"latency_s":0.01,"finish":true,"reason":"end"})"},
      {FaultEvent{6, "fill_failed", "source changed: etag"},
       R"({"kind":"fault","gen":6,"code":"fill_failed","detail":"source changed: etag"})"},
      {StallEvent{6, true, 1500, 3, "timeout"},
       R"({"kind":"stall","gen":6,"stalled":true,"elapsed_ms":1500,"streak":3,"error":"timeout"})"},
      {DeliveryEvent{"silent", true, 2, 6, 800},
       R"({"kind":"delivery","divergence":"silent","diverged":true,"device_gen":2,"source_gen":6,"elapsed_ms":800})"},
      {TableRefusedEvent{true, 6, 11, "table rate disagrees with the device"},
       R"({"kind":"table_refused","refused":true,"gen":6,"epoch":11,"reason":"table rate disagrees with the device"})"},
      {EngineUnresponsiveEvent{true, 17, "closing", 5200},
       R"({"kind":"engine_unresponsive","unresponsive":true,"call":17,"stage":"closing","elapsed_ms":5200})"},
  };
  // Whole strings are compared, so a renamed, moved or added field fails here.
  for (const auto& [event, json] : cases) EXPECT_EQ(event_to_json(event), json);
  // Index 3 is the PlayStateEvent, so inserting a case before it would break this check.
  EXPECT_EQ(event_kind(cases[3].first), "play_state");
}

}  // namespace
}  // namespace native_audio
