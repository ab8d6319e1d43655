// Our windowed-sinc resampler against libsoxr on the same signal, in the same run.
#include <benchmark/benchmark.h>
#include <soxr.h>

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
constexpr std::size_t kFrames = kFrom * 10;  // ten seconds of stereo

void BM_OurResampler(benchmark::State& state) {
  const auto input = signal(2, kFrames, kFrom);
  for (auto _ : state) {
    auto out = resample_planar(input, kFrom, kTo);
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["input_seconds_per_s"] =
      benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OurResampler)->Unit(benchmark::kMillisecond);

void BM_Soxr(benchmark::State& state) {
  const auto input = signal(2, kFrames, kFrom);
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  const soxr_quality_spec_t q = soxr_quality_spec(static_cast<unsigned long>(state.range(0)), 0);
  std::vector<float> out(static_cast<std::size_t>(kFrames * 1.1) + 4096);
  for (auto _ : state) {
    std::size_t done = 0;
    const float* in[2] = {input[0].data(), input[1].data()};
    std::vector<float> o0(out.size()), o1(out.size());
    float* o[2] = {o0.data(), o1.data()};
    soxr_oneshot(kFrom, kTo, 2, in, kFrames, nullptr, o, out.size(), &done, &io, &q, nullptr);
    benchmark::DoNotOptimize(done);
  }
  state.counters["input_seconds_per_s"] =
      benchmark::Counter(10.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Soxr)->Arg(SOXR_HQ)->Arg(SOXR_VHQ)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace native_audio
