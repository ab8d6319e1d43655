// A pause and a seek through the engine's render step on a real sound server, whose null sink's
// monitor is recorded: with the stream's buffer grown to its cap by underruns, what was already
// queued is dropped, so the pause is heard sooner than that buffer would allow, and the recorded
// signal moves without a jump. Everything is judged on the recording's content (positions in
// frames); the waits are hang guards only.
#include <gtest/gtest.h>

#include "native_audio/engine/engine_harness.h"
#include "support/sound_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_pulse.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using native_audio::testing::Harness;

constexpr std::uint32_t kRate = 48000;
constexpr double kSeconds = 4.0;
constexpr double kToneHz = 1000.0;

// Left: a 1 kHz tone at half scale, whose own sample-to-sample movement is known. Right: a ramp
// from 0.1 to 0.9 over the file, so each recorded frame tells where in the file it was played from.
native_audio::SharedBuffer tone_and_ramp() {
  auto b = std::make_shared<native_audio::SourceBuffer>();
  b->rate = kRate;
  const auto n = static_cast<std::size_t>(kSeconds * kRate);
  b->channels.assign(2, std::vector<float>(n));
  for (std::size_t i = 0; i < n; ++i) {
    b->channels[0][i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * kToneHz * static_cast<double>(i) / kRate));
    b->channels[1][i] = static_cast<float>(0.1 + 0.8 * static_cast<double>(i) / static_cast<double>(n));
  }
  return b;
}
double ramp_at(double pos_s) { return 0.1 + 0.8 * pos_s / kSeconds; }

// The monitor of the private server's sink, recorded into a file until stopped.
class Recorder {
 public:
  explicit Recorder(const std::string& server) : file_(fs::temp_directory_path() / ("sonvex_drop_" + std::to_string(::getpid()) + ".raw")) {
    // Built before the fork: the child of a threaded process only calls exec.
    const std::string cmd = "exec parec --server='" + server + "' --device=private_sink.monitor --format=float32le "
                            "--rate=48000 --channels=2 --raw --latency-msec=20 > '" + file_.string() + "' 2>/dev/null";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Recorder() {
    stop();
    std::error_code ec;
    fs::remove(file_, ec);
  }
  std::size_t frames() const {
    std::error_code ec;
    const auto size = fs::file_size(file_, ec);
    return ec ? 0 : static_cast<std::size_t>(size / 8);
  }
  // Stops the recorder and answers the interleaved stereo recording.
  std::vector<float> stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::ifstream in(file_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / 8 * 2);
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
  }

 private:
  fs::path file_;
  pid_t pid_ = -1;
};

template <typename P>
bool wait_until(P pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The frame of the recording at or after `from` where the right channel first reaches `value`.
std::optional<std::size_t> first_reaching(const std::vector<float>& rec, std::size_t from, float value) {
  for (std::size_t f = from; f < rec.size() / 2; ++f)
    if (rec[2 * f + 1] >= value) return f;
  return std::nullopt;
}

// The first frame at or after `from` that starts 20 ms of silence on both channels.
std::optional<std::size_t> silence_from(const std::vector<float>& rec, std::size_t from) {
  std::size_t run = 0;
  for (std::size_t f = from; f < rec.size() / 2; ++f) {
    run = std::fabs(rec[2 * f]) < 1e-3f && std::fabs(rec[2 * f + 1]) < 1e-3f ? run + 1 : 0;
    if (run == kRate / 50) return f + 1 - run;
  }
  return std::nullopt;
}

// The largest departure of the left channel from the tone's own recurrence over [from, to), and
// the frame where it is: a jump in the signal shows as a spike.
std::pair<double, std::size_t> worst_jump(const std::vector<float>& rec, std::size_t from, std::size_t to) {
  const double k = 2.0 * std::cos(2.0 * M_PI * kToneHz / kRate);
  std::pair<double, std::size_t> worst{0.0, from};
  for (std::size_t f = std::max<std::size_t>(from, 1); f + 1 < to && f + 1 < rec.size() / 2; ++f) {
    const double r = std::fabs(rec[2 * (f + 1)] - k * rec[2 * f] + rec[2 * (f - 1)]);
    if (r > worst.first) worst = {r, f};
  }
  return worst;
}

TEST(PulseOutputTest, APauseAndASeekDropWhatIsQueuedWithoutAJump) {
  test_support::PrivateSoundServer server;
  ASSERT_TRUE(server.start()) << "no private sound server could be started";
  auto pulse = platform::PulseOutput::create(server.address());

  Harness h(kRate, 2, 2);
  {
    native_audio::RenderEnv env = h.step->env();
    env.elapsed_us = native_audio::steady_elapsed_us();
    h.step = std::make_unique<native_audio::RenderStep>(std::move(env));
  }
  // The device's I/O thread stalls on request, as a busy machine makes it, so the server runs dry
  // and the stream's buffer grows.
  std::atomic<bool> stall{false};
  std::atomic<double> latency{0.0};
  native_audio::RenderStep* step = h.step.get();
  auto opened = pulse->open(
      [&](std::uint32_t rate, std::size_t channels) -> native_audio::RenderCallback {
        EXPECT_EQ(rate, kRate);
        EXPECT_EQ(channels, 2u);
        return [&, step](float* buf, std::size_t samples, std::optional<double> latency_s,
                         std::optional<double> after_drop) {
          if (stall.exchange(false)) std::this_thread::sleep_for(300ms);
          if (latency_s) latency.store(*latency_s);
          return native_audio::RenderResult{(*step)(buf, samples, latency_s, after_drop)};
        };
      },
      {});
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<native_audio::OutputStream>>(opened))
      << std::get<native_audio::OpenError>(opened).to_string();
  // Each stall outlasts the buffer; four grow it to its cap, where the server asks for about 90 ms
  // at a time with some 110 ms still queued.
  for (int i = 0; i < 6; ++i) {
    stall.store(true);
    ASSERT_TRUE(wait_until([&] { return !stall.load(); }, 10s));
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_TRUE(wait_until([&] { return latency.load() >= 0.09; }, 10s))
      << "the stream's buffer did not grow after underruns: latency " << latency.load();

  Recorder rec(server.address());
  ASSERT_TRUE(wait_until([&] { return rec.frames() > 0; }, 10s)) << "the monitor is not recorded";
  h.install(tone_and_ramp());
  h.play(0.5);
  std::this_thread::sleep_for(800ms);
  h.send(native_audio::cmd::PlayPause{{}, h.next_seq(), 1});
  std::this_thread::sleep_for(600ms);
  h.send(native_audio::cmd::PlayPause{{}, h.next_seq(), 1});
  std::this_thread::sleep_for(600ms);
  h.send(native_audio::cmd::Seek{{}, h.next_seq(), 1, 3.0});
  std::this_thread::sleep_for(400ms);
  h.stop();
  std::this_thread::sleep_for(600ms);
  const std::vector<float> got = rec.stop();
  std::get<std::unique_ptr<native_audio::OutputStream>>(opened).reset();

  std::optional<native_audio::PlayStateEvent> pause;
  std::vector<native_audio::AnchorEvent> anchors;
  for (const auto& e : h.drain_events()) {
    if (const auto* p = std::get_if<native_audio::PlayStateEvent>(&e); p && p->reason == "pause") pause = *p;
    if (const auto* a = std::get_if<native_audio::AnchorEvent>(&e)) anchors.push_back(*a);
  }
  ASSERT_TRUE(pause.has_value()) << "the pause was not applied";
  // The page learns that the new place is heard after what the server keeps of the queue only:
  // the seek's anchor is restated at once with that shorter latency, or the play head would trail
  // the sound by what was dropped.
  const auto seek = std::find_if(anchors.begin(), anchors.end(), [](const auto& a) { return a.reason == "seek"; });
  ASSERT_NE(seek, anchors.end());
  ASSERT_NE(seek + 1, anchors.end());
  EXPECT_EQ(seek[1].reason, "latency");
  EXPECT_EQ(seek[1].pos_s, seek->pos_s);
  EXPECT_EQ(seek[1].mono_us, seek->mono_us);
  EXPECT_LT(seek[1].latency_s, seek->latency_s / 2) << "the seek's latency was not restated after the drop";

  // The pause: from the frame heard where the engine says it paused, the sound ends within a
  // fraction of the latency it reckoned with; kept, the queue would play all of it out first.
  const auto onset = first_reaching(got, 0, 0.05f);
  ASSERT_TRUE(onset) << "nothing was heard";
  const auto at_pause = first_reaching(got, *onset, static_cast<float>(ramp_at(pause->pos_s)));
  ASSERT_TRUE(at_pause) << "the paused position was never heard";
  const auto end = silence_from(got, *at_pause);
  ASSERT_TRUE(end) << "the sound did not stop after the pause";
  const double tail_s = static_cast<double>(*end - *at_pause) / kRate;
  std::printf("latency %.0f ms, heard after the paused position %.0f ms\n", pause->latency_s * 1000, tail_s * 1000);
  EXPECT_LT(tail_s, pause->latency_s * 0.7) << "the pause was heard only after the queue played out";

  // No jump through the pause's last 300 ms and its end.
  const auto pause_jump = worst_jump(got, *end - std::min<std::size_t>(*end, kRate * 3 / 10), *end + kRate / 50);
  // The seek: from 300 ms before the new place is heard to 50 ms after.
  const auto resumed = first_reaching(got, *end, 0.05f);
  ASSERT_TRUE(resumed) << "the resume was not heard";
  const auto new_place = first_reaching(got, *resumed, static_cast<float>(ramp_at(2.9)));
  ASSERT_TRUE(new_place) << "the seek was not heard";
  const auto seek_jump = worst_jump(got, *new_place - kRate * 3 / 10, *new_place + kRate / 20);
  // What the tone moves by itself, with the server's rounding, in steady playing before the pause.
  const auto steady = worst_jump(got, *at_pause - kRate / 2, *at_pause - kRate * 3 / 10);
  std::printf("worst departures: steady %.5f, pause %.5f at %zu, seek %.5f at %zu\n", steady.first, pause_jump.first,
              pause_jump.second, seek_jump.first, seek_jump.second);
  EXPECT_LT(pause_jump.first, 0.05) << "a jump at frame " << pause_jump.second << " across the pause";
  EXPECT_LT(seek_jump.first, 0.05) << "a jump at frame " << seek_jump.second << " across the seek";
}

}  // namespace
