// Cost of the render step per 128-frame block, as a fraction of the block's real-time budget,
// and the stretch kit's worst single block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "native_audio/engine/render_step.h"
#include "native_audio/engine/stretch_kit.h"

namespace native_audio {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr double kBlockBudget = 128.0 / kRate;

SharedBuffer noise_and_tones(std::size_t channels, double seconds) {
  auto b = std::make_shared<SourceBuffer>();
  b->rate = kRate;
  const auto n = static_cast<std::size_t>(seconds * kRate);
  b->channels.assign(channels, std::vector<float>(n));
  std::uint32_t x = 12345;
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      x = x * 1664525u + 1013904223u;
      const float noise = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
      b->channels[c][i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * (220.0 * (c + 1)) * i / kRate)) +
                          0.05f * noise;
    }
  return b;
}

struct Rig {
  std::shared_ptr<CmdQueue> cmds = std::make_shared<CmdQueue>();
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>(1024);
  std::shared_ptr<DisposeQueue> dispose = std::make_shared<DisposeQueue>(1024);
  std::shared_ptr<EngineCell> cell;
  std::unique_ptr<RenderStep> step;
  std::size_t channels;

  Rig(std::size_t ch, NativeParams params) : channels(ch) {
    const auto positions = layout::standard_channel_order(ch);
    const auto R = layout::resolve_output(positions, true, 0, 1, ch);
    auto mats = std::make_shared<const MonitorMatrices>(
        MonitorMatrices::build(SourceLayout::absent(), ch, positions, ch, R));
    cell = std::make_shared<EngineCell>(TransportEngine(kRate, ch, mats));
    RenderEnv env;
    env.events = events;
    env.dispose = dispose;
    env.elapsed_us = steady_elapsed_us();
    env.started = std::make_shared<std::atomic<bool>>();
    env.engine = cell;
    env.commands = std::make_shared<CmdReceiver>(cmds);
    env.playing_flag = std::make_shared<std::atomic<bool>>();
    env.transport_state = std::make_shared<std::atomic<std::uint8_t>>();
    env.counters = std::make_shared<DeliveryCounters>();
    env.channels = ch;
    env.rate = kRate;
    step = std::make_unique<RenderStep>(std::move(env));
    Cmd install = make_install_resident(1, streamsrc::next_table_epoch(), noise_and_tones(ch, 20.0), mats);
    cmds->push(std::move(install));
    params.loop_file = true;
    Cmd play = cmd::Play{params, (std::uint64_t{1} << 32) + 1, 1, 0.0};
    cmds->push(std::move(play));
  }
};

void run_blocks(benchmark::State& state, std::size_t channels, NativeParams params) {
  Rig rig(channels, params);
  std::vector<float> buf(128 * channels);
  // Past the launch lead-in, so the stretched voice is really sounding.
  for (int i = 0; i < 200; ++i) (*rig.step)(buf.data(), buf.size(), std::nullopt);
  double worst = 0;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    (*rig.step)(buf.data(), buf.size(), std::nullopt);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total += s;
    worst = std::max(worst, s);
    benchmark::DoNotOptimize(buf.data());
    while (rig.events->try_pop()) {
    }
  }
  state.counters["budget_fraction"] = total / (static_cast<double>(state.iterations()) * kBlockBudget);
  state.counters["worst_block_fraction"] = worst / kBlockBudget;
}

NativeParams stretched() {
  NativeParams p;
  p.rate = 1.25;
  p.pitch_semitones = 3.0;
  return p;
}

void BM_RenderDirectStereo(benchmark::State& s) { run_blocks(s, 2, NativeParams{}); }
void BM_RenderStretchedStereo(benchmark::State& s) { run_blocks(s, 2, stretched()); }
void BM_RenderStretchedSixChannel(benchmark::State& s) { run_blocks(s, 6, stretched()); }
BENCHMARK(BM_RenderDirectStereo)->Iterations(20000);
BENCHMARK(BM_RenderStretchedStereo)->Iterations(20000);
BENCHMARK(BM_RenderStretchedSixChannel)->Iterations(20000);

// The kit alone: worst time of one 128-frame block over a sweep of speeds.
void BM_StretchKitWorstBlock(benchmark::State& state) {
  const auto channels = static_cast<std::size_t>(state.range(0));
  auto kit = make_stretch_kit(channels, kRate, kStretchSeed);
  kit->set_transpose(3.0, 0.16);
  auto src = noise_and_tones(channels, 10.0);
  std::vector<std::vector<float>> out(channels, std::vector<float>(128));
  std::vector<const float*> in(channels);
  std::vector<float*> op(channels);
  for (std::size_t c = 0; c < channels; ++c) op[c] = out[c].data();
  const std::size_t pre = kit->seek_frames(1.5);
  for (std::size_t c = 0; c < channels; ++c) in[c] = src->channels[c].data();
  kit->seek(in.data(), pre, 1.5);
  std::size_t pos = pre;
  double acc = 0, worst = 0;
  for (auto _ : state) {
    acc += 128 * 1.5;
    const auto n = static_cast<std::size_t>(acc);
    acc -= static_cast<double>(n);
    if (pos + n >= src->frames()) pos = 0;
    for (std::size_t c = 0; c < channels; ++c) in[c] = src->channels[c].data() + pos;
    const auto t0 = std::chrono::steady_clock::now();
    kit->process(in.data(), n, op.data(), 128);
    worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    pos += n;
  }
  state.counters["worst_block_us"] = worst * 1e6;
  state.counters["worst_block_fraction"] = worst / kBlockBudget;
}
BENCHMARK(BM_StretchKitWorstBlock)->Arg(2)->Arg(6)->Iterations(20000);

}  // namespace
}  // namespace native_audio
