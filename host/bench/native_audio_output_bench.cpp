// The output side's costs: one reconfiguration at stream open (what the owner holds the engine
// lock for, with and without a source to convert), and the device callback at the sound server's
// period with a six-channel stretched voice (its mean and worst call against the period's budget).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "native_audio/output/stream_open.h"

namespace native_audio {
namespace {

SharedBuffer tones(std::size_t channels, double seconds, std::uint32_t rate) {
  auto b = std::make_shared<SourceBuffer>();
  b->rate = rate;
  const auto n = static_cast<std::size_t>(seconds * rate);
  b->channels.assign(channels, std::vector<float>(n));
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i)
      b->channels[c][i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * (220.0 * (c + 1)) * i / rate));
  return b;
}

struct Open {
  std::shared_ptr<CmdQueue> cmds = std::make_shared<CmdQueue>();
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>(4096);
  std::shared_ptr<DisposeQueue> dispose = std::make_shared<DisposeQueue>(8192);
  std::shared_ptr<EngineCell> engine = std::make_shared<EngineCell>();
  owner_watchdog::Beacon beacon = owner_watchdog::Beacon::make();
  std::vector<std::string> log;
  std::optional<OpenApplied> applied;
  std::shared_ptr<std::atomic<std::uint64_t>> lock_us = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<Master> master;

  RenderCallback make(std::uint32_t rate, std::size_t channels, bool surround, OutputLayoutReads reads) {
    OpenRefs r;
    r.beacon = beacon.owner.get();
    r.master = master ? &*master : nullptr;
    r.log = &log;
    r.latency_probe = [] { return std::optional<double>(0.01); };
    r.layout_probe = [reads] { return reads; };
    r.surround = surround;
    r.elapsed_us = [] { return std::uint64_t{0}; };
    r.engine = engine;
    r.reconfigure_lock_us = lock_us;
    r.dispose = dispose;
    r.events = events;
    r.applied = &applied;
    r.commands = std::make_shared<CmdReceiver>(cmds);
    r.started_flag = std::make_shared<std::atomic<bool>>(false);
    r.playing_flag = std::make_shared<std::atomic<bool>>(false);
    r.transport_state = std::make_shared<std::atomic<std::uint8_t>>(0);
    r.counters = std::make_shared<DeliveryCounters>();
    auto calls = open_stream(std::move(r), [] {}, [](std::string_view, std::uint8_t, std::string_view, diagnostics::Fields) {});
    return calls.make_render(rate, channels);
  }
  void drain() {
    while (dispose->try_pop()) {
    }
    while (events->try_pop()) {
    }
    beacon.watcher.wake->try_recv(*std::make_unique<int>());
  }
};

// Reconfiguration at open: arg 0 = no source, else a 10 s stereo source at 44100 Hz re-derived
// for a 48000 Hz device (a whole-file conversion).
void BM_OpenReconfigure(benchmark::State& state) {
  Open o;
  if (state.range(0)) o.master = Master{1, SourceLayout::absent(), WholeMaster{tones(2, 10.0, 44100)}};
  double lock_total = 0;
  for (auto _ : state) {
    auto cb = o.make(48000, 2, false, {});
    benchmark::DoNotOptimize(cb);
    lock_total += static_cast<double>(o.lock_us->load());
    o.drain();
  }
  state.counters["engine_lock_us"] = lock_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OpenReconfigure)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The device callback with a 5.1 source on a 5.1 device, stretched (rate 1.25, pitch kept),
// at `period` frames per call: the sound server's request size decides the budget per call.
void BM_DeviceCallback6chStretch(benchmark::State& state) {
  const auto period = static_cast<std::size_t>(state.range(0));
  Open o;
  auto order = layout::standard_channel_order(6);
  o.master = Master{1, SourceLayout::declared(*order), WholeMaster{tones(6, 30.0, 48000)}};
  OutputLayoutReads reads;
  reads.record = layout_record_from_labels({1, 2, 3, 4, 5, 6});
  reads.preferred_stereo = std::make_pair(1u, 2u);
  RenderCallback cb = o.make(48000, 6, true, reads);
  NativeParams p;
  p.rate = 1.25;
  p.preserve_pitch = true;
  Cmd play = cmd::Play{p, 2, 1, 0.0};
  o.cmds->push(std::move(play));
  std::vector<float> buf(period * 6);
  for (int i = 0; i < 50; ++i) cb(buf.data(), buf.size(), 0.01, std::nullopt);  // past the voice's start
  const double budget_us = 1e6 * static_cast<double>(period) / 48000.0;
  double worst = 0, total = 0;
  std::size_t calls = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    cb(buf.data(), buf.size(), 0.01, std::nullopt);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, us);
    total += us;
    ++calls;
    o.drain();
  }
  state.counters["budget_us"] = budget_us;
  state.counters["mean_of_budget"] = total / static_cast<double>(calls) / budget_us;
  state.counters["worst_of_budget"] = worst / budget_us;
}
BENCHMARK(BM_DeviceCallback6chStretch)->Arg(128)->Arg(480)->Arg(1920)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace native_audio
