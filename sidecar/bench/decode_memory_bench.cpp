// Peak memory of the real service reading a hostile FLAC: a 12 KB file whose
// STREAMINFO and frames declare 30 s of eight channels at 768 kHz. Each
// reading runs in a fresh service and is measured by the process's VmHWM,
// beside a fresh service indexing one plain short WAV in the same run (the
// reference: what the service holds for an ordinary file); the example upload
// of the same FLAC is measured against the same reference.
// Peak memory of a large example upload (a 96 MiB WAV) beside a 6 MiB one, in
// a fresh service, and the large upload's time; with SONVEX_BENCH_BASELINE_SIDECAR naming another build of
// the service, that build is measured the same way in the same run.
#include "flac_fixture.h"
#include "service_harness.h"

#include <benchmark/benchmark.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace sidecar_test;

namespace {

struct Peaks {
  double indexing_mib = 0;
  double after_upload_mib = 0;  // 0 unless an upload was sent
};

// A fresh service indexes a library holding `file`; then, when `upload` is
// given, it is sent as an example.
Peaks measure(const std::string& name, const std::string& file, const std::string& upload = "") {
  TempDir dir;
  const fs::path library = dir.path / "Library", models = dir.path / "models";
  fs::create_directories(library);
  fs::create_directories(models);
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", models / "sonvex-descriptor-v1.json");
  std::ofstream(library / name, std::ios::binary) << file;
  ServiceProcess svc(dir.path / "data", models);
  if (!svc.start().port) {
    std::fprintf(stderr, "service did not start: %s\n", svc.stderr_text().c_str());
    std::exit(1);
  }
  svc.post("/library/setup", {{"paths", {library.string()}}});
  svc.wait_indexed(1, std::chrono::minutes(5));
  Peaks p{peak_rss_mib(svc.pid())};
  if (!upload.empty()) {
    auto r = svc.client().Post("/search/audio", httplib::MultipartFormDataItems{{"file", upload, "example.flac", ""}});
    if (!r || r->status != 200) std::fprintf(stderr, "the example upload failed\n");
    p.after_upload_mib = peak_rss_mib(svc.pid());
  }
  svc.signal(SIGTERM);
  svc.wait_exit(std::chrono::seconds(10));
  return p;
}

void BM_HostileFlacPeakMemory(benchmark::State& state) {
  const std::string claim = constant_flac(eight_channels_at_768k());
  std::string plain;
  {
    TempDir dir;
    write_wav(dir.path / "plain.wav", WavSpec(), {sine(440, 0.5, 44100)});  // 44.1 kHz, mono, 16-bit
    plain = read_all(dir.path / "plain.wav");
  }
  Peaks reference, hostile;
  for (auto _ : state) {
    reference = measure("plain.wav", plain, claim);
    hostile = measure("claim.flac", claim);
  }
  state.counters["plain_wav_index_peak_mib"] = reference.indexing_mib;
  state.counters["claim_index_peak_mib"] = hostile.indexing_mib;
  state.counters["claim_index_vs_plain"] = hostile.indexing_mib / reference.indexing_mib;
  state.counters["claim_upload_peak_mib"] = reference.after_upload_mib;
  state.counters["claim_upload_vs_plain"] = reference.after_upload_mib / reference.indexing_mib;
}
BENCHMARK(BM_HostileFlacPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

struct UploadPeaks {
  double small_mib = 0;  // after a 6 MiB upload
  double large_mib = 0;  // after the large one too
  double large_seconds = 0;  // the large upload, sent and answered
  bool ok = false;
};

// A fresh service of `exe` gets a 6 MiB example upload, then `large`.
UploadPeaks measure_uploads(const std::string& exe, const std::string& large) {
  TempDir dir;
  const fs::path models = dir.path / "models";
  fs::create_directories(models);
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", models / "sonvex-descriptor-v1.json");
  ServiceProcess svc(dir.path / "data", models);
  svc.use_executable(exe);
  UploadPeaks p;
  if (!svc.start().port) return p;
  auto c = svc.client();
  auto upload = [&](const std::string& wav) {
    for (int tries = 0; tries < 200; ++tries) {  // while the model loads
      auto r = c.Post("/search/audio", httplib::MultipartFormDataItems{{"file", wav, "example.wav", "audio/wav"}});
      if (!r || r->status != 503) return r && r->status == 200;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  p.ok = upload(long_tone_wav(6u << 20));
  p.small_mib = peak_rss_mib(svc.pid());
  const auto t0 = std::chrono::steady_clock::now();
  p.ok = upload(large) && p.ok;
  p.large_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  p.large_mib = peak_rss_mib(svc.pid());
  svc.signal(SIGTERM);
  svc.wait_exit(std::chrono::seconds(10));
  return p;
}

void BM_LargeUploadPeakMemory(benchmark::State& state) {
  const std::string large = long_tone_wav(96u << 20);
  const char* baseline_exe = std::getenv("SONVEX_BENCH_BASELINE_SIDECAR");
  UploadPeaks here, baseline;
  for (auto _ : state) {
    here = measure_uploads(executable_under_test(), large);
    if (baseline_exe && *baseline_exe) baseline = measure_uploads(baseline_exe, large);
  }
  if (!here.ok) state.SkipWithError("an upload failed");
  state.counters["upload_mib"] = double(large.size()) / (1 << 20);
  state.counters["peak_after_6mib_mib"] = here.small_mib;
  state.counters["peak_after_96mib_mib"] = here.large_mib;
  state.counters["growth_mib"] = here.large_mib - here.small_mib;
  state.counters["upload_seconds"] = here.large_seconds;
  if (baseline.ok) {
    state.counters["baseline_peak_after_6mib_mib"] = baseline.small_mib;
    state.counters["baseline_peak_after_96mib_mib"] = baseline.large_mib;
    state.counters["baseline_growth_mib"] = baseline.large_mib - baseline.small_mib;
    state.counters["peak_vs_baseline"] = here.large_mib / baseline.large_mib;
    state.counters["upload_time_vs_baseline"] = here.large_seconds / baseline.large_seconds;
  }
}
BENCHMARK(BM_LargeUploadPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
