// The audio threads' priority: what each role is granted on systems that allow more or less, and
// that the kernel really gives the calling thread what the grant says.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/thread_priority.h"

namespace platform {
namespace {

using Kind = PriorityGrant::Kind;

// A system described by what it allows; records what was asked.
struct FakeSystem final : SchedulerAccess {
  int kernel_rt_max = 0;     // highest real-time priority the kernel grants (0: none)
  int kernel_nice_min = 0;   // lowest nice value the kernel grants
  int rtprio_limit = 0;      // RLIMIT_RTPRIO
  std::optional<int> rtkit_rt, rtkit_nice_min;
  bool rtkit_refuses = false;
  std::vector<std::string> asked;

  bool set_realtime(int p) override {
    asked.push_back("kernel realtime " + std::to_string(p));
    return p <= kernel_rt_max;
  }
  bool set_nice(int n) override {
    asked.push_back("kernel nice " + std::to_string(n));
    return n >= kernel_nice_min;
  }
  int realtime_limit() override { return rtprio_limit; }
  std::optional<int> rtkit_max_realtime() override { return rtkit_rt; }
  std::optional<int> rtkit_min_nice() override { return rtkit_nice_min; }
  bool rtkit_realtime(int p) override {
    asked.push_back("rtkit realtime " + std::to_string(p));
    return !rtkit_refuses && rtkit_rt && p <= *rtkit_rt;
  }
  bool rtkit_nice(int n) override {
    asked.push_back("rtkit nice " + std::to_string(n));
    return !rtkit_refuses && rtkit_nice_min && n >= *rtkit_nice_min;
  }
};

TEST(ThreadPriority, EachSystemGrantsWhatItAllows) {
  struct Case {
    const char* what;
    AudioThreadRole role;
    FakeSystem sys;
    PriorityGrant expected;
  };
  auto sys = [](int rt_max, int nice_min, int limit, std::optional<int> rtkit_rt, std::optional<int> rtkit_nice,
                bool refuses = false) {
    FakeSystem s;
    s.kernel_rt_max = rt_max;
    s.kernel_nice_min = nice_min;
    s.rtprio_limit = limit;
    s.rtkit_rt = rtkit_rt;
    s.rtkit_nice_min = rtkit_nice;
    s.rtkit_refuses = refuses;
    return s;
  };
  Case cases[] = {
      {"privileged", AudioThreadRole::Render, sys(99, -20, 0, std::nullopt, std::nullopt), {Kind::Realtime, 4, "kernel"}},
      {"privileged fill", AudioThreadRole::Fill, sys(99, -20, 0, std::nullopt, std::nullopt), {Kind::Realtime, 2, "kernel"}},
      {"RLIMIT_RTPRIO below the wish", AudioThreadRole::Render, sys(1, 0, 1, std::nullopt, std::nullopt),
       {Kind::Realtime, 1, "kernel"}},
      {"RealtimeKit", AudioThreadRole::Render, sys(0, 0, 0, 20, -15), {Kind::Realtime, 4, "rtkit"}},
      {"RealtimeKit with a low cap", AudioThreadRole::Render, sys(0, 0, 0, 3, -15), {Kind::Realtime, 3, "rtkit"}},
      {"RealtimeKit refusing real-time, nice from the kernel", AudioThreadRole::Render, sys(0, -20, 0, 20, -15, true),
       {Kind::Nice, -11, "kernel"}},
      {"nice only through RealtimeKit, within its floor", AudioThreadRole::Render, sys(0, 0, 0, 0, -8),
       {Kind::Nice, -8, "rtkit"}},
      {"nothing allowed", AudioThreadRole::Fill, sys(0, 0, 0, std::nullopt, std::nullopt), {}},
      // The window's thread runs the whole main loop: a raised nice value, never real-time.
      {"the window's thread, privileged", AudioThreadRole::Window, sys(99, -20, 0, 20, -15), {Kind::Nice, -10, "kernel"}},
      {"the window's thread through RealtimeKit, within its floor", AudioThreadRole::Window, sys(0, 0, 0, 20, -8),
       {Kind::Nice, -8, "rtkit"}},
      {"the window's thread, nothing allowed", AudioThreadRole::Window, sys(0, 0, 0, std::nullopt, std::nullopt), {}},
  };
  for (auto& c : cases) EXPECT_EQ(raise_current_thread(c.role, c.sys), c.expected) << c.what;
}

TEST(ThreadPriority, AskingStopsAtTheFirstGrant) {
  FakeSystem s;
  s.kernel_rt_max = 99;
  raise_current_thread(AudioThreadRole::Render, s);
  EXPECT_EQ(s.asked, std::vector<std::string>{"kernel realtime 4"});

  FakeSystem none;
  raise_current_thread(AudioThreadRole::Render, none);
  // No RealtimeKit: it is not asked; the kernel is asked for both in turn.
  EXPECT_EQ(none.asked, (std::vector<std::string>{"kernel realtime 4", "kernel nice -11"}));

  FakeSystem window;
  window.kernel_rt_max = 99;
  window.rtprio_limit = 99;
  window.rtkit_rt = 20;
  window.rtkit_nice_min = -15;
  window.kernel_nice_min = 1;  // the kernel refuses a raise; RealtimeKit grants it
  raise_current_thread(AudioThreadRole::Window, window);
  EXPECT_EQ(window.asked, (std::vector<std::string>{"kernel nice -10", "rtkit nice -10"}))
      << "the window's thread never asks for a real-time priority";
}

TEST(ThreadPriority, GrantTexts) {
  EXPECT_EQ((PriorityGrant{Kind::Realtime, 4, "kernel"}).text(), "realtime 4 (kernel)");
  EXPECT_EQ((PriorityGrant{Kind::Nice, -11, "rtkit"}).text(), "nice -11 (rtkit)");
  EXPECT_EQ(PriorityGrant{}.text(), "none");
}

// On this machine: the grant describes the thread's scheduling as the kernel reports it, and the
// thread the calling code runs on is the one raised.
TEST(ThreadPriority, TheCallingThreadGetsWhatTheGrantSays) {
  PriorityGrant granted;
  int policy = -1, priority = -1, nice = 0;
  std::thread t([&] {
    granted = raise_audio_thread(AudioThreadRole::Fill);
    sched_param sp{};
    pthread_getschedparam(pthread_self(), &policy, &sp);
    priority = sp.sched_priority;
    nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  });
  t.join();
  int main_policy = -1;
  sched_param main_sp{};
  pthread_getschedparam(pthread_self(), &main_policy, &main_sp);
  EXPECT_EQ(main_policy, SCHED_OTHER) << "only the calling thread is raised";
  switch (granted.kind) {
    case Kind::Realtime:
      EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, granted.via == "rtkit" ? SCHED_RR : SCHED_FIFO);
      EXPECT_EQ(priority, granted.value);
      break;
    case Kind::Nice:
      EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_OTHER);
      EXPECT_EQ(nice, granted.value);
      break;
    case Kind::None: EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_OTHER); break;
  }
}

// On this machine: the window's thread hands its raise on to what it starts only while it says so;
// otherwise new threads (and programs) begin at the normal priority while it keeps its own. A
// thread that starts with handing on turned off (as a restart in place starts) can turn it on where
// it is privileged: the kernel lets only such a thread clear that flag.
TEST(ThreadPriority, TheWindowThreadHandsItsRaiseOnOnlyWhileItSaysSo) {
  PriorityGrant granted;
  int own_after = 0, handed = 0, kept = 0, handed_again = 0;
  bool switched = true;
  const bool privileged = geteuid() == 0;
  std::thread window([&] {
    granted = raise_audio_thread(AudioThreadRole::Window);
    auto nice_of_new_thread = [] {
      int n = 0;
      std::thread([&] { n = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }).join();
      return n;
    };
    switched = hand_priority_on(true) && switched;
    handed = nice_of_new_thread();
    switched = hand_priority_on(false) && switched;
    kept = nice_of_new_thread();
    own_after = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (privileged) {
      switched = hand_priority_on(true) && switched;
      handed_again = nice_of_new_thread();
    }
  });
  window.join();
  if (granted.kind != Kind::Nice) GTEST_SKIP() << "this system grants no raised nice value: " << granted.text();
  ASSERT_TRUE(switched);
  EXPECT_EQ(handed, granted.value) << "while handing on, a new thread shares the raise";
  EXPECT_EQ(kept, 0) << "otherwise a new thread begins at the normal priority";
  EXPECT_EQ(own_after, granted.value) << "the window's thread keeps its own raise";
  if (privileged) {
    EXPECT_EQ(handed_again, granted.value) << "handing on can be turned on again";
  }
}

}  // namespace
}  // namespace platform
