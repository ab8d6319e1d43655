// Peak memory of the real service reading a hostile FLAC: a 12 KB file whose
// STREAMINFO and frames declare 30 s of eight channels at 768 kHz. Each
// reading runs in a fresh service and is measured by the process's VmHWM,
// beside a fresh service indexing one plain short WAV in the same run (the
// reference: what the service holds for an ordinary file); the example upload
// of the same FLAC is measured against the same reference.
// Peak memory of a large example upload (a 96 MiB WAV) beside a 6 MiB one, in
// a fresh service, and the large upload's time; with SONVEX_BENCH_BASELINE_SIDECAR naming another build of
// the service, that build is measured the same way in the same run.
// The same comparison for hostile request bodies and tags: peak memory, answer
// and its time for a 1 MiB JSON body that inflates to 1 GiB (gzip, deflate,
// Brotli); index size, peak memory and a search's time for ten FLACs with a
// 16 MB DESCRIPTION each.
#include "flac_fixture.h"
#include "service_harness.h"

#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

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

// A JSON body `{"query":"<spaces>"}` of `inflated` bytes, compressed as `encoding`
// ("gzip", "deflate" or "br") a mebibyte at a time, so the whole never sits in memory.
std::string bomb(const std::string& encoding, size_t inflated) {
  const std::string head = "{\"query\":\"", tail = "\"}", spaces(1u << 20, ' ');
  std::string out;
  char buf[1 << 16];
  auto pieces = [&](auto&& feed) {
    feed(head, false);
    for (size_t left = inflated - head.size() - tail.size(); left > 0;) {
      const size_t n = std::min(left, spaces.size());
      feed(std::string_view(spaces).substr(0, n), false);
      left -= n;
    }
    feed(tail, true);
  };
  if (encoding == "br") {
    BrotliEncoderState* st = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(st, BROTLI_PARAM_QUALITY, 1);
    pieces([&](std::string_view in, bool last) {
      size_t avail_in = in.size();
      const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
      do {
        size_t avail_out = sizeof buf;
        uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
        BrotliEncoderCompressStream(st, last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS, &avail_in, &next_in,
                                    &avail_out, &next_out, nullptr);
        out.append(buf, sizeof buf - avail_out);
      } while (avail_in > 0 || BrotliEncoderHasMoreOutput(st) || (last && !BrotliEncoderIsFinished(st)));
    });
    BrotliEncoderDestroyInstance(st);
    return out;
  }
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, encoding == "gzip" ? 31 : 15, 9, Z_RLE);
  pieces([&](std::string_view in, bool last) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    int r;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      r = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || (last && r != Z_STREAM_END));
  });
  deflateEnd(&z);
  return out;
}

// A models folder holding the model, in `dir`.
fs::path models_in(const TempDir& dir) {
  const fs::path models = dir.path / "models";
  fs::create_directories(models);
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", models / "sonvex-descriptor-v1.json");
  return models;
}

struct BodyOutcome {
  double idle_mib = 0, peak_mib = 0, seconds = 0;
  int status = 0;
};

// A fresh service of `exe` once its model has loaded, then the encoded body to /search/text.
BodyOutcome send_encoded(const std::string& exe, const std::string& encoding, const std::string& body) {
  TempDir dir;
  ServiceProcess svc(dir.path / "data", models_in(dir));
  svc.use_executable(exe);
  BodyOutcome o;
  if (!svc.start().port) return o;
  for (int tries = 0; tries < 500 && svc.get("/health")["data"]["model_ready"] != true; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  o.idle_mib = peak_rss_mib(svc.pid());
  const std::string request = "POST /search/text HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer " +
                              svc.token() + "\r\nContent-Type: application/json\r\nContent-Encoding: " + encoding +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto t0 = std::chrono::steady_clock::now();
  const RawReply reply = raw_request(svc.port(), request, std::chrono::seconds(120));
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (reply.bytes.size() > 12) o.status = std::atoi(reply.bytes.c_str() + 9);
  o.peak_mib = peak_rss_mib(svc.pid());
  svc.signal(SIGTERM);
  svc.wait_exit(std::chrono::seconds(10));
  return o;
}

void BM_EncodedBodyPeakMemory(benchmark::State& state) {
  const char* encodings[] = {"gzip", "deflate", "br"};
  const std::string encoding = encodings[state.range(0)];
  const std::string body = bomb(encoding, size_t(1) << 30);
  const char* baseline_exe = std::getenv("SONVEX_BENCH_BASELINE_SIDECAR");
  BodyOutcome here, baseline;
  for (auto _ : state) {
    here = send_encoded(executable_under_test(), encoding, body);
    if (baseline_exe && *baseline_exe) baseline = send_encoded(baseline_exe, encoding, body);
  }
  state.SetLabel(encoding);
  state.counters["body_kib"] = double(body.size()) / 1024;
  state.counters["status"] = here.status;
  state.counters["growth_mib"] = here.peak_mib - here.idle_mib;
  state.counters["peak_mib"] = here.peak_mib;
  state.counters["answer_seconds"] = here.seconds;
  if (baseline.status) {
    state.counters["baseline_status"] = baseline.status;
    state.counters["baseline_growth_mib"] = baseline.peak_mib - baseline.idle_mib;
    state.counters["baseline_peak_mib"] = baseline.peak_mib;
    state.counters["baseline_answer_seconds"] = baseline.seconds;
  }
}
BENCHMARK(BM_EncodedBodyPeakMemory)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

struct TagOutcome {
  double index_mib = 0, peak_mib = 0, search_median_ms = 0;
  int64_t files = 0, found = 0;
};

// A fresh service of `exe` indexes the tagged library, then searches one of its words ten times.
TagOutcome index_tagged(const std::string& exe, const fs::path& library) {
  TempDir dir;
  ServiceProcess svc(dir.path / "data", models_in(dir));
  svc.use_executable(exe);
  TagOutcome o;
  if (!svc.start().port) return o;
  svc.post("/library/setup", {{"paths", {library.string()}}});
  o.files = svc.wait_indexed(10, std::chrono::minutes(10))["file_count"].get<int64_t>();
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = svc.post("/search/text", {{"query", "lighthouse"}, {"mode", "metadata"}});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    o.found = int64_t(r["data"].size());
  }
  std::sort(ms.begin(), ms.end());
  o.search_median_ms = ms[ms.size() / 2];
  o.peak_mib = peak_rss_mib(svc.pid());
  for (const char* part : {"sonvex-index.sqlite3", "sonvex-index.sqlite3-wal"}) {
    std::error_code ec;
    const auto n = fs::file_size(dir.path / "data" / part, ec);
    if (!ec) o.index_mib += double(n) / (1 << 20);
  }
  svc.signal(SIGTERM);
  svc.wait_exit(std::chrono::seconds(10));
  return o;
}

void BM_LongTagsIndexAndSearch(benchmark::State& state) {
  TempDir dir;
  const fs::path library = dir.path / "Tagged";
  fs::create_directories(library);
  for (int f = 0; f < 10; ++f) {
    // Words that are all different, as a generated or corrupted tag would hold, and one word each file shares.
    std::string description = "DESCRIPTION=lighthouse";
    for (size_t i = 0; description.size() < 16'000'000; ++i) description += " f" + std::to_string(f) + "w" + std::to_string(i);
    ConstantFlac flac;
    flac.frames = 11;
    flac.value = int16_t(500 + 100 * f);
    flac.tags = {description, "ARTIST=keeper"};
    std::ofstream(library / ("tagged_" + std::to_string(f) + ".flac"), std::ios::binary) << constant_flac(flac);
  }
  const char* baseline_exe = std::getenv("SONVEX_BENCH_BASELINE_SIDECAR");
  TagOutcome here, baseline;
  for (auto _ : state) {
    here = index_tagged(executable_under_test(), library);
    if (baseline_exe && *baseline_exe) baseline = index_tagged(baseline_exe, library);
  }
  if (here.files != 10 || here.found != 10) state.SkipWithError("the tagged files were not all indexed and found");
  state.counters["index_mib"] = here.index_mib;
  state.counters["peak_mib"] = here.peak_mib;
  state.counters["search_median_ms"] = here.search_median_ms;
  if (baseline.files) {
    state.counters["baseline_index_mib"] = baseline.index_mib;
    state.counters["baseline_peak_mib"] = baseline.peak_mib;
    state.counters["baseline_search_median_ms"] = baseline.search_median_ms;
  }
}
BENCHMARK(BM_LongTagsIndexAndSearch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
