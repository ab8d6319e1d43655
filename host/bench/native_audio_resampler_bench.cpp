// Our windowed-sinc resampler against libsoxr on the same signal, in the same run. BM_Ratio runs the
// three conversions in turn within each iteration, so a busy machine slows them alike, and reports
// how many times faster ours is than libsoxr at its HQ and VHQ settings.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <chrono>
#include <cmath>
#include <numbers>

#include "native_audio/engine/resampler.h"

namespace native_audio {
namespace {

PlanarChannels signal(std::size_t channels, std::size_t frames, double rate) {
  PlanarChannels c(channels, std::vector<float>(frames));
  for (std::size_t ch = 0; ch < channels; ++ch)
    for (std::size_t i = 0; i < frames; ++i)
      c[ch][i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * (440.0 + 110 * ch) * i / rate));
  return c;
}

constexpr std::uint32_t kFrom = 44100, kTo = 48000;
constexpr double kSeconds = 10.0;
constexpr std::size_t kFrames = static_cast<std::size_t>(kFrom * kSeconds);  // ten seconds of stereo

void ours(const PlanarChannels& input) {
  auto out = resample_planar(input, kFrom, kTo);
  benchmark::DoNotOptimize(out->data());
}

void soxr(const PlanarChannels& input, unsigned long quality) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
  const std::size_t room = static_cast<std::size_t>(kFrames * 1.1) + 4096;
  std::size_t done = 0;
  const float* in[2] = {input[0].data(), input[1].data()};
  std::vector<float> o0(room), o1(room);
  float* o[2] = {o0.data(), o1.data()};
  soxr_oneshot(kFrom, kTo, 2, in, kFrames, nullptr, o, room, &done, &io, &q, nullptr);
  benchmark::DoNotOptimize(done);
}

void rate_counter(benchmark::State& state) {
  state.counters["input_seconds_per_s"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OurResampler(benchmark::State& state) {
  const auto input = signal(2, kFrames, kFrom);
  for (auto _ : state) ours(input);
  rate_counter(state);
}
BENCHMARK(BM_OurResampler)->Unit(benchmark::kMillisecond);

void BM_Soxr(benchmark::State& state) {
  const auto input = signal(2, kFrames, kFrom);
  for (auto _ : state) soxr(input, static_cast<unsigned long>(state.range(0)));
  rate_counter(state);
}
BENCHMARK(BM_Soxr)->Arg(SOXR_HQ)->Arg(SOXR_VHQ)->Unit(benchmark::kMillisecond);

// Each iteration converts the same ten seconds three times: ours, libsoxr HQ, libsoxr VHQ.
void BM_Ratio(benchmark::State& state) {
  const auto input = signal(2, kFrames, kFrom);
  using Clock = std::chrono::steady_clock;
  double t_ours = 0, t_hq = 0, t_vhq = 0;
  auto timed = [](double& sum, auto&& fn) {
    const auto t0 = Clock::now();
    fn();
    sum += std::chrono::duration<double>(Clock::now() - t0).count();
  };
  for (auto _ : state) {
    timed(t_ours, [&] { ours(input); });
    timed(t_hq, [&] { soxr(input, SOXR_HQ); });
    timed(t_vhq, [&] { soxr(input, SOXR_VHQ); });
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_x_realtime"] = kSeconds * n / t_ours;
  state.counters["soxr_hq_x_realtime"] = kSeconds * n / t_hq;
  state.counters["soxr_vhq_x_realtime"] = kSeconds * n / t_vhq;
  state.counters["vs_soxr_hq"] = t_hq / t_ours;
  state.counters["vs_soxr_vhq"] = t_vhq / t_ours;
}
BENCHMARK(BM_Ratio)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace native_audio
