// Cost of the render step per 128-frame block with our stretch kit, as fractions of the block's
// real-time budget: the mean, the 99.9th percentile block and the worst block, by the wall clock
// and by this thread's own CPU time (which leaves out other work on a shared machine). (Our kit
// against the reference kit: native_audio_stretch_bench.)
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "native_audio/engine/render_step.h"

namespace native_audio {
namespace {

constexpr std::uint32_t kRate = 48000;
// Seconds of audio in one block: 128 / 48000 is about 2.67 ms. A reported cost of 0.10 therefore
// means about 0.27 ms of work per block.
constexpr double kBlockBudget = 128.0 / kRate;

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Mean, 99.9th percentile and worst of per-block costs, as fractions of the block budget.
void report(benchmark::State& state, std::vector<double>& costs, const char* prefix) {
  double total = 0;
  for (double c : costs) total += c;
  std::sort(costs.begin(), costs.end());
  const std::string p(prefix);
  state.counters[p + "mean"] = total / static_cast<double>(costs.size()) / kBlockBudget;
  // With 20000 blocks the index is 20000 * 999 / 1000 = 19980, which leaves 19 costlier blocks
  // above it in the sorted list.
  state.counters[p + "p999"] = costs[costs.size() * 999 / 1000] / kBlockBudget;
  state.counters[p + "worst"] = costs.back() / kBlockBudget;
}

SharedBuffer noise_and_tones(std::size_t channels, double seconds) {
  auto b = std::make_shared<SourceBuffer>();
  b->rate = kRate;
  const auto n = static_cast<std::size_t>(seconds * kRate);
  b->channels.assign(channels, std::vector<float>(n));
  // The fixed seed gives the same signal on every run. The state carries on from one channel to
  // the next, so the noise differs between channels.
  std::uint32_t x = 12345;
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      x = x * 1664525u + 1013904223u;
      // The top 24 bits fit a float exactly; dividing by 2^24 and subtracting 0.5 gives a value in
      // [-0.5, 0.5). After the 0.05 factor the noise stays within 0.025 of the tone.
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

  // Wires a render step to its own queues and cell, then queues the source and the play command.
  // Nothing is rendered here: the commands wait in `cmds` for the caller's blocks.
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
    // Queued ahead of the play command, so the source comes first in the queue. It uses the same
    // matrices as the engine.
    Cmd install = make_install_resident(1, streamsrc::next_table_epoch(), noise_and_tones(ch, 20.0), mats);
    cmds->push(std::move(install));
    // The timed run outlasts the source: 20000 blocks of 128 frames are about 53 s of output
    // against 20 s of audio. Looping keeps the voice from running out. `params` is a by-value
    // copy, so the caller's settings stay unchanged.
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
  std::vector<double> wall, cpu;
  // Room for every iteration up front, because the CPU sample is stored while the wall clock still
  // runs and a reallocation would count as block time.
  wall.reserve(static_cast<std::size_t>(state.max_iterations));
  cpu.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    // The wall interval encloses the CPU one, so it also includes both thread-clock reads and the
    // storing of the CPU sample.
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_seconds();
    (*rig.step)(buf.data(), buf.size(), std::nullopt);
    cpu.push_back(thread_seconds() - c0);
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(buf.data());
    // Emptied after both samples are taken, so the draining counts in neither, and events do not
    // pile up in the bounded queue.
    while (rig.events->try_pop()) {
    }
  }
  report(state, wall, "");
  report(state, cpu, "cpu_");
}

NativeParams pitch_kept(double rate, double semitones) {
  NativeParams p;
  p.rate = rate;
  p.preserve_pitch = true;
  p.pitch_semitones = semitones;
  return p;
}

void BM_RenderDirectStereo(benchmark::State& s) { run_blocks(s, 2, NativeParams{}); }
void BM_RenderStretchedStereoRate125(benchmark::State& s) { run_blocks(s, 2, pitch_kept(1.25, 0.0)); }
void BM_RenderStretchedSixChannelUp7(benchmark::State& s) { run_blocks(s, 6, pitch_kept(1.0, 7.0)); }
// A fixed count gives each row the same number of samples, so their percentiles rest on equal
// ground.
BENCHMARK(BM_RenderDirectStereo)->Iterations(20000);
BENCHMARK(BM_RenderStretchedStereoRate125)->Iterations(20000);
BENCHMARK(BM_RenderStretchedSixChannelUp7)->Iterations(20000);

}  // namespace
}  // namespace native_audio
