// Offline region render speed as a real-time factor (seconds of region audio rendered per second
// of wall time): a 60-second stereo region at 48 kHz on the direct path, and through the stretch
// kit at rate 1.25 with the pitch kept and at +7 semitones with the timing kept; rows ending in
// "_Reference" render with the reference kit (Rubber Band) in the same run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "native_export/region_render.h"
#include "support/stretch_reference/rubberband_kit.h"

namespace {

using native_export::PlanarAudio;
using native_export::RegionRequest;

const PlanarAudio& source() {
  static const PlanarAudio audio = [] {
    PlanarAudio a;
    a.rate = 48000;
    const std::size_t n = 62 * 48000;  // a little more than the region
    a.channels.assign(2, std::vector<float>(n));
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / a.rate;
      a.channels[0][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220.0 * t) +
                                            0.1 * std::sin(2 * std::numbers::pi * 1870.0 * t));
      a.channels[1][i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 330.0 * t));
    }
    return a;
  }();
  return audio;
}

void render(benchmark::State& state, RegionRequest r,
            native_export::StretchKitMaker kit = native_audio::make_stretch_kit) {
  const PlanarAudio& a = source();
  const double region_s = (r.end_ms - r.start_ms) / 1000.0;
  for (auto _ : state) {
    auto wav = native_export::render_decoded_region_wav(a, a.rate, r, kit);
    if (!wav) state.SkipWithError(wav.error().text().c_str());
    benchmark::DoNotOptimize(wav);
  }
  state.counters["realtime_x"] =
      benchmark::Counter(region_s * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Render60sStereoRate1Direct(benchmark::State& s) { render(s, {1000.0, 61000.0, 1.0, true, 0.0}); }
void BM_Render60sStereoRate125PitchKept(benchmark::State& s) { render(s, {1000.0, 61000.0, 1.25, true, 0.0}); }
void BM_Render60sStereoUp7Semitones(benchmark::State& s) { render(s, {1000.0, 61000.0, 1.0, true, 7.0}); }
void BM_Render60sStereoRate125PitchKept_Reference(benchmark::State& s) {
  render(s, {1000.0, 61000.0, 1.25, true, 0.0}, native_audio::make_reference_stretch_kit);
}
void BM_Render60sStereoUp7Semitones_Reference(benchmark::State& s) {
  render(s, {1000.0, 61000.0, 1.0, true, 7.0}, native_audio::make_reference_stretch_kit);
}

BENCHMARK(BM_Render60sStereoRate1Direct)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Render60sStereoRate125PitchKept)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Render60sStereoUp7Semitones)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Render60sStereoRate125PitchKept_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Render60sStereoUp7Semitones_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
