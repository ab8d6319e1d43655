// The output device layer against a real sound server with a null sink: the server the test
// scripts started (SONVEX_TEST_PULSE=1), or one this test starts the same way. One scenario, in
// order, because it moves the default sink of the server.
#include <gtest/gtest.h>

#include "support/sound_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <sstream>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "native_audio/output/audio_commands.h"
#include "platform/audio_pulse.h"
#include "platform/thread_priority.h"

namespace {

using namespace std::chrono_literals;

std::string run(const std::string& cmd) { return test_support::run_command(cmd); }

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

using test_support::SoundServer;

struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> list;
  void add(std::string_view n, const std::string& j) {
    std::lock_guard lock(mu);
    list.emplace_back(std::string(n), j);
  }
  bool seen(const std::string& name, const std::string& text, std::size_t from = 0) {
    std::lock_guard lock(mu);
    for (std::size_t i = from; i < list.size(); ++i)
      if (list[i].first == name && list[i].second.find(text) != std::string::npos) return true;
    return false;
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return list.size();
  }
  template <typename P>
  bool wait(P pred, std::chrono::milliseconds limit = 8000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }
};

// The audio runtime and commands on an output layer, as the shell binds them, with the front-end
// events they send (the change listener's included).
struct AudioOnPulse {
  Events events;  // outlives the output layer, whose watcher reports into it
  std::shared_ptr<platform::PulseOutput> pulse;
  native_audio::RuntimeSlot slot;
  native_audio::CommandEnv env;

  explicit AudioOnPulse(std::shared_ptr<platform::PulseOutput> p) : pulse(std::move(p)) {
    auto out = pulse;
    env.slot = &slot;
    env.devices = out.get();
    env.emit = [this](std::string_view n, const std::string& j) { events.add(n, j); };
    env.runtime_env.emit = env.emit;
    env.runtime_env.make_backend = [out]() -> std::shared_ptr<native_audio::OutputBackend> { return out; };
    env.runtime_env.read_output_layout = [out] { return out->layout_reads(); };
    env.runtime_env.read_output_latency = [out] { return out->latency_seconds(out->default_device()); };
    out->set_change_listener(
        [this, o = out.get()] { events.add("audio-output-changed", native_audio::audio_output_changed_json(*o)); });
    // The scenarios change the output from here on, and each change is to be told.
    EXPECT_TRUE(out->wait_until_watching(std::chrono::seconds(20))) << "the watcher never learned the output";
  }
};

TEST(PulseOutputTest, LabelsForServerPositions) {
  EXPECT_EQ(platform::label_for_pulse_position(1), 1u);   // front left
  EXPECT_EQ(platform::label_for_pulse_position(2), 2u);   // front right
  EXPECT_EQ(platform::label_for_pulse_position(7), 4u);   // LFE
  EXPECT_EQ(platform::label_for_pulse_position(10), 10u); // side left
  EXPECT_EQ(platform::label_for_pulse_position(40), 0u);  // auxiliary: unknown
}

TEST(PulseOutputTest, LatencyEstimateFollowsTheSinkKind) {
  struct Case {
    const char* what;
    bool dynamic;
    std::uint64_t latency, configured, expected;
  };
  // An idle sink whose latency follows its clients reports its largest latency (2 s on the null
  // sink); our stream's request is what it will run at.
  const Case cases[] = {
      {"dynamic, idle at its largest latency", true, 0, 2'000'000, 40'000},
      {"dynamic, running for another client", true, 5'000, 10'000, 40'000},
      {"fixed, configured above current", false, 12'000, 25'000, 65'000},
      {"fixed, current above configured", false, 30'000, 25'000, 70'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::output_latency_estimate_us(c.dynamic, c.latency, c.configured, 40'000), c.expected) << c.what;
}

TEST(PulseOutputTest, BufferGrowsByAStepAfterEachUnderflowUpToItsCap) {
  struct Case {
    std::uint64_t now, next;
  } cases[] = {{40'000, 80'000}, {80'000, 120'000}, {160'000, 200'000}, {190'000, 200'000}, {200'000, 200'000}};
  for (const auto& c : cases) EXPECT_EQ(platform::buffer_target_after_underflow_us(c.now), c.next) << c.now;
}

TEST(PulseOutputTest, ReportedLatencyMovesOnlyBeyondItsTolerance) {
  struct Case {
    const char* what;
    std::uint64_t reported, measured, expected;
  } cases[] = {
      {"first measurement", 0, 37'000, 37'000},
      {"wander within a request", 80'000, 71'000, 80'000},
      {"wander up within a request", 80'000, 90'000, 80'000},
      {"a grown buffer", 40'000, 78'000, 78'000},
      {"a shrunk one", 80'000, 30'000, 30'000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::steady_latency_us(c.reported, c.measured, 10'000), c.expected) << c.what;
}

TEST(PulseOutputTest, ADropIsJudgedByTheShorterOfTheInterpolatedLatencyAndTheServersReading) {
  struct Case {
    const char* what;
    std::uint64_t interpolated, written, read, age, sink, expected;
  } cases[] = {
      {"the two agree", 100'000, 48'000, 43'200, 0, 2'000, 100'000},
      {"a fresh reading shows less queued", 157'800, 8'273'622, 8'268'342, 12'000, 2'500, 100'500},
      // What a starved machine showed: the interpolation 121 ms behind the reads a second-old
      // reading, run on, keeps with.
      {"an old reading run on shows less queued", 206'300, 929'633, 870'593, 1'146'000, 1'200, 85'200},
      {"the interpolation shows less queued", 60'000, 48'000, 43'200, 0, 2'000, 60'000},
      {"a reading run on past all that was written", 150'000, 48'000, 40'000, 2'000'000, 1'500, 1'500},
      {"a reading from a wall clock stepped back years", 150'000, 48'000, 40'000, 1ULL << 62, 1'500, 1'500},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::drop_latency_us(c.interpolated, c.written, c.read, c.age, c.sink, 48'000), c.expected) << c.what;
}

TEST(PulseOutputTest, OpensDeliversFollowsTheDefaultSinkAndSurvivesItsLoss) {
  SoundServer server;
  ASSERT_TRUE(server.available()) << "no sound server could be reached or started";
  const std::string original = trim(run("pactl get-default-sink"));

  auto pulse = platform::PulseOutput::create();
  const std::uint32_t dev = pulse->default_device();
  ASSERT_NE(dev, 0u);
  const double sink_rate = pulse->nominal_rate(dev).value_or(0);
  const auto reads = pulse->layout_reads();
  ASSERT_TRUE(reads.record.has_value());
  ASSERT_TRUE(reads.preferred_stereo.has_value());
  EXPECT_EQ(*reads.preferred_stereo, std::make_pair(1u, 2u));
  // The null sink's latency follows its clients: the estimate is our stream's buffer, not the
  // seconds the idle sink reports, or every cursor would trail the sound by that much.
  const auto latency = pulse->latency_seconds(dev);
  ASSERT_TRUE(latency.has_value());
  EXPECT_NEAR(*latency, 0.04, 0.001);

  AudioOnPulse audio(pulse);
  Events& events = audio.events;
  native_audio::CommandEnv& env = audio.env;
  auto rt = audio.slot.get(env.runtime_env);
  ASSERT_TRUE(rt.has_value()) << rt.error();
  const std::string open_at_sink = "{\"state\":\"open\",\"sample_rate\":" + std::to_string(static_cast<int>(sink_rate)) + "}";
  ASSERT_TRUE(events.wait([&] { return events.seen("native-audio-stream", open_at_sink); }));

  // The server keeps pulling: a second of the sink's frames is delivered after the first block
  // (a null sink takes up to two seconds of it at once), and the stream stays open throughout. How
  // close delivery keeps to real time on a busy machine is the benchmark's to measure.
  auto& counters = *(*rt)->handle.counters;
  const auto sink_frames = static_cast<std::uint64_t>(sink_rate);
  const std::size_t opened = events.size();
  ASSERT_TRUE(events.wait([&] { return counters.frames.load() > 0; }));
  const auto f0 = counters.frames.load();
  EXPECT_TRUE(events.wait([&] { return counters.frames.load() >= f0 + 3 * sink_frames; }, 30000ms))
      << "frames stopped arriving at " << counters.frames.load() << " of " << f0 + 3 * sink_frames;
  EXPECT_FALSE(events.seen("native-audio-stream", "", opened)) << "the stream was closed or reopened while delivering";
  EXPECT_EQ((*rt)->handle.device_rate->load(), static_cast<std::uint32_t>(sink_rate));

  // Our own stream changes the sink's latency and state; that is no change of output, and
  // answering it with a reopen would never settle.
  EXPECT_FALSE(events.seen("audio-output-changed", ""));

  // A new default sink reaches the front end; its answer reopens the stream there.
  const std::size_t mark = events.size();
  const std::string module = trim(run(
      "pactl load-module module-null-sink sink_name=sonvex_output_test_b rate=44100 channels=2"));
  ASSERT_FALSE(module.empty());
  run("pactl set-default-sink sonvex_output_test_b");
  EXPECT_TRUE(events.wait([&] { return events.seen("audio-output-changed", "\"sample_rate\":44100", mark); }));
  EXPECT_EQ(native_audio::native_audio_device_changed(env), "null");
  EXPECT_TRUE(events.wait([&] { return events.seen("native-audio-stream", "\"sample_rate\":44100", mark); }));

  // Losing the sink fails the stream; the owner opens again on whatever is the default now.
  const std::size_t mark2 = events.size();
  run("pactl unload-module " + module);
  if (!original.empty()) run("pactl set-default-sink " + original);
  EXPECT_TRUE(events.wait([&] { return events.seen("native-audio-stream", open_at_sink, mark2); }));
  EXPECT_TRUE(events.wait([&] { return (*rt)->handle.device_rate->load() == static_cast<std::uint32_t>(sink_rate); }));
  (*rt)->shutdown();
}

// The thread of this process whose name is `name`, or 0.
pid_t task_named(const std::string& name) {
  std::istringstream paths(run("for t in /proc/" + std::to_string(getpid()) + "/task/*; do "
                               "[ \"$(cat $t/comm)\" = '" + name + "' ] && basename $t; done"));
  std::string tid;
  return std::getline(paths, tid) ? static_cast<pid_t>(std::stoi(tid)) : 0;
}

// The sound server killed while a stream plays and started again at the same address: the front
// end hears of both (the all-null payload while nothing answers, the sink once it is back), and its
// answer reopens the output there. The stream's thread runs at the render role's priority.
TEST(PulseOutputTest, FollowsTheServerAwayAndBack) {
  test_support::PrivateSoundServer server;
  ASSERT_TRUE(server.start(44100)) << "no private sound server could be started";
  AudioOnPulse audio(platform::PulseOutput::create(server.address()));
  Events& events = audio.events;
  native_audio::CommandEnv& env = audio.env;
  auto rt = audio.slot.get(env.runtime_env);
  ASSERT_TRUE(rt.has_value()) << rt.error();
  const std::string open = R"({"state":"open","sample_rate":44100})";
  ASSERT_TRUE(events.wait([&] { return events.seen("native-audio-stream", open); }));

  // The render step's thread, as the system grants the role (the same grant a thread of ours gets).
  platform::PriorityGrant expected;
  std::thread([&] { expected = platform::raise_audio_thread(platform::AudioThreadRole::Render); }).join();
  const pid_t io = task_named("native-audio-io");
  ASSERT_NE(io, 0) << "the stream's thread is named";
  sched_param sp{};
  const int policy = sched_getscheduler(io) & ~SCHED_RESET_ON_FORK;
  sched_getparam(io, &sp);
  if (expected.kind == platform::PriorityGrant::Kind::Realtime) {
    EXPECT_EQ(policy, expected.via == "rtkit" ? SCHED_RR : SCHED_FIFO);
    EXPECT_EQ(sp.sched_priority, expected.value);
  } else {
    EXPECT_EQ(policy, SCHED_OTHER);
  }

  const std::size_t before = events.size();
  server.stop();
  EXPECT_TRUE(events.wait([&] { return events.seen("native-audio-stream", R"("code":"device_gone")", before); }));
  EXPECT_TRUE(events.wait(
      [&] { return events.seen("audio-output-changed", R"({"sample_rate":null,"output_latency_s":null})", before); }))
      << "the front end hears that there is no output";

  const std::size_t away = events.size();
  ASSERT_TRUE(server.start(44100));
  ASSERT_TRUE(events.wait([&] { return events.seen("audio-output-changed", R"("sample_rate":44100)", away); }))
      << "the server's return reaches the front end without anything else asking";
  EXPECT_FALSE(events.seen("native-audio-stream", open, away)) << "the owner waits for the front end's answer";
  EXPECT_EQ(native_audio::native_audio_device_changed(env), "null");
  EXPECT_TRUE(events.wait([&] { return events.seen("native-audio-stream", open, away); }));
  (*rt)->shutdown();
}

// A server with no sink at all: no default device, the all-null payload for the front end, and an
// open that fails as device-gone without building anything.
TEST(PulseOutputTest, AServerWithoutSinksHasNoDefaultDevice) {
  test_support::PrivateSoundServer server;
  ASSERT_TRUE(server.start()) << "no private sound server could be started";
  server.pactl("unload-module module-null-sink");
  auto pulse = platform::PulseOutput::create(server.address());
  EXPECT_EQ(pulse->default_device(), 0u);
  EXPECT_EQ(native_audio::audio_output_changed_json(*pulse), R"({"sample_rate":null,"output_latency_s":null})");
  bool built = false;
  auto opened = pulse->open(
      [&](std::uint32_t, std::size_t) {
        built = true;
        return native_audio::RenderCallback{};
      },
      {});
  ASSERT_TRUE(std::holds_alternative<native_audio::OpenError>(opened));
  EXPECT_EQ(std::get<native_audio::OpenError>(opened),
            (native_audio::OpenError{"no default output device", native_audio::OpenErrorKind::DeviceGone}));
  EXPECT_FALSE(built);
}

// A sound server that takes the connection but answers nothing (held still): watching the output
// is set up without waiting for it, since the window's start sets it up before its page loads and
// would otherwise wait with it. Once the server answers again, the watcher tells a new default sink.
TEST(PulseOutputTest, WatchingTheOutputWaitsForNoServerThatDoesNotAnswer) {
  test_support::PrivateSoundServer server;
  ASSERT_TRUE(server.start()) << "no private sound server could be started";
  ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{server.pid()};

  auto pulse = platform::PulseOutput::create(server.address());
  Events events;
  std::promise<void> set_up;
  std::thread watch([&] {
    pulse->set_change_listener(
        [&] { events.add("audio-output-changed", native_audio::audio_output_changed_json(*pulse)); });
    set_up.set_value();
  });
  // A hang guard, short of the 30 s after which the server's client library gives up on a server
  // that does not answer (a call that waited would return then): the call does not wait at all.
  const bool returned = set_up.get_future().wait_for(20s) == std::future_status::ready;
  ::kill(server.pid(), SIGCONT);
  watch.join();
  EXPECT_TRUE(returned) << "setting up the watcher waited for a sound server that answers nothing";

  ASSERT_TRUE(pulse->wait_until_watching(20s)) << "the watcher never learned the output once the server answered";
  const std::size_t mark = events.size();
  ASSERT_FALSE(trim(server.pactl("load-module module-null-sink sink_name=watched_b rate=44100 channels=2")).empty());
  server.pactl("set-default-sink watched_b");
  EXPECT_TRUE(events.wait([&] { return events.seen("audio-output-changed", "\"sample_rate\":44100", mark); }))
      << "a new default sink is told once the server answers";
}

}  // namespace
