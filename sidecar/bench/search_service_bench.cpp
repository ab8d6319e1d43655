// Indexing throughput and query latency of the real service over a generated
// library of short files (5,000 by default; SONVEX_BENCH_FILES overrides).
// Indexing is measured once at start-up and reported as files per second;
// each query benchmark reports its median and 95th-percentile latency.
#include "service_harness.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <signal.h>

using namespace sidecar_test;
using Clock = std::chrono::steady_clock;

namespace {

struct BenchLibrary {
  TempDir dir;
  std::unique_ptr<ServiceProcess> svc;
  int files = 5000;
  double index_seconds = 0;
  std::string example_wav;
  std::string example_path;
};

BenchLibrary& library() {
  static BenchLibrary* lib = [] {
    auto* b = new BenchLibrary;
    if (const char* n = std::getenv("SONVEX_BENCH_FILES")) b->files = std::max(10, std::atoi(n));
    fs::path root = b->dir.path / "Library", models = b->dir.path / "models";
    fs::create_directories(models);
    fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", models / "sonvex-descriptor-v1.json");
    const char* words[] = {"kick", "snare", "whoosh", "rain", "door", "glass", "metal", "wind", "hit", "drone"};
    std::mt19937 rng(42);
    for (int i = 0; i < b->files; ++i) {
      double hz = 40 + (rng() % 4000);
      auto tone = sine(hz, 0.25, 44100, 0.4f);
      auto hiss = noise(0.25, 44100, unsigned(i), float(rng() % 100) / 250.0f);
      for (size_t k = 0; k < tone.size(); ++k) tone[k] += hiss[k];
      std::string name = std::string(words[i % 10]) + "_" + words[(i / 10) % 10] + "_" + std::to_string(i) + ".wav";
      write_wav(root / ("Folder" + std::to_string(i % 50)) / name, {44100, 1, 16}, {tone});
      if (i == 0) b->example_path = (root / "Folder0" / name).string();
    }
    write_wav(b->dir.path / "example.wav", {44100, 1, 16}, {sine(300, 0.5, 44100)});
    std::ifstream in(b->dir.path / "example.wav", std::ios::binary);
    b->example_wav.assign((std::istreambuf_iterator<char>(in)), {});

    b->svc = std::make_unique<ServiceProcess>(b->dir.path / "data", models);
    if (!b->svc->start().port) {
      std::fprintf(stderr, "service did not start: %s\n", b->svc->stderr_text().c_str());
      std::exit(1);
    }
    b->svc->put("/settings/device", {{"resource_usage", 1.0}});
    auto t0 = Clock::now();
    b->svc->post("/library/setup", {{"paths", {root.string()}}});
    auto st = b->svc->wait_indexed(b->files, std::chrono::minutes(30));
    b->index_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    std::fprintf(stderr, "indexed %lld files in %.2f s: %.1f files/s\n",
                 static_cast<long long>(st["file_count"].get<int64_t>()), b->index_seconds,
                 double(b->files) / b->index_seconds);
    return b;
  }();
  return *lib;
}

// Runs `op` once per iteration, timing each, and reports median and p95.
template <typename Op>
void timed(benchmark::State& state, Op op) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bool ok = op();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!ok) state.SkipWithError("request failed");
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.95))];
}

void BM_Indexing(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(lib.index_seconds);
  state.counters["files"] = lib.files;
  state.counters["files_per_second"] = double(lib.files) / lib.index_seconds;
}
BENCHMARK(BM_Indexing)->Iterations(1);

void BM_TextSearchHybrid(benchmark::State& state) {
  auto& lib = library();
  const char* queries[] = {"kick", "rain door", "metal hit", "whoosh", "glass"};
  size_t i = 0;
  timed(state, [&] {
    auto r = lib.svc->post("/search/text", {{"query", queries[i++ % 5]}, {"mode", "hybrid"}, {"alpha", 0.6}, {"top_k", 50}});
    return r["success"] == true;
  });
}
BENCHMARK(BM_TextSearchHybrid)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_TextSearchKeyword(benchmark::State& state) {
  auto& lib = library();
  timed(state, [&] {
    return lib.svc->post("/search/text", {{"query", "snare wind"}, {"mode", "metadata"}, {"top_k", 50}})["success"] == true;
  });
}
BENCHMARK(BM_TextSearchKeyword)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_SearchByExampleUpload(benchmark::State& state) {
  auto& lib = library();
  auto c = lib.svc->client();
  timed(state, [&] {
    auto r = c.Post("/search/audio?top_k=50",
                    httplib::MultipartFormDataItems{{"file", lib.example_wav, "example.wav", "audio/wav"}});
    return r && r->status == 200;
  });
}
BENCHMARK(BM_SearchByExampleUpload)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_SearchByLibraryPath(benchmark::State& state) {
  auto& lib = library();
  timed(state, [&] {
    return lib.svc->post("/search/audio-path", {{"path", lib.example_path}, {"top_k", 50}})["success"] == true;
  });
}
BENCHMARK(BM_SearchByLibraryPath)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_BrowsePage(benchmark::State& state) {
  auto& lib = library();
  int page = 0;
  timed(state, [&] {
    auto r = lib.svc->get("/library/browse?limit=100&offset=" + std::to_string((page++ % 50) * 100));
    return r["success"] == true;
  });
}
BENCHMARK(BM_BrowsePage)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_BrowseShuffled(benchmark::State& state) {
  auto& lib = library();
  int seed = 0;
  timed(state, [&] {
    return lib.svc->get("/library/browse?limit=100&shuffle=true&seed=" + std::to_string(seed++))["success"] == true;
  });
}
BENCHMARK(BM_BrowseShuffled)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& lib = library();
  lib.svc->signal(SIGTERM);
  lib.svc->wait_exit(std::chrono::seconds(10));
  return 0;
}
