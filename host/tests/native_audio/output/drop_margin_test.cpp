// The margin a drop of queued audio keeps for the device: the base on a machine that keeps time,
// more after lateness was seen (a render call that took long, a request that came late), decaying
// back to the base.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "native_audio/output/drop_margin.h"

namespace native_audio {
namespace {

// All three are microseconds: a 20 ms floor, a 200 ms ceiling and a half-life of 500 ms, so the
// expectations below can be worked out by hand.
constexpr std::uint64_t kBase = 20'000, kCap = 200'000, kHalfLife = 500'000;

// One step fed to the margin. A Request carries no value, and a Wrote passes only its duration, so
// its place in the list, not its time, decides which request it follows.
struct Event {
  enum Kind { Late, Request, Wrote } kind;
  std::uint64_t at_us, value_us;
};

TEST(DropMarginTest, KeepsTheBaseAndTwiceTheLatenessSeenHalvingEachHalfLife) {
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::uint64_t asked_at_us, keep_us;
  };
  // Expected values are the base plus twice the lateness left when asked. For the 60 ms case, a
  // request at 1.000 s followed by 90 ms of sound makes the next one due at 1.090 s; it comes at
  // 1.150 s, so 2 * 60 ms goes on top of the 20 ms base. In the last case only the 10 ms written
  // after the second request counts: due at 1.020 s, asked at 1.050 s, 30 ms late.
  const Case cases[] = {
      {"nothing seen", {}, 1'000'000, kBase},
      {"a late render, at once", {{Event::Late, 1'000'000, 30'000}}, 1'000'000, kBase + 60'000},
      {"a late render, a half-life on", {{Event::Late, 1'000'000, 30'000}}, 1'500'000, kBase + 30'000},
      {"a late render, two half-lives on", {{Event::Late, 1'000'000, 40'000}}, 2'000'000, kBase + 20'000},
      {"long forgotten", {{Event::Late, 1'000'000, 300'000}}, 6'000'000, kBase + 2 * 292},
      {"a smaller lateness after a larger one does not lower it",
       {{Event::Late, 1'000'000, 40'000}, {Event::Late, 1'000'000, 10'000}},
       1'000'000,
       kBase + 80'000},
      {"a larger lateness replaces what is left of a smaller one",
       {{Event::Late, 1'000'000, 40'000}, {Event::Late, 1'500'000, 30'000}},
       1'500'000,
       kBase + 60'000},
      {"never beyond the cap", {{Event::Late, 1'000'000, 300'000}}, 1'000'000, kCap},
      {"requests as the sound written runs out: on time",
       {{Event::Request, 1'000'000, 0}, {Event::Wrote, 1'000'000, 90'000}, {Event::Request, 1'090'000, 0}},
       1'090'000,
       kBase},
      {"a request 60 ms after the sound written ran out",
       {{Event::Request, 1'000'000, 0}, {Event::Wrote, 1'000'000, 90'000}, {Event::Request, 1'150'000, 0}},
       1'150'000,
       kBase + 120'000},
      {"what several writes gave counts together",
       {{Event::Request, 1'000'000, 0},
        {Event::Wrote, 1'000'000, 40'000},
        {Event::Wrote, 1'000'000, 50'000},
        {Event::Request, 1'100'000, 0}},
       1'100'000,
       kBase + 20'000},
      {"a request sooner than the sound written ran out is not late",
       {{Event::Request, 1'000'000, 0}, {Event::Wrote, 1'000'000, 200'000}, {Event::Request, 1'010'000, 0}},
       1'010'000,
       kBase},
      {"the first request has nothing to be late against", {{Event::Request, 5'000'000, 0}}, 5'000'000, kBase},
      {"the sound written before the last request does not count after it",
       {{Event::Request, 1'000'000, 0},
        {Event::Wrote, 1'000'000, 500'000},
        {Event::Request, 1'010'000, 0},
        {Event::Wrote, 1'010'000, 10'000},
        {Event::Request, 1'050'000, 0}},
       1'050'000,
       kBase + 60'000},
  };
  for (const auto& c : cases) {
    // A fresh margin per case, since lateness left from one case would raise the next one's
    // result.
    DropMargin m(kBase, kCap, kHalfLife);
    for (const auto& e : c.events) {
      switch (e.kind) {
        case Event::Late: m.saw_late(e.at_us, e.value_us); break;
        case Event::Request: m.request_at(e.at_us); break;
        case Event::Wrote: m.wrote(e.value_us); break;
      }
    }
    // The tolerance of 2 us absorbs rounding in the decay: 300'000 us after ten half-lives is
    // about 292.97, which the table writes as 292 before doubling.
    EXPECT_NEAR(static_cast<double>(m.keep_us(c.asked_at_us)), static_cast<double>(c.keep_us), 2.0) << c.what;
  }
}

}  // namespace
}  // namespace native_audio
