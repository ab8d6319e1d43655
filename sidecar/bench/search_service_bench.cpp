// Indexing throughput and query latency of the real service over a generated
// library of short files (5,000 by default; SONVEX_BENCH_FILES overrides).
// Indexing is measured at start-up and by two forced re-analyses, plain
// decoding of the same files (as many threads) three times; the best of each
// gives files per second and their ratio, which a busy machine disturbs least; each
// query benchmark reports its median and 95th-percentile latency, the example
// searches also as a ratio to a brute-force scan (every cosine, a full sort)
// over a matrix of the same size, timed in the same run. The service's memory
// is read from /proc once the library is indexed.
#include "analysis_audio.h"
#include "descriptor.h"
#include "service_harness.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <signal.h>
#include <thread>

using namespace sidecar_test;
using Clock = std::chrono::steady_clock;

namespace {

struct BenchLibrary {
  TempDir dir;
  std::unique_ptr<ServiceProcess> svc;
  int files = 5000;
  double index_seconds = 0;
  double decode_seconds = 0;
  double rss_mib = 0, peak_rss_mib = 0;
  double brute_force_median_ms = 0;
  std::string example_wav;
  std::string example_path;
  std::vector<std::string> paths;
};

// Decodes every file as the indexer does (first seconds, mono mix) on as many
// threads as the service analyses with, and answers the seconds it took.
double decode_all(const std::vector<std::string>& paths, double seconds) {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<size_t> next{0};
  std::atomic<size_t> frames{0};
  auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
        auto a = sidecar::read_analysis_audio(paths[i], seconds);
        if (a) frames += a->mono.size();
      }
    });
  for (auto& t : pool) t.join();
  benchmark::DoNotOptimize(frames.load());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The reference scan: cosine of the query with every row, then every score sorted.
double brute_force_median_ms(size_t rows, size_t dims) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  std::vector<float> m(rows * dims), q(dims);
  for (auto& x : m) x = g(rng);
  for (auto& x : q) x = g(rng);
  std::vector<double> ms;
  std::vector<float> scores(rows);
  std::vector<uint32_t> order(rows);
  for (int rep = 0; rep < 50; ++rep) {
    auto t0 = Clock::now();
    float qn = 0;
    for (size_t k = 0; k < dims; ++k) qn += q[k] * q[k];
    for (size_t r = 0; r < rows; ++r) {
      const float* row = &m[r * dims];
      float dot = 0, n = 0;
      for (size_t k = 0; k < dims; ++k) { dot += row[k] * q[k]; n += row[k] * row[k]; }
      scores[r] = dot / std::sqrt(n * qn);
    }
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return scores[a] > scores[b]; });
    benchmark::DoNotOptimize(order.data());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// VmRSS and VmHWM of a process in MiB.
std::pair<double, double> memory_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  double rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atof(line.c_str() + 6) / 1024;
  }
  return {rss, hwm};
}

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
      fs::path file = root / ("Folder" + std::to_string(i % 50)) / name;
      write_wav(file, {44100, 1, 16}, {tone});
      b->paths.push_back(file.string());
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
    for (int again = 0; again < 2; ++again) {
      t0 = Clock::now();
      b->svc->post("/library/rescan", {{"force", true}});
      b->svc->wait_indexed(b->files, std::chrono::minutes(30));
      b->index_seconds = std::min(b->index_seconds, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::fprintf(stderr, "indexed %lld files in %.2f s: %.1f files/s\n",
                 static_cast<long long>(st["file_count"].get<int64_t>()), b->index_seconds,
                 double(b->files) / b->index_seconds);
    std::tie(b->rss_mib, b->peak_rss_mib) = memory_of(b->svc->pid());
    std::ifstream model_in(models / "sonvex-descriptor-v1.json");
    std::string model_text((std::istreambuf_iterator<char>(model_in)), {});
    auto model = sidecar::parse_descriptor_model(model_text);
    if (!model) {
      std::fprintf(stderr, "model unreadable: %s\n", model.error().c_str());
      std::exit(1);
    }
    b->decode_seconds = decode_all(b->paths, model->max_seconds);
    for (int again = 0; again < 2; ++again)
      b->decode_seconds = std::min(b->decode_seconds, decode_all(b->paths, model->max_seconds));
    b->brute_force_median_ms = brute_force_median_ms(size_t(b->files), model->dimensions());
    std::fprintf(stderr, "plain decoding: %.1f files/s; brute-force scan of %d x %zu: %.2f ms\n",
                 double(b->files) / b->decode_seconds, b->files, model->dimensions(), b->brute_force_median_ms);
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

// Latency as a multiple of the brute-force scan timed in the same run.
void versus_brute_force(benchmark::State& state) {
  double ref = library().brute_force_median_ms;
  if (ref <= 0) return;
  state.counters["median_vs_brute_force"] = state.counters["median_ms"] / ref;
  state.counters["p95_vs_brute_force"] = state.counters["p95_ms"] / ref;
}

void BM_Indexing(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) benchmark::DoNotOptimize(lib.index_seconds);
  state.counters["files"] = lib.files;
  state.counters["files_per_second"] = double(lib.files) / lib.index_seconds;
  state.counters["decode_files_per_second"] = double(lib.files) / lib.decode_seconds;
  // Indexing speed as a share of plain decoding speed (1 = indexing costs no more than decoding).
  state.counters["index_vs_decode"] = lib.decode_seconds / lib.index_seconds;
  state.counters["service_rss_mib"] = lib.rss_mib;
  state.counters["service_peak_rss_mib"] = lib.peak_rss_mib;
  state.counters["brute_force_ms"] = lib.brute_force_median_ms;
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
  versus_brute_force(state);
}
BENCHMARK(BM_SearchByExampleUpload)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_SearchByLibraryPath(benchmark::State& state) {
  auto& lib = library();
  timed(state, [&] {
    return lib.svc->post("/search/audio-path", {{"path", lib.example_path}, {"top_k", 50}})["success"] == true;
  });
  versus_brute_force(state);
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

// Long text queries beside a plain one-word query, timed in the same run: the word
// "kick" said 5,000 times (25 KB, past the length cap, so refused), the longest
// query allowed (the same word said 200 times, 1,000 characters) and the most
// different words a query may hold (32, each a prefix of many names).
void BM_LongTextQueries(benchmark::State& state) {
  auto& lib = library();
  auto repeated = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Query {
    const char* name;
    std::string text;
    int status;
    std::vector<double> ms;
  };
  std::vector<Query> queries = {
      {"one_word", "kick", 200, {}},
      {"kick_x5000", repeated("kick ", 5000), 400, {}},
      {"kick_x200", repeated("kick ", 200), 200, {}},
      {"words_32",
       "kick snare whoosh rain door glass metal wind hit drone folder f o l d e r 0 1 2 3 4 5 6 7 8 9 k s w g",
       200, {}},
  };
  for (auto _ : state) {
    for (auto& q : queries) {
      int status = 0;
      auto t0 = Clock::now();
      lib.svc->post("/search/text", {{"query", q.text}, {"mode", "hybrid"}, {"alpha", 0.6}, {"top_k", 50}}, &status);
      q.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (status != q.status) state.SkipWithError((std::string(q.name) + " answered " + std::to_string(status)).c_str());
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double plain = median(queries[0].ms);
  for (const auto& q : queries) {
    state.counters[std::string(q.name) + "_ms"] = median(q.ms);
    if (&q != &queries[0] && plain > 0) state.counters[std::string(q.name) + "_vs_one_word"] = median(q.ms) / plain;
  }
}
BENCHMARK(BM_LongTextQueries)->Iterations(50)->Unit(benchmark::kMillisecond);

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
