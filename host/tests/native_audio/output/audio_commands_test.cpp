// The audio runtime and the commands around it, on the simulated device: what the queries answer
// before audio starts, the generation filters, the playback command's reading, cleaning and
// client-id guard, and commands reaching the engine with events coming back.
#include <gtest/gtest.h>

#include <thread>

#include "native_audio/output/audio_commands.h"
#include "native_audio/output/simulated_device.h"

namespace native_audio {
namespace {

using nlohmann::json;

// Everything a command needs, wired to one simulated device. `env` holds raw pointers to `slot`,
// `device` and `blocks`, and its emit lambda holds `this`, so a Rig has to stay where it was
// built. The mutex and atomic members already keep it from being copied or moved.
struct Rig {
  RuntimeSlot slot;
  std::shared_ptr<sim::Device> device = std::make_shared<sim::Device>();
  // Ids carry a block number in their upper 32 bits. Zero here means no block has been handed out,
  // so a test that sends playback commands sets this to 1 first and numbers them from 2^32 up.
  std::atomic<std::uint64_t> blocks{0};
  // Guards `emitted`, since events also arrive from the runtime's threads while the test reads the
  // list.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> emitted;
  CommandEnv env;

  Rig() {
    env.slot = &slot;
    env.devices = device.get();
    env.next_client_block = &blocks;
    env.emit = [this](std::string_view n, const std::string& j) {
      std::lock_guard lock(mu);
      emitted.emplace_back(std::string(n), j);
    };
    // The runtime shares the commands' emit, so events from both land in one list, in the order
    // they were emitted.
    env.runtime_env.emit = env.emit;
    auto dev = device;
    // Hands out the same device on every call. That way opens() counts the first open and all
    // reopens together, and a test can steer the device the runtime is using.
    env.runtime_env.make_backend = [dev]() -> std::shared_ptr<OutputBackend> { return dev; };
    env.runtime_env.read_output_layout = [dev] { return dev->layout_reads(); };
    env.runtime_env.read_output_latency = [dev] { return dev->latency_seconds(dev->default_device()); };
  }
  ~Rig() {
    // Runs before any member is destroyed, because the runtime's emit writes to `mu` and `emitted`
    // through `this`. Asking if_started() keeps a test that never started audio from starting it
    // here.
    if (auto rt = slot.if_started()) rt->shutdown();
  }
  // Returns copies made under the lock, so a caller can walk them while further events come in.
  std::vector<std::string> events_named(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [n, j] : emitted)
      if (n == name) out.push_back(j);
    return out;
  }
  // Polls about every 5 ms, 600 times for the default 3000, and looks once more after the last
  // sleep. With `ms` below 5 only that final look is made.
  template <typename P>
  bool wait_for(P pred, int ms = 3000) {
    for (int i = 0; i < ms / 5; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
};

// Playback parameters in their object form. `region_end_s` is left out on purpose or not at all
// needed: the parse test below expects a command with these parameters to be accepted.
json params() {
  return json{{"rate", 1.0},         {"pitch_semitones", 0}, {"preserve_pitch", true}, {"volume", 1.0},
              {"region_start_s", nullptr}, {"loop_region", false}, {"loop_file", false}};
}

TEST(AudioStateCommandsTest, BeforeAnyAudioCommandNothingStarts) {
  Rig rig;
  EXPECT_EQ(native_audio_engine_gone(rig.env), "false");
  EXPECT_EQ(native_audio_force_reopen(rig.env), "false");
  EXPECT_EQ(native_audio_delivery_state(rig.env), "null");
  EXPECT_EQ(native_audio_table_refusal_state(rig.env), "null");
  EXPECT_EQ(native_audio_engine_unresponsive_state(rig.env), "null");
  EXPECT_EQ(native_audio_fill_poke(rig.env), "null");
  EXPECT_EQ(native_audio_device_changed(rig.env), "null");
  EXPECT_EQ(native_audio_surround_pref(rig.env, false), "null");
  EXPECT_EQ(native_audio_enabled(), "true");
  // Checked after all the queries above, so a single one of them starting the runtime fails the
  // test.
  EXPECT_EQ(rig.slot.if_started(), nullptr);
  EXPECT_EQ(rig.device->opens(), 0u);
  // The fault query does start it, and answers null.
  EXPECT_EQ(native_audio_fault_state(rig.env, 3), "null");
  EXPECT_NE(rig.slot.if_started(), nullptr);
}

TEST(AudioStateCommandsTest, FaultAndStallAnswerOnlyTheirGeneration) {
  Rig rig;
  ASSERT_TRUE(rig.slot.get(rig.env.runtime_env));
  auto rt = rig.slot.if_started();
  // The quotes inside the detail make the next check cover JSON escaping as well.
  rt->handle.slots.fault->set(FaultRecord{7, "fill_failed", "range read \"x\" failed"});
  EXPECT_EQ(native_audio_fault_state(rig.env, 7), R"({"gen":7,"code":"fill_failed","detail":"range read \"x\" failed"})");
  EXPECT_EQ(native_audio_fault_state(rig.env, 8), "null");
  // The stall began 1.5 s ago, so the answer has to work out the elapsed time when asked. The last
  // two values are segment 4 and streak 3, the reverse of their order in the JSON.
  rt->handle.slots.stall->set(
      StallRecord{"timeout", std::chrono::steady_clock::now() - std::chrono::milliseconds(1500), 7, 4, 3});
  const std::string text = *native_audio_stall_state(rig.env, 7);
  const json s = json::parse(text);
  EXPECT_GE(s["elapsed_ms"].get<std::int64_t>(), 1500);
  // The wide upper bound tolerates a slow machine yet still catches a wrong unit: 1.5 s given in
  // microseconds would be 1,500,000.
  EXPECT_LT(s["elapsed_ms"].get<std::int64_t>(), 10000);
  // The raw text is compared because parsing loses the order of the keys. rfind with position 0
  // matches only at the very start.
  EXPECT_EQ(text.rfind(R"({"gen":7,"elapsed_ms":)", 0), 0u) << text;
  EXPECT_NE(text.find(R"(,"streak":3,"segment":4,"error":"timeout"})"), std::string::npos) << text;
  EXPECT_EQ(native_audio_stall_state(rig.env, 6), "null");
}

TEST(AudioStateCommandsTest, EngineGoneIsRecordedOnceAndNeverFails) {
  Rig rig;
  ASSERT_TRUE(rig.slot.get(rig.env.runtime_env));
  auto rt = rig.slot.if_started();
  int records = 0;
  // Counts only records of this name. Either thread may be the one that records, so the detail
  // text, "x" or "y", is not checked.
  DiagEmit count = [&](std::string_view e, std::uint8_t, std::string_view, diagnostics::Fields) {
    records += e == "native_audio.engine_gone";
  };
  std::thread a([&] { mark_engine_gone(*rt, "x", count); });
  std::thread b([&] { mark_engine_gone(*rt, "y", count); });
  a.join();
  b.join();
  EXPECT_EQ(records, 1);
  EXPECT_EQ(native_audio_engine_gone(rig.env), "true");
}

TEST(AudioStateCommandsTest, ForceReopenSendsTheRecordedDivergence) {
  Rig rig;
  ASSERT_TRUE(rig.slot.get(rig.env.runtime_env));
  auto rt = rig.slot.if_started();
  // Waits for the first open to be complete, so that the generation is 1, the number the delivery
  // record below carries.
  ASSERT_TRUE(rig.wait_for([&] { return rt->handle.device_gen->load() == 1; }));
  // With no divergence recorded there is nothing to reopen for, even though the engine is running.
  EXPECT_EQ(native_audio_force_reopen(rig.env), "false");
  rt->handle.slots.delivery->set(DeliveryState{"silent", 1, 0, 0});
  EXPECT_EQ(native_audio_force_reopen(rig.env), "true");
  // Two opens are the one at startup and the forced one. The owner works on its own thread, hence
  // the wait.
  EXPECT_TRUE(rig.wait_for([&] { return rig.device->opens() == 2; })) << "the owner reopened for the current divergence";
}

// The front end's answer to a device change: the new latency goes to the engine when it can be
// read, and the owner reopens whether or not it could.
TEST(AudioStateCommandsTest, DeviceChangedSendsTheLatencyItCanReadAndAlwaysReopens) {
  Rig rig;
  auto rt = *rig.slot.get(rig.env.runtime_env);
  ASSERT_TRUE(rig.wait_for([&] { return rt->handle.device_gen->load() == 1; }));
  // Takes the engine's place at the command channel: pops everything queued, keeps the latency
  // commands and drops the rest. Each call therefore returns only what was sent since the one
  // before.
  auto latencies = [&] {
    std::vector<cmd::SetLatency> out;
    while (auto m = rt->handle.cmd_tx->try_pop())
      if (auto* l = std::get_if<cmd::SetLatency>(&*m)) out.push_back(*l);
    return out;
  };
  // Throws away whatever startup queued, so the checks below see only what the device changes
  // send.
  latencies();

  rig.device->set_latency(std::nullopt);
  EXPECT_EQ(native_audio_device_changed(rig.env), "null");
  EXPECT_TRUE(latencies().empty()) << "no latency could be read";
  EXPECT_TRUE(rig.wait_for([&] { return rig.device->opens() == 2; })) << "the owner reopened all the same";
  // Seeing the second open is not enough, as the generation is a separate value. It has to read 2
  // before the next change, whose latency must carry that number.
  ASSERT_TRUE(rig.wait_for([&] { return rt->handle.device_gen->load() == 2; }));

  rig.device->set_latency(0.025);
  EXPECT_EQ(native_audio_device_changed(rig.env), "null");
  // Read without waiting, since the command queues the latency before it returns. The reopen it
  // also asks for leads to the third open, so the latency still belongs to generation 2.
  const auto sent = latencies();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].latency_s, 0.025);
  EXPECT_EQ(sent[0].device_gen, 2u) << "named for the output it was read on";
  EXPECT_EQ(sent[0].flag, 0) << "a queried latency";
  // The time stamp is on the runtime's own clock and was taken before this line, so it can't be
  // later than now.
  EXPECT_LE(sent[0].mono_us, rt->handle.elapsed_us());
  EXPECT_TRUE(rig.wait_for([&] { return rig.device->opens() == 3; }));
}

// What "audio-output-changed" carries for the default device: its rate and latency, each null when
// it cannot be read, and both null when there is no default device at all.
TEST(AudioStateCommandsTest, OutputChangedPayload) {
  sim::Device dev;
  struct Case {
    const char* what;
    std::uint32_t device;
    std::optional<double> latency;
    const char* payload;
  } cases[] = {
      {"a device", 1, 0.02, R"({"sample_rate":48000.0,"output_latency_s":0.02})"},
      {"no readable latency", 1, std::nullopt, R"({"sample_rate":48000.0,"output_latency_s":null})"},
      {"no default device", 0, 0.02, R"({"sample_rate":null,"output_latency_s":null})"},
  };
  // Device 0 stands for no default device. Its case keeps a readable latency of 0.02 set, to show
  // that the latency is withheld along with the rate.
  for (const auto& c : cases) {
    dev.set_default_device(c.device);
    dev.set_latency(c.latency);
    EXPECT_EQ(audio_output_changed_json(dev), c.payload) << c.what;
  }
}

TEST(AudioRuntimeTest, ConcurrentFirstUsesStartOnce) {
  Rig rig;
  std::shared_ptr<Runtime> a, b;
  std::thread ta([&] { a = *rig.slot.get(rig.env.runtime_env); });
  std::thread tb([&] { b = *rig.slot.get(rig.env.runtime_env); });
  ta.join();
  tb.join();
  EXPECT_EQ(a, b);
  // The stream is opened in the background after get() returns, so the open count is read only
  // once its event is here.
  EXPECT_TRUE(rig.wait_for([&] { return !rig.events_named("native-audio-stream").empty(); }));
  EXPECT_EQ(rig.device->opens(), 1u);
  // The rate is written as an integer here, while the output-changed payload writes 48000.0.
  EXPECT_EQ(rig.events_named("native-audio-stream").at(0), R"({"state":"open","sample_rate":48000})");
}

TEST(AudioRuntimeTest, HalfStartedRuntimeStopsItsThreadsAndTheNextUseRetries) {
  for (const char* refused : {"native-audio-owner-watchdog", "native-audio-events", "native-audio-stream"}) {
    // A fresh Rig for each refused thread, so each failure happens on a first start.
    Rig rig;
    std::atomic<bool> refuse{true};
    rig.env.runtime_env.refuse_thread = [&](std::string_view n) { return refuse.load() && n == refused; };
    auto first = rig.slot.get(rig.env.runtime_env);
    ASSERT_FALSE(first.has_value()) << refused;
    // Only the start of the message is compared, as what follows the colon is the reason the
    // thread did not start.
    if (std::string(refused) == "native-audio-owner-watchdog") {
      EXPECT_EQ(first.error().rfind("device-call watchdog thread failed to start: ", 0), 0u) << first.error();
    }
    // A failed start must leave the slot empty. Otherwise the next get() would hand out the
    // half-started runtime instead of trying again.
    EXPECT_EQ(rig.slot.if_started(), nullptr);
    EXPECT_EQ(rig.device->opens(), 0u);
    refuse = false;
    EXPECT_TRUE(rig.slot.get(rig.env.runtime_env).has_value()) << refused;
  }
}

TEST(PlaybackCommandTest, ReadsObjectsAndArrays) {
  // `pos_s` sits beside `params` in the command, not inside it.
  auto c = parse_native_cmd(json{{"kind", "play"}, {"seq", 5}, {"gen", 2}, {"params", params()}, {"pos_s", 1.5}});
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->kind, NativeCmd::Kind::Play);
  EXPECT_EQ(c->pos_s, 1.5);
  // The array form goes by position: kind, seq, gen, params, then the tag for a stop. The
  // parameters are an array of eight too, with the region's start and end as the two nulls.
  auto a = parse_native_cmd(json::parse(R"(["stop", 7, 2, [1, 0, true, 1, null, null, false, false], "ui"])"));
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->kind, NativeCmd::Kind::Stop);
  EXPECT_EQ(a->tag, "ui");

  // `error` is a fragment that must occur somewhere in the message. The "rewind" case also lacks
  // gen and params, so it shows that the kind is judged before missing fields are.
  struct Bad {
    json value;
    const char* error;
  } bad[] = {
      {json{{"kind", "rewind"}, {"seq", 1}}, "unknown variant `rewind`"},
      {json{{"kind", "seek"}, {"seq", 1}, {"gen", 1}, {"params", params()}}, "missing field `pos_s`"},
      {json{{"kind", "sync"}, {"seq", -1}, {"gen", 1}, {"params", params()}}, "expected u64"},
      {json{{"kind", "sync"}, {"seq", 1}, {"gen", 1}, {"params", 3}}, "struct NativeParams"},
      {json::parse(R"(["play_pause", 1, 2])"), "struct variant NativeCmd::PlayPause with 3 elements"},
      {json::parse(R"(["sync", 1, 2, [1, 0, true]])"), "struct NativeParams with 8 elements"},
      {json("play"), "internally tagged enum NativeCmd"},
  };
  for (const auto& b : bad) {
    auto r = parse_native_cmd(b.value);
    ASSERT_FALSE(r.has_value()) << b.value.dump();
    EXPECT_NE(r.error().find(b.error), std::string::npos) << r.error();
  }
}

TEST(PlaybackCommandTest, CleansParameters) {
  struct Case {
    RawParams in;
    NativeParams out;
  };
  auto raw = [](double rate, double vol, std::optional<double> a, std::optional<double> b, double pitch = 0) {
    RawParams p;
    p.rate = rate;
    p.volume = vol;
    p.region_start_s = a;
    p.region_end_s = b;
    p.pitch_semitones = pitch;
    return p;
  };
  auto clean = [](double rate, double vol, std::optional<std::pair<double, double>> region, double pitch = 0) {
    NativeParams p;
    p.rate = rate;
    p.volume = vol;
    p.region = region;
    p.pitch_semitones = pitch;
    return p;
  };
  const double nan = std::nan("");
  Case cases[] = {
      {raw(1, 1, 2.0, 2.0), clean(1, 1, std::nullopt)},
      {raw(1, 1, 1.0, std::nullopt), clean(1, 1, std::nullopt)},
      {raw(1, 1, 1.0, 2.5), clean(1, 1, std::make_pair(1.0, 2.5))},
      {raw(1, 1, 3.0, 2.5), clean(1, 1, std::nullopt)},
      {raw(1, 1, nan, 2.5), clean(1, 1, std::nullopt)},
      {raw(0, 1, {}, {}), clean(1, 1, {})},
      {raw(-1, 1, {}, {}), clean(1, 1, {})},
      {raw(1e-300, 1, {}, {}), clean(1e-300, 1, {})},
      {raw(INFINITY, 1, {}, {}), clean(1, 1, {})},
      {raw(1, -0.5, {}, {}), clean(1, 0, {})},
      {raw(1, 7, {}, {}), clean(1, 2, {})},
      {raw(1, nan, {}, {}), clean(1, 1, {})},
      {raw(1, 1, {}, {}, nan), clean(1, 1, {}, 0)},
      {raw(1, 1, {}, {}, -3), clean(1, 1, {}, -3)},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_params(c.in), c.out);
}

TEST(PlaybackCommandTest, ClientIdBlocksGuardTheEngine) {
  Rig rig;
  NativeCmd c;
  c.kind = NativeCmd::Kind::Sync;
  // Number 5 of block 1: 4294967296 + 5 = 4294967301, the id the message must name.
  c.seq = (std::uint64_t{1} << 32) + 5;
  auto before = native_audio_cmd(rig.env, c);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(),
            "audio_client_unattached: native_audio_cmd: this page never took an audio id block, so its ordering cannot "
            "be trusted (id 4294967301). Sonvex's interface and its audio engine are out of step for this window.");
  rig.blocks = 1;
  EXPECT_TRUE(native_audio_cmd(rig.env, c).has_value());
  // A bare 5 belongs to block 0, which is refused even now that a block has been handed out.
  c.seq = 5;
  EXPECT_FALSE(native_audio_cmd(rig.env, c).has_value());
  // 2^33 is the first id of block 2, one past the only block handed out.
  c.seq = std::uint64_t{1} << 33;
  auto far = native_audio_cmd(rig.env, c);
  ASSERT_FALSE(far.has_value());
  EXPECT_NE(far.error().find("(id 8589934592)"), std::string::npos);
}

TEST(PlaybackCommandTest, ClosedEngineChannelAnswersEngineGoneEachTime) {
  Rig rig;
  rig.blocks = 1;
  ASSERT_TRUE(rig.slot.get(rig.env.runtime_env));
  // Closing the channel makes the next send fail just as it would with a stopped engine.
  rig.slot.if_started()->handle.cmd_tx->close();
  NativeCmd c;
  c.kind = NativeCmd::Kind::Stop;
  c.seq = (std::uint64_t{1} << 32) + 1;
  // The second round shows that the failure is reported again in full, unlike the diagnostic
  // record, which is made once.
  for (int i = 0; i < 2; ++i) {
    auto r = native_audio_cmd(rig.env, c);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(),
              "native_audio_cmd: Sonvex's audio engine has stopped and cannot be restarted from here. Restart Sonvex to "
              "play audio again. [action=restart_sonvex] (sending on a closed channel)");
  }
  EXPECT_EQ(rig.events_named("native-audio-engine-gone").size(), 2u);
  EXPECT_EQ(native_audio_engine_gone(rig.env), "true");
}

TEST(PlaybackCommandTest, CommandsReachTheEngineInOrderAndEventsComeBack) {
  Rig rig;
  rig.blocks = 1;
  auto rt = *rig.slot.get(rig.env.runtime_env);
  ASSERT_TRUE(rig.wait_for([&] { return rig.device->current() != nullptr; }));
  // A source committed through the owner, as a load would.
  auto buf = std::make_shared<SourceBuffer>();
  // One second of stereo at a constant 0.25, which makes any output easy to tell from silence.
  buf->rate = 48000;
  buf->channels.assign(2, std::vector<float>(48000, 0.25f));
  auto reply = make_channel<CommitResult>();
  // The commit uses number 1 of block 1 as its generation, so the commands below count on from 2.
  const std::uint64_t gen = (std::uint64_t{1} << 32) + 1;
  rt->handle.ctl_tx->send(ctl::Commit{WholePayload{SourceLayout::absent(), buf, nullptr}, gen, reply});
  CommitResult res;
  ASSERT_EQ(reply->recv_for(res, std::chrono::seconds(5)), RecvStatus::Value);
  ASSERT_TRUE(res.has_value());
  auto stream = rig.device->current();
  // Pumping gives the engine a turn to take up the committed source before the first command.
  stream->pump(512);

  const std::uint64_t base = std::uint64_t{1} << 32;
  // Sends command number `n` and pumps, so the engine handles it before the next one. A failed
  // ASSERT leaves only this lambda, and the test goes on.
  auto send = [&](NativeCmd::Kind k, std::uint64_t n, double pos = 0) {
    NativeCmd c;
    c.kind = k;
    c.seq = base + n;
    c.gen = gen;
    c.pos_s = pos;
    ASSERT_TRUE(native_audio_cmd(rig.env, c).has_value());
    stream->pump(512);
  };
  send(NativeCmd::Kind::Play, 2, 0.0);
  stream->pump(4096);
  send(NativeCmd::Kind::PlayPause, 3);
  send(NativeCmd::Kind::Seek, 4, 0.5);
  send(NativeCmd::Kind::Play, 5, 0.5);
  send(NativeCmd::Kind::Stop, 6);
  stream->pump(4096);
  const std::string stop_seq = "\"seq\":" + std::to_string(base + 6);
  // Both texts must be in the same event: the stop's own number and the state it leads to. Once
  // that has arrived, the earlier states are in the list too.
  ASSERT_TRUE(rig.wait_for([&] {
    for (const auto& e : rig.events_named("native-audio-event"))
      if (e.find(stop_seq) != std::string::npos && e.find("\"playing\":false") != std::string::npos) return true;
    return false;
  }));
  std::vector<std::pair<std::uint64_t, bool>> states;
  for (const auto& e : rig.events_named("native-audio-event")) {
    const json j = json::parse(e);
    if (j["kind"] == "play_state" && j["gen"] == gen) states.emplace_back(j["seq"].get<std::uint64_t>(), j["playing"].get<bool>());
  }
  // Play, play/pause, play and stop each change the state, which makes four. More are allowed, so
  // the order check below accepts equal neighbours.
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(states.front(), std::make_pair(base + 2, true));
  EXPECT_EQ(states.back(), std::make_pair(base + 6, false));
  for (std::size_t i = 1; i < states.size(); ++i) EXPECT_LE(states[i - 1].first, states[i].first);
  // Sound came out while it played.
  const auto played = stream->played();
  float peak = 0;
  for (float v : played) peak = std::max(peak, std::fabs(v));
  // The source is 0.25 throughout, so 0.1 leaves room for a lower level while silence still fails.
  EXPECT_GT(peak, 0.1f);
}

}  // namespace
}  // namespace native_audio
