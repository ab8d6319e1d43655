// Stretched playback per 128-frame block through the stretched voice, our kit and the reference
// kit (Rubber Band) side by side in the same run: mean cost, the 99.9th percentile block and the
// worst block, each as a fraction of the block's real-time budget. Wall-clock figures include
// whatever else the machine did meanwhile; the "cpu_" figures count this thread's own time only,
// which is what a block's work costs. The reference's rows end in "_Reference"; compare each
// against ours measured in the same run.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "native_audio/engine/stretch_voice.h"
#include "support/stretch_reference/rubberband_kit.h"

namespace native_audio {
namespace {

constexpr std::uint32_t kRate = 48000;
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
  state.counters[p + "p999"] = costs[costs.size() * 999 / 1000] / kBlockBudget;
  state.counters[p + "worst"] = costs.back() / kBlockBudget;
}

// Tones and a little noise in every channel, 20 s, as one resident table.
SegSource program(std::size_t channels) {
  auto b = std::make_shared<SourceBuffer>();
  b->rate = kRate;
  const std::size_t n = 20 * kRate;
  b->channels.assign(channels, std::vector<float>(n));
  std::uint32_t x = 12345;
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t i = 0; i < n; ++i) {
      x = x * 1664525u + 1013904223u;
      const float noise = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
      b->channels[c][i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * (c + 1) * i / kRate)) +
                          0.05f * noise;
    }
  return SegSource::fully_resident(b, 1);
}

void run(benchmark::State& state, std::size_t channels, double rate, double semitones, bool reference) {
  const SegSource table = program(channels);
  const Downmix vin = Downmix::make_default(channels, channels);
  StretchVoice v = reference ? StretchVoice::with_kit(kRate, channels, make_reference_stretch_kit(channels, kRate, kStretchSeed))
                             : StretchVoice::new_wide_with_split(kRate, channels);
  SegmentEdit e;
  e.src_pos = 0.5;
  e.at = 0.0;
  e.wall = 0.0;
  e.rate = rate;
  e.semitones = semitones;
  e.loop_start = 0.0;
  e.loop_end = 19.0;
  e.running = true;
  v.schedule(e, 0.0);
  double t = 0.0;
  const double step = 128.0 / kRate;
  // Past the seek and the first frames, so only steady playback is timed.
  for (int i = 0; i < 200; ++i, t += step) v.render_block(&table, vin, t);
  std::vector<double> wall, cpu;
  wall.reserve(static_cast<std::size_t>(state.max_iterations));
  cpu.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_seconds();
    v.render_block(&table, vin, t);
    cpu.push_back(thread_seconds() - c0);
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(v.output(0));
    t += step;
  }
  report(state, wall, "");
  report(state, cpu, "cpu_");
}

void BM_StereoRate125(benchmark::State& s) { run(s, 2, 1.25, 0.0, false); }
void BM_StereoRate125_Reference(benchmark::State& s) { run(s, 2, 1.25, 0.0, true); }
void BM_StereoUp7(benchmark::State& s) { run(s, 2, 1.0, 7.0, false); }
void BM_StereoUp7_Reference(benchmark::State& s) { run(s, 2, 1.0, 7.0, true); }
void BM_SixChannelRate125(benchmark::State& s) { run(s, 6, 1.25, 0.0, false); }
void BM_SixChannelRate125_Reference(benchmark::State& s) { run(s, 6, 1.25, 0.0, true); }
void BM_SixChannelUp7(benchmark::State& s) { run(s, 6, 1.0, 7.0, false); }
void BM_SixChannelUp7_Reference(benchmark::State& s) { run(s, 6, 1.0, 7.0, true); }

constexpr int kBlocks = 12000;  // 32 s of output
BENCHMARK(BM_StereoRate125)->Iterations(kBlocks);
BENCHMARK(BM_StereoRate125_Reference)->Iterations(kBlocks);
BENCHMARK(BM_StereoUp7)->Iterations(kBlocks);
BENCHMARK(BM_StereoUp7_Reference)->Iterations(kBlocks);
BENCHMARK(BM_SixChannelRate125)->Iterations(kBlocks);
BENCHMARK(BM_SixChannelRate125_Reference)->Iterations(kBlocks);
BENCHMARK(BM_SixChannelUp7)->Iterations(kBlocks);
BENCHMARK(BM_SixChannelUp7_Reference)->Iterations(kBlocks);

}  // namespace
}  // namespace native_audio
