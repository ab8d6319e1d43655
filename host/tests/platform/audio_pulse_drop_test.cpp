// A pause, a seek and a stop through the engine's render step on a real sound server, whose null
// sink's monitor is recorded: with the stream's buffer grown to its cap by underruns, what was
// already queued is dropped, so the pause is heard sooner than that buffer would allow, and the
// recorded signal moves without a jump; with the I/O thread or the server starved as the drop is
// written, and busy loops beside them, it still moves by no more than the tone moves by itself.
// Everything is judged on the recording's content (positions in frames); the waits are hang
// guards only.
#include <gtest/gtest.h>

#include "native_audio/engine/engine_harness.h"
#include "support/busy_loops.h"
#include "support/sound_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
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
// The private server's sink holds 16-bit samples: what it plays back is within this of what was
// written.
constexpr double kSinkResolution = 2.0 / 32768;

struct Frame {
  float left = 0, right = 0;
};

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

bool silent(const std::vector<float>& rec, std::size_t f) {
  return std::fabs(rec[2 * f]) < 1e-4f && std::fabs(rec[2 * f + 1]) < 1e-4f;
}

// The first frame at or after `from` that starts `run` frames of silence on both channels (the
// right channel's ramp never reaches zero while the file plays).
std::optional<std::size_t> silence_from(const std::vector<float>& rec, std::size_t from, std::size_t run) {
  std::size_t got = 0;
  for (std::size_t f = from; f < rec.size() / 2; ++f) {
    got = silent(rec, f) ? got + 1 : 0;
    if (got == run) return f + 1 - run;
  }
  return std::nullopt;
}

// Whether the step from frame f to f + 1 goes into or out of a dropout: a run of silence on both
// channels, shorter than `longest`, with sound on both sides. A starved server runs dry now and
// then whatever a drop does; the steps into and out of that silence are its, not the drop's (a drop
// that lands late plays the fresh render from its middle, which holds no such run).
bool at_dropout(const std::vector<float>& rec, std::size_t f, std::size_t longest) {
  const std::size_t frames = rec.size() / 2;
  if (f + 1 >= frames || silent(rec, f) == silent(rec, f + 1)) return false;
  std::size_t a = silent(rec, f) ? f : f + 1, b = a;  // the run holding the silent side
  while (a > 0 && silent(rec, a - 1)) --a;
  while (b + 1 < frames && silent(rec, b + 1)) ++b;
  return a > 0 && b + 1 < frames && b + 1 - a < longest;
}

// The largest departure of the left channel from the tone's own recurrence over [from, to), and
// the frame where it is: a jump in the signal shows as a spike. The edges of a dropout are the
// starved server's, not a jump the output made.
std::pair<double, std::size_t> worst_jump(const std::vector<float>& rec, std::size_t from, std::size_t to) {
  const double k = 2.0 * std::cos(2.0 * M_PI * kToneHz / kRate);
  std::pair<double, std::size_t> worst{0.0, from};
  for (std::size_t f = std::max<std::size_t>(from, 1); f + 1 < to && f + 1 < rec.size() / 2; ++f) {
    if (at_dropout(rec, f - 1, kRate * 3 / 10) || at_dropout(rec, f, kRate * 3 / 10)) continue;
    const double r = std::fabs(rec[2 * (f + 1)] - k * rec[2 * f] + rec[2 * (f - 1)]);
    if (r > worst.first) worst = {r, f};
  }
  return worst;
}

// The frames over [from, to) that are not silent.
std::size_t sounding(const std::vector<float>& rec, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t f = from; f < to && f < rec.size() / 2; ++f) n += silent(rec, f) ? 0 : 1;
  return n;
}

// The dropouts in the recording (runs of silence shorter than 300 ms with sound on both sides).
std::size_t dropouts(const std::vector<float>& rec) {
  std::size_t n = 0;
  for (std::size_t f = 0; f + 1 < rec.size() / 2; ++f)
    if (!silent(rec, f) && silent(rec, f + 1) && at_dropout(rec, f, kRate * 3 / 10)) ++n;
  return n;
}

// The step of the left channel over [from, to) that most exceeds what the tone steps by itself:
// a sine of peak A at kToneHz moves by at most A * 2 sin(pi kToneHz / kRate) from one frame to the
// next, A being the largest level within a period either side (a crossfade of two places of the
// tone may sound louder than either, and steps more with it). Answers the step, what the tone
// allows there, and the frame.
struct Step {
  double step = 0, allowed = 1;
  std::size_t at = 0;
};
Step largest_step(const std::vector<float>& rec, std::size_t from, std::size_t to) {
  const double per_peak = 2.0 * std::sin(M_PI * kToneHz / kRate);
  const std::size_t period = static_cast<std::size_t>(kRate / kToneHz);
  const std::size_t frames = rec.size() / 2;
  Step worst;
  worst.at = from;
  for (std::size_t f = from; f + 1 < to && f + 1 < frames; ++f) {
    if (at_dropout(rec, f, kRate * 3 / 10)) continue;
    double peak = 0;
    for (std::size_t g = f > period ? f - period : 0; g <= std::min(frames - 1, f + 1 + period); ++g)
      peak = std::max(peak, static_cast<double>(std::fabs(rec[2 * g])));
    const Step here{std::fabs(rec[2 * (f + 1)] - rec[2 * f]), std::max(peak * per_peak, 1e-4), f};
    if (here.step / here.allowed > worst.step / worst.allowed) worst = here;
  }
  return worst;
}

// The stream latency from which a stall of the starving cases leaves the server a queue to play.
constexpr double kRoomyLatencyS = 0.1;

// How the machine is starved while the scenario plays.
struct Starving {
  const char* what;
  // After a render call that asks for the queue to be dropped, the I/O thread is held this long
  // before its write goes out: the thread lost the processor between reading the server's timing
  // and writing.
  std::chrono::milliseconds hold_after_drop{0};
  // The server is held still (SIGSTOP) this long every 300 ms while the tone plays, and once more
  // as the drop's write is sent: on waking it plays what it missed at once.
  std::chrono::milliseconds server_stall{0};
  // Busy loops beside it, pinned over the cores.
  unsigned busy_loops = 0;
  // The stream's interpolated latency reads this much longer than the server's readings show (a
  // test switch of the back end): on a starved machine the client library's interpolation lags
  // the server's reads so for seconds after an underrun, while the server's last reading, run on
  // at the sample rate, keeps with them.
  std::chrono::milliseconds interpolation_lag{0};
};

// Holds the private server still now and then, and when asked; sends it on by its process id.
// Only while the stream's latency leaves a queue well beyond the stall: a server held longer than
// what it holds runs dry, a dropout no output can help, not the fault looked for.
class ServerStaller {
 public:
  ServerStaller(pid_t pid, std::chrono::milliseconds stall, const std::atomic<double>& latency)
      : pid_(pid), stall_(stall), latency_(latency) {
    if (pid_ <= 0 || stall_.count() == 0) return;
    thread_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now() + 300ms;
      std::unique_lock lock(mu_);
      while (!done_) {
        if (periodic_ && std::chrono::steady_clock::now() >= next && !resume_at_ && roomy()) {
          ::kill(pid_, SIGSTOP);
          resume_at_ = std::chrono::steady_clock::now() + stall_;
          next = *resume_at_ + 300ms;
        }
        if (resume_at_ && std::chrono::steady_clock::now() >= *resume_at_) {
          ::kill(pid_, SIGCONT);
          resume_at_.reset();
        }
        cv_.wait_for(lock, 1ms);
      }
      if (resume_at_) ::kill(pid_, SIGCONT);
    });
  }
  ~ServerStaller() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  void periodic(bool on) {
    std::lock_guard lock(mu_);
    periodic_ = on;
  }
  // Holds the server still from now for the stall (the I/O thread calls it as a drop is written).
  void now() {
    if (pid_ <= 0 || stall_.count() == 0 || !roomy()) return;
    std::lock_guard lock(mu_);
    if (resume_at_) return;
    ::kill(pid_, SIGSTOP);
    resume_at_ = std::chrono::steady_clock::now() + stall_;
  }

 private:
  bool roomy() const { return latency_.load() >= kRoomyLatencyS; }

  pid_t pid_;
  std::chrono::milliseconds stall_;
  const std::atomic<double>& latency_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, periodic_ = false;
  std::optional<std::chrono::steady_clock::time_point> resume_at_;
  std::thread thread_;
};

// What the server logged around a change that ends the sound in silence (the pause, the stop), and
// whether it said there that the stream ran dry and played on again only once the change had been
// sent.
struct ServerSaid {
  std::string log;
  bool ran_dry = false;
};

// What the monitor recorded of one play, pause, resume, seek and stop, and what the engine said.
struct Played {
  std::vector<float> got;
  std::optional<native_audio::PlayStateEvent> pause;
  std::vector<native_audio::AnchorEvent> anchors;
  // What the back end told each render call that asked for a drop, in order (the pause, the seek,
  // the stop): the latency its buffer has if the queue is dropped, or nothing where it keeps the
  // queue (too little of it lies beyond the margin it keeps, which grows with the lateness it saw).
  std::vector<std::optional<double>> promised;
  // The least latency the back end reported to a render call.
  double least_latency_s = 0;
  // For each render call that asked for a drop, in the same order: the last frame written before
  // it, where the queue ended when the change was rendered.
  std::vector<std::optional<Frame>> queue_end;
  // For each render call that asked for a drop, in the same order: how long it took, from its call
  // to its return. The back end reckons the drop point again after the render with a margin grown
  // by that lateness, so a late render moves the drop later than it promised.
  std::vector<std::chrono::steady_clock::duration> drop_render_took;
  // The server's log from the play to the resume, and from the resume to the recording's end.
  ServerSaid at_pause, at_stop;
};

// Whether the server's log says a playback stream ran dry and played on again at or after byte
// `from`: the run-dry itself may have begun earlier (a server whose requests come late runs dry
// before the pause is even sent, and the pause is rendered into that silence).
bool ran_dry_and_played_on(const std::string& log, std::size_t from) {
  const auto dry = log.find(" underrun of '");
  return dry != std::string::npos &&
         log.find("Requesting rewind due to end of underrun", std::max(dry, from)) != std::string::npos;
}

// What the server logged over [from, to) of its log, and whether it said that the stream ran dry
// and played on again after byte `sent`.
ServerSaid server_said(const test_support::PrivateSoundServer& server, std::size_t from, std::size_t sent,
                       std::size_t to) {
  ServerSaid said;
  said.log = server.log(from).substr(0, to - from);
  said.ran_dry = ran_dry_and_played_on(said.log, sent - from);
  return said;
}

// Plays the tone and ramp through the engine on the private server after the stream's buffer grew
// to its cap by underruns: play 800 ms, pause 600 ms, resume 600 ms, seek to 3 s, stop after 400 ms
// and record 900 ms more.
void play_pause_resume_seek(const Starving& starving, Played& out) {
  test_support::PrivateSoundServer server;
  ASSERT_TRUE(server.start(kRate, /*debug_log=*/true)) << "no private sound server could be started";
  auto pulse = platform::PulseOutput::create(server.address());
  if (starving.server_stall.count() > 0) {
    ASSERT_EQ(test_support::run_command("cat /proc/" + std::to_string(server.pid()) + "/comm"), "pulseaudio\n")
        << "the process to hold still is not the server";
  }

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
  std::atomic<double> least_latency{1e9};
  std::mutex promised_mu;
  ServerStaller staller(server.pid(), starving.server_stall, latency);
  native_audio::RenderStep* step = h.step.get();
  std::optional<Frame> last_written;  // the I/O thread's
  // The stream reads its test switches as it opens.
  const char* kLagSwitch = "SONVEX_TEST_PULSE_LATENCY_LAG_MS";
  if (starving.interpolation_lag.count() > 0) {
    ASSERT_STREQ(std::getenv("SONVEX_UNDER_TEST"), "1") << "the back end's test switches act only under test";
    ::setenv(kLagSwitch, std::to_string(starving.interpolation_lag.count()).c_str(), 1);
  }
  auto opened = pulse->open(
      [&](std::uint32_t rate, std::size_t channels) -> native_audio::RenderCallback {
        EXPECT_EQ(rate, kRate);
        EXPECT_EQ(channels, 2u);
        return [&, step](float* buf, std::size_t samples, std::optional<double> latency_s,
                         std::optional<double> after_drop) {
          const auto called = std::chrono::steady_clock::now();
          if (stall.exchange(false)) std::this_thread::sleep_for(300ms);
          if (latency_s) {
            latency.store(*latency_s);
            for (double least = least_latency.load(); *latency_s < least;)
              if (least_latency.compare_exchange_weak(least, *latency_s)) break;
          }
          const bool drop = (*step)(buf, samples, latency_s, after_drop);
          if (drop) {
            {
              std::lock_guard lock(promised_mu);
              out.promised.push_back(after_drop);
              out.queue_end.push_back(last_written);
            }
            staller.now();
            // Held only where the queue outlasts the hold (see ServerStaller).
            if (starving.hold_after_drop.count() > 0 && latency.load() >= kRoomyLatencyS)
              std::this_thread::sleep_for(starving.hold_after_drop);
            std::lock_guard lock(promised_mu);
            out.drop_render_took.push_back(std::chrono::steady_clock::now() - called);
          }
          if (samples >= 2) last_written = Frame{buf[samples - 2], buf[samples - 1]};
          return native_audio::RenderResult{drop};
        };
      },
      {});
  ::unsetenv(kLagSwitch);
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
  // The stalls that grew it are lateness the drop's margin remembers for a while; once the
  // machine has kept time for two seconds it is forgotten.
  std::this_thread::sleep_for(2s);

  test_support::BusyLoops busy(starving.busy_loops);
  Recorder rec(server.address());
  ASSERT_TRUE(wait_until([&] { return rec.frames() > 0; }, 10s)) << "the monitor is not recorded";
  staller.periodic(true);
  h.install(tone_and_ramp());
  const std::size_t log_at_play = server.log_size();
  h.play(0.5);
  std::this_thread::sleep_for(800ms);
  const std::size_t log_at_pause = server.log_size();
  h.send(native_audio::cmd::PlayPause{{}, h.next_seq(), 1});
  std::this_thread::sleep_for(600ms);
  const std::size_t log_at_resume = server.log_size();
  h.send(native_audio::cmd::PlayPause{{}, h.next_seq(), 1});
  std::this_thread::sleep_for(600ms);
  h.send(native_audio::cmd::Seek{{}, h.next_seq(), 1, 3.0});
  std::this_thread::sleep_for(400ms);
  const std::size_t log_at_stop = server.log_size();
  h.stop();
  std::this_thread::sleep_for(900ms);
  staller.periodic(false);
  out.got = rec.stop();
  const std::size_t log_at_end = server.log_size();
  out.at_pause = server_said(server, log_at_play, log_at_pause, log_at_resume);
  out.at_stop = server_said(server, log_at_resume, log_at_stop, log_at_end);
  out.least_latency_s = least_latency.load();
  std::get<std::unique_ptr<native_audio::OutputStream>>(opened).reset();
  std::lock_guard lock(promised_mu);

  for (const auto& e : h.drain_events()) {
    if (const auto* p = std::get_if<native_audio::PlayStateEvent>(&e); p && p->reason == "pause") out.pause = *p;
    if (const auto* a = std::get_if<native_audio::AnchorEvent>(&e)) out.anchors.push_back(*a);
  }
  ASSERT_TRUE(out.pause.has_value()) << "the pause was not applied";
}

// Where the recording shows the changes: the paused position heard, the silence after it, the
// seek's new place heard, and the silence after the stop.
struct Changes {
  std::size_t at_pause = 0, end = 0, new_place = 0, stop_end = 0;
};

// A change that ends the sound in silence, as the recording and the server show it.
struct Ending {
  const char* name;
  std::size_t drop;  // its place among the render calls that asked for a drop
  std::size_t end;   // the first frame of its silence
  const ServerSaid& said;
};
Ending pause_ending(const Played& p, const Changes& c) { return {"pause", 0, c.end, p.at_pause}; }
Ending stop_ending(const Played& p, const Changes& c) { return {"stop", 2, c.stop_end, p.at_stop}; }

// The last frame heard before the change's silence.
Frame heard_before_silence(const Played& p, const Ending& e) {
  return {p.got[2 * (e.end - 1)], p.got[2 * (e.end - 1) + 1]};
}

// The last frame written before the change was rendered, where the queue ended then.
std::optional<Frame> written_before(const Played& p, const Ending& e) {
  return e.drop < p.queue_end.size() ? p.queue_end[e.drop] : std::nullopt;
}

// Whether the sound ended at the change because the server ran dry before the change reached it (a
// starved machine): the last frame heard is the last one written before the change was rendered
// (to the sink's resolution, on both channels), and the server said the stream ran dry, and played
// on again only once the change had been sent. The step into that silence is the dropout's; the
// fade written after it is not heard (the server plays on from where the new writes reach it). A
// change whose buffer is lost, or a drop that lands behind what the server read, ends anywhere
// else, or without the server running dry.
bool ran_dry_before(const Played& p, const Ending& e) {
  const std::optional<Frame> written = written_before(p, e);
  if (!e.said.ran_dry || !written || e.end == 0) return false;
  const Frame heard = heard_before_silence(p, e);
  return std::fabs(heard.left - written->left) <= kSinkResolution &&
         std::fabs(heard.right - written->right) <= kSinkResolution;
}

// What tells a change that ran dry from one that cut, for a failure's report: the last frame heard
// before its silence, the last frame written before it was rendered, and what the server logged
// around it.
void report_ending(const Played& p, const Ending& e) {
  const Frame heard = heard_before_silence(p, e);
  const std::optional<Frame> written = written_before(p, e);
  std::printf("last frame heard before the %s's silence: %.5f, %.7f; last written before the %s: %s; the server %s "
              "that the stream ran dry and played on after the %s was sent; its log around it:\n%s\n",
              e.name, heard.left, heard.right, e.name,
              written ? (std::to_string(written->left) + ", " + std::to_string(written->right)).c_str() : "none",
              e.said.ran_dry ? "said" : "did not say", e.name, e.said.log.c_str());
}

// Where the judgement of a change that ends in silence stops: 20 ms into its silence, or at the
// last frame heard where the server ran dry before the change reached it.
std::size_t judged_to(const Played& p, const Ending& e) {
  if (!ran_dry_before(p, e)) return e.end + kRate / 50;
  std::printf("the server ran dry before the %s reached it: the step into that silence is the dropout's\n", e.name);
  return e.end;
}

// Where the judgement of a change that ends in silence starts: 300 ms before its silence.
std::size_t judged_from(const Ending& e) { return e.end - std::min<std::size_t>(e.end, kRate * 3 / 10); }

void find_changes(const Played& p, Changes& c) {
  const auto onset = first_reaching(p.got, 0, 0.05f);
  ASSERT_TRUE(onset) << "nothing was heard";
  const auto at_pause = first_reaching(p.got, *onset, static_cast<float>(ramp_at(p.pause->pos_s)));
  ASSERT_TRUE(at_pause) << "the paused position was never heard";
  // The pause lasts 600 ms: its silence is the first that lasts 300 ms (a dropout is shorter).
  const auto end = silence_from(p.got, *at_pause, kRate * 3 / 10);
  ASSERT_TRUE(end) << "the sound did not stop after the pause";
  const auto resumed = first_reaching(p.got, *end, 0.05f);
  ASSERT_TRUE(resumed) << "the resume was not heard";
  const auto new_place = first_reaching(p.got, *resumed, static_cast<float>(ramp_at(2.9)));
  ASSERT_TRUE(new_place) << "the seek was not heard";
  // The stop is sent 400 ms after the seek and 900 ms are recorded after it.
  const auto stop_end = silence_from(p.got, *new_place, kRate * 3 / 10);
  ASSERT_TRUE(stop_end) << "the sound did not stop after the stop";
  c = {*at_pause, *end, *new_place, *stop_end};
}

// After a render the back end keeps twice its time more margin, and the server read on meanwhile:
// a render within this moves the drop at most 9 ms later than promised, inside what the pause's
// promise allows.
constexpr double kRenderInTimeMs = 3;

TEST(PulseOutputTest, APauseAndASeekDropWhatIsQueuedWithoutAJump) {
  Played played;
  ASSERT_NO_FATAL_FAILURE(play_pause_resume_seek({"a machine that keeps time"}, played));
  const auto& got = played.got;
  const auto& pause = played.pause;
  const auto& anchors = played.anchors;
  ASSERT_GE(played.promised.size(), 2u) << "the pause and the seek did not ask for the queue to be dropped";
  // The back end keeps more of the queue where it saw lateness; a machine busy beside this test
  // may show it some. What it promised each drop is what is judged.
  const std::optional<double> pause_promise = played.promised[0], seek_promise = played.promised[1];
  std::printf("latency at the pause %.0f ms; promised after the drop: pause %s, seek %s\n", pause->latency_s * 1000,
              pause_promise ? std::to_string(*pause_promise * 1000).c_str() : "none (kept)",
              seek_promise ? std::to_string(*seek_promise * 1000).c_str() : "none (kept)");
  // The page learns that the new place is heard after what the server keeps of the queue only:
  // the seek's anchor is restated at once with that shorter latency, or the play head would trail
  // the sound by what was dropped.
  const auto seek = std::find_if(anchors.begin(), anchors.end(), [](const auto& a) { return a.reason == "seek"; });
  ASSERT_NE(seek, anchors.end());
  if (seek_promise) {
    ASSERT_NE(seek + 1, anchors.end());
    EXPECT_EQ(seek[1].reason, "latency");
    EXPECT_EQ(seek[1].pos_s, seek->pos_s);
    EXPECT_EQ(seek[1].mono_us, seek->mono_us);
    EXPECT_NEAR(seek[1].latency_s, *seek_promise, 1e-6) << "the seek's latency was not restated after the drop";
  }
  const bool seek_cut = seek_promise && seek[1].latency_s < seek->latency_s - 0.02;

  // The pause: from the frame heard where the engine says it paused, the sound ends where the back
  // end promised, its 8 ms fade after; kept, the queue would play all of it out first.
  Changes c;
  ASSERT_NO_FATAL_FAILURE(find_changes(played, c));
  // The sound heard after it, not the silence of a dropout within that (a server that ran dry
  // plays on later, not more of the queue).
  const double tail_s = static_cast<double>(sounding(played.got, c.at_pause, c.end)) / kRate;
  std::printf("heard after the paused position %.0f ms\n", tail_s * 1000);
  // Where the server ran dry before the pause reached it, the whole queue was heard: what the drop
  // promised could not be kept by any output.
  const Ending pause_end = pause_ending(played, c), stop_end = stop_ending(played, c);
  const std::size_t pause_to = judged_to(played, pause_end);
  // A pause whose render was held up (a machine loaded beside the test) may be heard later than
  // promised, as late as its whole queue (see drop_render_took); one rendered in time keeps it.
  const double pause_render_ms = std::chrono::duration<double, std::milli>(played.drop_render_took.at(0)).count();
  std::printf("the pause's render took %.1f ms\n", pause_render_ms);
  if (pause_promise && pause_to > c.end) {
    if (pause_render_ms < kRenderInTimeMs) {
      EXPECT_LT(tail_s, *pause_promise + 0.025) << "the pause was heard later than the drop promised";
    } else {
      EXPECT_LT(tail_s, pause->latency_s + 0.025) << "the pause was heard later than its whole queue";
    }
  }
  // On a machine that keeps time the back end keeps only its base margin, and every drop cuts the
  // queue short. A lateness seen just before a drop (a machine loaded beside the test) grows the
  // margin for a while, so that drop may keep all of the queue or all but a few milliseconds; the
  // lateness halves every 500 ms, twice over by the seek, 1.2 s after the pause.
  const bool pause_cut = pause_promise && *pause_promise < pause->latency_s - 0.02;
  EXPECT_TRUE(pause_cut || seek_cut) << "neither the pause's nor the seek's drop cut the queue short";

  // No jump through the last 300 ms of the pause and of the stop, and their ends.
  const auto pause_jump = worst_jump(got, judged_from(pause_end), pause_to);
  const auto stop_jump = worst_jump(got, judged_from(stop_end), judged_to(played, stop_end));
  // The seek: from 300 ms before the new place is heard to 50 ms after.
  const auto seek_jump = worst_jump(got, c.new_place - kRate * 3 / 10, c.new_place + kRate / 20);
  // What the tone moves by itself, with the server's rounding, in steady playing before the pause.
  const auto steady = worst_jump(got, c.at_pause - kRate / 2, c.at_pause - kRate * 3 / 10);
  std::printf("worst departures: steady %.5f, pause %.5f at %zu, seek %.5f at %zu, stop %.5f at %zu\n", steady.first,
              pause_jump.first, pause_jump.second, seek_jump.first, seek_jump.second, stop_jump.first,
              stop_jump.second);
  EXPECT_LT(pause_jump.first, 0.05) << "a jump at frame " << pause_jump.second << " across the pause";
  EXPECT_LT(seek_jump.first, 0.05) << "a jump at frame " << seek_jump.second << " across the seek";
  EXPECT_LT(stop_jump.first, 0.05) << "a jump at frame " << stop_jump.second << " across the stop";
  if (HasFailure()) {
    report_ending(played, pause_end);
    report_ending(played, stop_end);
  }
}

// Starved, a drop may not be able to cut the queue short: the rewrite might land behind what the
// server already read, and play the fresh render from its middle. Then the pause, seek or stop is
// heard later, never as a cut: at each change the tone steps by no more than it steps by itself.
TEST(PulseOutputTest, ADropOnAStarvedMachineStepsNoMoreThanTheSound) {
  const unsigned loops = 2 * std::max(1u, std::thread::hardware_concurrency());
  const Starving cases[] = {
      {"the I/O thread held 40 ms between its timing and its write", 40ms, 0ms, 0},
      {"the I/O thread held 80 ms between its timing and its write", 80ms, 0ms, 0},
      {"the server held still 40 ms as the write goes, and every 300 ms", 0ms, 40ms, 0},
      {"the I/O thread held 40 ms, busy loops beside it", 40ms, 0ms, loops},
      {"the server held still 40 ms, busy loops beside it", 0ms, 40ms, loops},
      {"the interpolated latency 80 ms longer than the server's readings", 0ms, 0ms, 0, 80ms},
      {"the interpolated latency 80 ms longer, busy loops beside it", 0ms, 0ms, loops, 80ms},
  };
  for (const auto& starving : cases) {
    SCOPED_TRACE(starving.what);
    const bool failed_before = HasFailure();
    Played played;
    ASSERT_NO_FATAL_FAILURE(play_pause_resume_seek(starving, played));
    Changes c;
    ASSERT_NO_FATAL_FAILURE(find_changes(played, c));
    const auto& got = played.got;
    // The tone's own steps, in steady playing before the pause, are what it allows.
    const auto own = largest_step(got, c.at_pause - kRate / 2, c.at_pause - kRate * 3 / 10);
    const Ending pause_end = pause_ending(played, c), stop_end = stop_ending(played, c);
    const std::size_t pause_to = judged_to(played, pause_end), stop_to = judged_to(played, stop_end);
    const auto pause_step = largest_step(got, judged_from(pause_end), pause_to);
    const auto seek_step = largest_step(got, c.new_place - kRate * 3 / 10, c.new_place + kRate / 20);
    const auto stop_step = largest_step(got, judged_from(stop_end), stop_to);
    const auto pause_jump = worst_jump(got, judged_from(pause_end), pause_to);
    const auto seek_jump = worst_jump(got, c.new_place - kRate * 3 / 10, c.new_place + kRate / 20);
    const auto stop_jump = worst_jump(got, judged_from(stop_end), stop_to);
    std::printf("%s: steady step %.4f of %.4f; pause step %.4f of %.4f at %zu (departure %.4f), seek step %.4f of "
                "%.4f at %zu (departure %.4f), stop step %.4f of %.4f at %zu (departure %.4f); heard %.0f ms after "
                "the paused position; %zu dropouts\n",
                starving.what, own.step, own.allowed, pause_step.step, pause_step.allowed, pause_step.at,
                pause_jump.first, seek_step.step, seek_step.allowed, seek_step.at, seek_jump.first, stop_step.step,
                stop_step.allowed, stop_step.at, stop_jump.first,
                static_cast<double>(c.end - c.at_pause) * 1000.0 / kRate, dropouts(got));
    ASSERT_GT(own.allowed, 0.05) << "the tone was not heard steadily before the pause";
    if (starving.interpolation_lag.count() > 0) {
      ASSERT_GE(played.least_latency_s, starving.interpolation_lag.count() / 1000.0)
          << "the back end's interpolated latency did not read long";
    }
    EXPECT_LE(own.step, own.allowed * 1.1) << "the steady tone stepped at frame " << own.at;
    EXPECT_LE(pause_step.step, pause_step.allowed * 1.25) << "the pause stepped at frame " << pause_step.at;
    EXPECT_LE(seek_step.step, seek_step.allowed * 1.25) << "the seek stepped at frame " << seek_step.at;
    EXPECT_LE(stop_step.step, stop_step.allowed * 1.25) << "the stop stepped at frame " << stop_step.at;
    EXPECT_LT(pause_jump.first, 0.05) << "a jump at frame " << pause_jump.second << " across the pause";
    EXPECT_LT(seek_jump.first, 0.05) << "a jump at frame " << seek_jump.second << " across the seek";
    EXPECT_LT(stop_jump.first, 0.05) << "a jump at frame " << stop_jump.second << " across the stop";
    if (!failed_before && HasFailure()) {
      report_ending(played, pause_end);
      report_ending(played, stop_end);
    }
  }
}

}  // namespace
