// Peak memory of the real service reading a hostile FLAC: a 12 KB file whose
// STREAMINFO and frames declare 30 s of eight channels at 768 kHz. Each
// reading runs in a fresh service and is measured by the process's VmHWM,
// beside a fresh service indexing one plain short WAV in the same run (the
// reference: what the service holds for an ordinary file); the example upload
// of the same FLAC is measured against the same reference.
#include "flac_fixture.h"
#include "service_harness.h"

#include <benchmark/benchmark.h>

#include <signal.h>

#include <cstdio>
#include <fstream>

using namespace sidecar_test;

namespace {

double peak_rss_mib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  return 0;
}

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

}  // namespace
