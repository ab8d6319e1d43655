// Indexing time of a library of short WAVs (five, or 200) beside the same library with a
// hollow file added, each library indexed by a fresh service in the same run, so
// the figure to quote is the ratio hollow / plain; with
// SONVEX_BENCH_BASELINE_SIDECAR naming another build of the service, that build
// is measured the same way, beside it. The hollow files, a few kilobytes on disk:
// - a WAV of 64 LIST chunks of nearly 1 MiB each, every one "INFO" and then zeros
//   left as a hole, which read as endless empty entries;
// - a FLAC of 3 s whose frames come after 64 metadata blocks of 16 MiB (padding,
//   application data, a type no decoder knows) left as holes: 1 GiB to pass over;
// - (beside 200 WAVs) a FLAC of 1.37 MB whose frames of one repeated value hold
//   14.4 hours of eight channels at 48 kHz, its length left out; and for reference
//   a WAV of the 30 s of eight channels the analysis reads of it.
#include "flac_fixture.h"
#include "service_harness.h"

#include <benchmark/benchmark.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

using namespace sidecar_test;

namespace {

// Seconds a fresh service of `exe` takes to index `library`, from its setup to the end of indexing.
double index_seconds(const std::string& exe, const fs::path& library, int64_t files) {
  TempDir dir;
  fs::create_directories(dir.path / "models");
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", dir.path / "models/sonvex-descriptor-v1.json");
  ServiceProcess svc(dir.path / "data", dir.path / "models");
  svc.use_executable(exe);
  if (!svc.start().port) {
    std::fprintf(stderr, "service did not start: %s\n", svc.stderr_text().c_str());
    std::exit(1);
  }
  const auto t0 = std::chrono::steady_clock::now();
  svc.post("/library/setup", {{"paths", {library.string()}}});
  const auto st = svc.wait_indexed(files, std::chrono::minutes(10));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (st["file_count"] != files) std::fprintf(stderr, "%s: %s indexed %s\n", exe.c_str(), library.c_str(), st.dump().c_str());
  svc.signal(SIGTERM);
  svc.wait_exit(std::chrono::seconds(10));
  return s;
}

// `add_hollow` writes the hollow file into the library it is given, of `plain_files` WAVs; false
// when it cannot.
void measure_hollow_library(benchmark::State& state, const std::function<bool(const fs::path&)>& add_hollow,
                            int plain_files = 5) {
  TempDir dir;
  const fs::path plain = dir.path / "Plain", hollow = dir.path / "Hollow";
  for (const auto& lib : {plain, hollow})
    for (int i = 0; i < plain_files; ++i)
      write_wav(lib / ("tone_" + std::to_string(i) + ".wav"), {}, {sine(200 + 50 * i, 0.5, 44100)});
  if (!add_hollow(hollow)) {
    state.SkipWithError("the hollow file could not be written");
    return;
  }
  const char* baseline_exe = std::getenv("SONVEX_BENCH_BASELINE_SIDECAR");
  double here_plain = 0, here_hollow = 0, base_plain = 0, base_hollow = 0;
  for (auto _ : state) {
    here_plain = index_seconds(executable_under_test(), plain, plain_files);
    here_hollow = index_seconds(executable_under_test(), hollow, plain_files + 1);
    if (baseline_exe && *baseline_exe) {
      base_plain = index_seconds(baseline_exe, plain, plain_files);
      base_hollow = index_seconds(baseline_exe, hollow, plain_files + 1);
    }
  }
  state.counters["plain_s"] = here_plain;
  state.counters["hollow_s"] = here_hollow;
  state.counters["hollow_over_plain"] = here_hollow / here_plain;
  if (base_plain > 0) {
    state.counters["baseline_plain_s"] = base_plain;
    state.counters["baseline_hollow_s"] = base_hollow;
    state.counters["baseline_hollow_over_plain"] = base_hollow / base_plain;
  }
}

void BM_HollowWavIndexing(benchmark::State& state) {
  measure_hollow_library(state, [](const fs::path& lib) { return write_hollow_wav(lib / "hollow.wav", 64, (1u << 20) - 2); });
}
BENCHMARK(BM_HollowWavIndexing)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HollowFlacIndexing(benchmark::State& state) {
  measure_hollow_library(state, [](const fs::path& lib) {
    ConstantFlac flac;
    flac.frames = 32;
    flac.declared_frames = 32 * 4096;
    return write_hollow_flac(lib / "hollow.flac", constant_flac(flac), 64, 0xFFFFFF);
  });
}
BENCHMARK(BM_HollowFlacIndexing)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HoursInAMegabyteFlacIndexing(benchmark::State& state) {
  measure_hollow_library(
      state,
      [](const fs::path& lib) {
        std::ofstream(lib / "hours.flac", std::ios::binary) << constant_flac({48000, 8, 0, 65535, 38000});
        return fs::file_size(lib / "hours.flac") > 0;
      },
      200);
}
BENCHMARK(BM_HoursInAMegabyteFlacIndexing)->Iterations(1)->Unit(benchmark::kMillisecond);

// What the analysis of that FLAC needs, for reference: the same library beside a WAV of 30 s
// (what the analysis reads) of eight channels at 48 kHz.
void BM_ThirtySecondsOfEightChannelsIndexing(benchmark::State& state) {
  measure_hollow_library(
      state,
      [](const fs::path& lib) {
        write_wav(lib / "eight.wav", {48000, 8, 16}, std::vector<std::vector<float>>(8, sine(440, 30, 48000)));
        return fs::exists(lib / "eight.wav");
      },
      200);
}
BENCHMARK(BM_ThirtySecondsOfEightChannelsIndexing)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
