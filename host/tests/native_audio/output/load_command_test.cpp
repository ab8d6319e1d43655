// The load command on the simulated device against a stand-in file service: streamed and whole-file
// loads answered and audible, analysis pulled to completion, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "native_audio/audio_fixtures.h"
#include "native_audio/fake_stream_server.h"
#include "native_audio/output/load_command.h"
#include "native_audio/output/simulated_device.h"

namespace native_audio {
namespace {

using loading_test::Bytes;
using loading_test::FakeStreamServer;
using loading_test::StreamBehaviour;
using loading_test::WavShape;
using namespace std::chrono_literals;

constexpr std::uint64_t kBlock = 1ull << 32;

// What the runtime emitted and recorded. A fill worker is never joined and may still report
// after the runtime has shut down, so its callbacks hold the record, not the rig.
struct Emitted {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> diags;
};

struct LoadRig {
  RuntimeSlot slot;
  std::shared_ptr<sim::Device> device = std::make_shared<sim::Device>();
  std::atomic<std::uint64_t> blocks{1};
  std::shared_ptr<Emitted> out = std::make_shared<Emitted>();
  CommandEnv env;

  LoadRig() {
    env.slot = &slot;
    env.devices = device.get();
    env.next_client_block = &blocks;
    env.emit = [out = out](std::string_view n, const std::string& j) {
      std::lock_guard lock(out->mu);
      out->events.emplace_back(std::string(n), j);
    };
    env.diag = [out = out](std::string_view e, std::uint8_t, std::string_view, diagnostics::Fields) {
      std::lock_guard lock(out->mu);
      out->diags.emplace_back(e);
    };
    env.runtime_env.emit = env.emit;
    auto dev = device;
    env.runtime_env.make_backend = [dev]() -> std::shared_ptr<OutputBackend> { return dev; };
    env.runtime_env.read_output_layout = [dev] { return dev->layout_reads(); };
    env.runtime_env.read_output_latency = [dev] { return dev->latency_seconds(dev->default_device()); };
  }
  ~LoadRig() {
    if (auto rt = slot.if_started()) rt->shutdown();
  }
  std::size_t count(const std::string& name) {
    std::lock_guard lock(out->mu);
    return std::count_if(out->events.begin(), out->events.end(), [&](auto& e) { return e.first == name; });
  }
};

Bytes wav(WavShape s, std::size_t frames, double freq = 440) {
  return loading_test::make_wav(s, loading_test::encode_samples(s, loading_test::sine(frames, s.channels, s.rate, freq, 0.5)));
}

std::uint16_t port_of(const FakeStreamServer& srv) {
  const auto url = srv.url();
  return static_cast<std::uint16_t>(std::stoi(url.substr(17, url.find('/', 17) - 17)));
}

// Zero crossings per second of one channel of interleaved output.
double frequency(const std::vector<float>& interleaved, std::size_t channels, std::uint32_t rate) {
  std::size_t crossings = 0, frames = interleaved.size() / channels;
  for (std::size_t f = 1; f < frames; ++f)
    if ((interleaved[(f - 1) * channels] < 0) != (interleaved[f * channels] < 0)) ++crossings;
  return crossings / 2.0 / (static_cast<double>(frames) / rate);
}

double peak(const std::vector<float>& x) {
  double p = 0;
  for (float v : x) p = std::max(p, std::fabs(double(v)));
  return p;
}

// The page's play command for the loaded generation, from the start.
void play(LoadRig& rig, std::uint64_t gen) {
  NativeCmd cmd;
  cmd.kind = NativeCmd::Kind::Play;
  cmd.seq = kBlock | 2;
  cmd.gen = gen;
  ASSERT_TRUE(native_audio_cmd(rig.env, cmd));
}

TEST(LoadCommand, StreamedLoadPlaysAtTheRightPitchAndItsAnalysisCompletes) {
  LoadRig rig;
  FakeStreamServer srv(wav({.tag = 1, .bits = 16, .channels = 2, .rate = 44100}, 44100 * 3, 441));
  StreamBehaviour b;
  b.rate = "44100";
  srv.set(b);
  auto info = native_audio_load(rig.env, {port_of(srv)}, {5, kBlock | 1, 3000});
  ASSERT_TRUE(info) << info.error().code << ": " << info.error().message;
  EXPECT_EQ(info->dump(), R"({"gen":4294967297,"duration_s":3.0,"source_rate":44100,"source_channels":2,)"
                          R"("device_rate":48000,"streamed":true,"source_layout":"absent"})");
  EXPECT_EQ(srv.whole_requests.load(), 0);

  // The waveform: pull until complete. The analysis completes once the fill has installed the
  // whole source, so the playback below reads only filled segments: the simulated device pulls
  // faster than real time, which a fill on a busy machine need not keep up with.
  std::vector<std::uint8_t> snap;
  for (int i = 0; i < 500; ++i) {
    auto s = native_audio_analysis(rig.env, kBlock | 1, 0);
    ASSERT_TRUE(s);
    snap = *s;
    std::uint16_t flags;
    std::memcpy(&flags, snap.data() + 6, 2);
    if (flags & 1) break;
    std::this_thread::sleep_for(10ms);
  }
  std::uint16_t flags;
  std::memcpy(&flags, snap.data() + 6, 2);
  EXPECT_EQ(flags & 1, 1);
  EXPECT_GT(rig.count("native-audio-analysis"), 0u);
  EXPECT_EQ(native_audio_analysis(rig.env, 99, 0)->size(), 54u);

  play(rig, kBlock | 1);
  auto stream = rig.device->current();
  ASSERT_TRUE(stream);
  for (int i = 0; i < 100; ++i) stream->pump(480);
  auto out = stream->played();
  const std::vector<float> last(out.end() - 48000, out.end());  // the last half second, stereo
  EXPECT_NEAR(frequency(last, 2, 48000), 441.0, 3.0);
  EXPECT_GT(peak(last), 0.2);
}

TEST(LoadCommand, WholeFileLoadOfFlac) {
  LoadRig rig;
  FakeStreamServer srv(loading_test::make_flac(48000, 2, 16, loading_test::sine(24000, 2, 48000, 300, 0.3)));
  auto info = native_audio_load(rig.env, {port_of(srv)}, {5, kBlock | 1, std::nullopt});
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ((*info)["streamed"], false);
  EXPECT_EQ((*info)["duration_s"], 0.5);
  EXPECT_EQ((*info)["source_layout"].get<std::string>().rfind("declared:", 0), 0u);
}

// A FLAC file cut short loads, plays the audio before the cut, and the answer says the file is
// damaged, so the page can say so instead of calling the format unplayable.
TEST(LoadCommand, ACutShortFlacPlaysWhatItHoldsAndIsCalledDamaged) {
  LoadRig rig;
  auto flac = loading_test::make_flac(48000, 2, 16, loading_test::sine(96000, 2, 48000, 300, 0.3));
  flac.resize(flac.size() * 2 / 5);
  FakeStreamServer srv(flac);
  auto info = native_audio_load(rig.env, {port_of(srv)}, {5, kBlock | 1, std::nullopt});
  ASSERT_TRUE(info) << info.error().code << ": " << info.error().message;
  const double duration = (*info)["duration_s"].get<double>();
  EXPECT_GT(duration, 0.5);
  EXPECT_LT(duration, 0.8);
  ASSERT_TRUE(info->contains("damaged"));
  const std::string damaged = (*info)["damaged"].get<std::string>();
  EXPECT_TRUE(damaged.starts_with("the FLAC data stops after " +
                                  std::to_string(std::llround(duration * 48000)) +
                                  " of the 96000 sample frames its header declares"))
      << damaged;

  play(rig, kBlock | 1);
  auto stream = rig.device->current();
  ASSERT_TRUE(stream);
  for (int i = 0; i < 50; ++i) stream->pump(480);
  const auto out = stream->played();
  const std::vector<float> heard(out.end() - 24000, out.end());  // the last quarter second, stereo
  EXPECT_NEAR(frequency(heard, 2, 48000), 300.0, 3.0);
  EXPECT_GT(peak(heard), 0.2);
}

TEST(LoadCommand, Refusals) {
  LoadRig rig;
  FakeStreamServer srv(wav({}, 4800));
  StreamBehaviour missing;
  missing.status = 404;
  missing.error = "file_unavailable";
  missing.error_reason = "missing";

  auto unattached = native_audio_load(rig.env, {port_of(srv)}, {5, 77, std::nullopt});
  ASSERT_FALSE(unattached);
  EXPECT_EQ(unattached.error().code, "audio_client_unattached");
  EXPECT_EQ(unattached.error().message,
            "native_audio_load: this page never took an audio id block, so its ordering cannot be trusted (id 77). "
            "Sonvex's interface and its audio engine are out of step for this window.");
  EXPECT_NE(rig.slot.if_started(), nullptr);  // the runtime started all the same

  auto no_port = native_audio_load(rig.env, {0}, {5, kBlock | 1, std::nullopt});
  EXPECT_EQ(no_port.error(), (NativeLoadError{"source_fetch_failed", "native_audio_load: sidecar port not known yet"}));

  srv.set(missing);
  auto gone = native_audio_load(rig.env, {port_of(srv)}, {5, kBlock | 2, std::nullopt});
  EXPECT_EQ(gone.error(), (NativeLoadError{"file_missing", "native_audio_load: file_missing for file 5"}));

  // A newer load committed first makes an older one superseded.
  srv.set({});
  ASSERT_TRUE(native_audio_load(rig.env, {port_of(srv)}, {5, kBlock | 9, std::nullopt}));
  auto older = native_audio_load(rig.env, {port_of(srv)}, {5, kBlock | 8, std::nullopt});
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().code, "superseded");
  EXPECT_EQ(older.error().message, "native_audio_load: request 4294967304 was cancelled or superseded (newest "
                                   "4294967305, cancelled false)");
  // A cancel of the next id refuses its load with the cancelled flag.
  ASSERT_TRUE(native_audio_cancel_load(rig.env, kBlock | 10));
  auto cancelled = native_audio_load(rig.env, {port_of(srv)}, {5, kBlock | 10, std::nullopt});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().message.ends_with("cancelled true)")) << cancelled.error().message;
  std::lock_guard lock(rig.out->mu);
  EXPECT_EQ(std::count(rig.out->diags.begin(), rig.out->diags.end(), "native_audio.load_refused"), 5);
}

// An exception escaping the load's work reaches the page as a coded refusal, logged like every
// other one, not as a bare text from the dispatcher; the host hears of it while it is caught, to
// record it as a crash.
TEST(LoadCommand, AnExceptionInTheLoadIsALoadTaskFailure) {
  LoadRig rig;
  std::vector<std::string> caught;
  rig.env.record_caught = [&caught] {
    try {
      throw;
    } catch (const std::exception& e) {
      caught.push_back(e.what());
    }
  };
  FakeStreamServer srv(wav({}, 4800));
  LoadEnv le;
  le.port = port_of(srv);
  le.make_client = []() -> std::expected<sidecar::SidecarHttpClient, std::string> {
    throw std::runtime_error("no file descriptors left");
  };
  ::testing::internal::CaptureStderr();
  auto out = native_audio_load(rig.env, le, {5, kBlock | 1, std::nullopt});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            (NativeLoadError{"load_failed", "native_audio_load: load task failed: no file descriptors left"}));
  EXPECT_NE(err.find("[native-audio] load REFUSED file_id=5 request_id=4294967297 code=load_failed message=\"native_audio_"
                     "load: load task failed: no file descriptors left\"\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(caught, std::vector<std::string>{"no file descriptors left"});
  std::lock_guard lock(rig.out->mu);
  EXPECT_EQ(std::count(rig.out->diags.begin(), rig.out->diags.end(), "native_audio.load_refused"), 1);
}

TEST(LoadCommand, ABusyDeviceRefinesStreamNotOpen) {
  LoadRig rig;
  for (int i = 0; i < 3; ++i) rig.device->script(sim::OpenScript::fail("stream play failed: AUDCLNT_E_DEVICE_IN_USE"));
  FakeStreamServer srv(wav({}, 4800));
  auto out = native_audio_load(rig.env, {port_of(srv)}, {5, kBlock | 1, 2000});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "output_device_busy");
  EXPECT_EQ(out.error().message,
            "the output device is in use by another application (stream play failed: AUDCLNT_E_DEVICE_IN_USE)");
}

// The stream owner's thread ended (its channels close with it): every load answers that the engine
// is gone and tells the page so, and from the first one on the engine-gone query answers true.
TEST(LoadCommand, AnOwnerThatIsGoneAnswersEngineGone) {
  LoadRig rig;
  auto rt = rig.slot.get(rig.env.runtime_env);
  ASSERT_TRUE(rt);
  EXPECT_EQ(native_audio_engine_gone(rig.env), "false");
  (*rt)->handle.ctl_tx->close();
  for (std::uint64_t n = 1; n <= 2; ++n) {
    auto out = native_audio_load(rig.env, {4242}, {5, kBlock | n, 1000});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), (NativeLoadError{"audio_engine_gone",
                                            "native_audio_load: Sonvex's audio engine has stopped and cannot be "
                                            "restarted from here. Restart Sonvex to play audio again. "
                                            "[action=restart_sonvex] (sending on a closed channel)"}));
    EXPECT_EQ(rig.count("native-audio-engine-gone"), n) << "the page is told at every refusal";
    EXPECT_EQ(native_audio_engine_gone(rig.env), "true");
  }
  std::lock_guard lock(rig.out->mu);
  for (const auto& [name, payload] : rig.out->events) {
    if (name == "native-audio-engine-gone") {
      EXPECT_EQ(payload, "true");
    }
  }
  EXPECT_EQ(std::count(rig.out->diags.begin(), rig.out->diags.end(), "native_audio.engine_gone"), 1)
      << "recorded once per process";
  EXPECT_EQ(std::count(rig.out->diags.begin(), rig.out->diags.end(), "native_audio.load_refused"), 2);
}

TEST(LoadCommand, PureVerdicts) {
  const std::pair<std::optional<std::uint64_t>, std::int64_t> waits[] = {
      {std::nullopt, 5000}, {0, 1}, {3000, 3000}, {60000, 5000}};
  for (auto [in, ms] : waits) EXPECT_EQ(load_wait(in).count(), ms);

  EXPECT_FALSE(classify_liveness_verdict("x", 5000ms, {LivenessOutcome::Kind::Reply, true}));
  EXPECT_EQ(classify_liveness_verdict("x", 5000ms, {LivenessOutcome::Kind::Reply, false})->message,
            "x: the output stream failed to open (settled verdict)");
  EXPECT_EQ(classify_liveness_verdict("x", 1500ms, {LivenessOutcome::Kind::Timeout, false})->message,
            "x: no output stream went live within 1500 ms");
  EXPECT_EQ(classify_liveness_verdict("x", 1500ms, {LivenessOutcome::Kind::Closed, false})->code, "audio_engine_gone");

  Slot<OpenError> slot;
  const NativeLoadError sno{"stream_not_open", "m"};
  EXPECT_EQ(refine_stream_not_open(sno, slot), sno);
  const std::pair<OpenErrorKind, const char*> kinds[] = {{OpenErrorKind::DeviceBusy, "output_device_busy"},
                                                         {OpenErrorKind::DeviceGone, "output_device_gone"},
                                                         {OpenErrorKind::FormatRefused, "output_format_refused"},
                                                         {OpenErrorKind::Other, "output_open_failed"}};
  for (auto [kind, code] : kinds) {
    slot.set(OpenError{"why", kind});
    EXPECT_EQ(refine_stream_not_open(sno, slot).code, code);
  }
  EXPECT_EQ(refine_stream_not_open({"superseded", "m"}, slot).code, "superseded");

  Handle h;
  h.unresponsive_mu = std::make_shared<std::mutex>();
  h.unresponsive = std::make_shared<std::optional<owner_watchdog::EngineUnresponsiveState>>(
      owner_watchdog::EngineUnresponsiveState{"building", 7, 6200});
  h.beacon_word = std::make_shared<std::atomic<std::uint64_t>>(7 * 256 + 3);
  const auto wedged = name_wedged_timeout("x", true, sno, h);
  EXPECT_EQ(wedged.code, "audio_engine_unresponsive");
  EXPECT_EQ(wedged.message,
            "x: Sonvex's audio engine is not responding - a device call has not returned (6200 ms observed in stage "
            "building, call 7). Playback resumes by itself if it recovers; if it does not, restart Sonvex. "
            "[action=restart_sonvex]");
  EXPECT_EQ(name_wedged_timeout("x", false, sno, h), sno);  // not a time-out
  h.beacon_word->store(8 * 256 + 3);                          // the owner moved on to another call
  EXPECT_EQ(name_wedged_timeout("x", true, sno, h), sno);
}

}  // namespace
}  // namespace native_audio
