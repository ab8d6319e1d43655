// File work run aside with a limit: the waiting request gives up in time, and
// work that never ends holds at most its library's share of the places.
#include "bounded_work.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

using namespace sidecar;
using namespace std::chrono_literals;

namespace {

// Work that runs until the test lets it go, as a read on a mount that stopped answering.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::function<int()> stuck() {
    return [f = opened] {
      f.wait();
      return 0;
    };
  }
};

}  // namespace

TEST(BoundedWork, AnswersRefusesAndGivesUpInTime) {
  Gate gate;
  {
    BoundedWork work(2, 3);
    EXPECT_EQ(work.run<int>("a", [] { return 7; }, 5s), 7);
    // Two of library a never end: each waiter gives up at its limit.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(work.run<int>("a", gate.stuck(), 20ms).error(), BoundedWork::Refusal::TimedOut);
    // A third of library a is refused at once; library b still has room, once.
    EXPECT_EQ(work.run<int>("a", [] { return 1; }, 5s).error(), BoundedWork::Refusal::Busy);
    EXPECT_EQ(work.run<int>("b", gate.stuck(), 20ms).error(), BoundedWork::Refusal::TimedOut);
    EXPECT_EQ(work.run<int>("c", [] { return 1; }, 5s).error(), BoundedWork::Refusal::Busy);
    gate.open.set_value();  // the destructor waits for the work under way
  }
}

TEST(BoundedWork, PlacesComeBackWhenWorkEndsAndErrorsReachTheWaiter) {
  BoundedWork work(1, 1);
  Gate gate;
  EXPECT_EQ(work.run<int>("a", gate.stuck(), 20ms).error(), BoundedWork::Refusal::TimedOut);
  EXPECT_EQ(work.run<int>("b", [] { return 1; }, 5s).error(), BoundedWork::Refusal::Busy);
  gate.open.set_value();
  // The stuck work ends on its own; its place is then free again.
  std::expected<int, BoundedWork::Refusal> later;
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    later = work.run<int>("b", [] { return 2; }, 5s);
    if (later) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(later, 2);
  EXPECT_THROW(work.run<int>("a", []() -> int { throw std::runtime_error("bad header"); }, 5s), std::runtime_error);
}

TEST(BoundedWork, AWaiterThatHasItsAnswerFindsThePlaceFree) {
  // One place: each request follows the last as soon as it has its answer, as one client's do.
  BoundedWork work(1, 1);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(work.run<int>("a", [i] { return i; }, 5s), i) << "request " << i;
}
