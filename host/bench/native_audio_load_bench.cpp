// Loading and streaming: time from a load to its answer and to the first audible frame (FLAC and WAV
// one-shots, the WAV behind a gibibyte of chunks left as holes, and an hour-long WAV, served over
// HTTP on 127.0.0.1) with the bytes each load was served, the fill's conversion throughput as a
// real-time factor, and the waveform analysis' throughput.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "native_audio/audio_fixtures.h"
#include "native_audio/loading/analysis.h"
#include "native_audio/loading/fill_window.h"
#include "native_audio/loading/pcm_decode.h"
#include "native_audio/output/load_command.h"
#include "native_audio/output/simulated_device.h"

namespace native_audio {
namespace {

using Clock = std::chrono::steady_clock;

// One file served the way the search service serves it: a strong entity tag, the declared rate,
// 206 answers to single ranges. The bytes come from `bytes_at`, so an hour-long file need not be
// held in memory.
class ServedFile {
 public:
  using Bytes = std::function<void(std::uint64_t from, std::uint64_t count, char* out)>;
  ServedFile(std::uint64_t size, std::uint32_t rate, Bytes bytes_at)
      : size_(size), rate_(rate), bytes_at_(std::move(bytes_at)) {
    // As the search service does: without it the second request on a kept-alive connection (the
    // whole-file fetch after the header fetch) waits on Nagle's algorithm for the client's
    // delayed acknowledgement, some 40 ms, which no real load pays.
    server_.set_keep_alive_max_count(100);
    server_.set_tcp_nodelay(true);
    server_.Get(R"(/file/(\d+)/stream)", [this](const httplib::Request& req, httplib::Response& res) {
      const_cast<httplib::Request&>(req).ranges.clear();
      std::uint64_t a = 0, b = size_ - 1;
      if (req.has_header("Range")) {
        const auto r = req.get_header_value("Range");
        const auto dash = r.find('-');
        a = std::stoull(r.substr(6, dash - 6));
        b = std::min<std::uint64_t>(std::stoull(r.substr(dash + 1)), size_ - 1);
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                            std::to_string(size_));
      }
      res.set_header("ETag", "\"served\"");
      res.set_header("x-sonvex-sample-rate", std::to_string(rate_));
      std::string body(b - a + 1, '\0');
      bytes_at_(a, body.size(), body.data());
      served_ += body.size();
      res.set_content(std::move(body), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ServedFile() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  // Bytes of every answer's body so far.
  std::uint64_t served() const { return served_.load(); }

 private:
  std::atomic<std::uint64_t> served_{0};
  std::uint64_t size_;
  std::uint32_t rate_;
  Bytes bytes_at_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A 16-bit stereo 48 kHz sine WAV of any length, computed per request.
std::unique_ptr<ServedFile> synth_wav(std::uint64_t frames) {
  auto byte_at = [frames](std::uint64_t i) -> std::uint8_t {
    if (i < 44) {
      std::uint8_t h[44] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0,
                            2,   0,   0x80, 0xBB, 0, 0, 0, 0xEE, 2, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
      const std::uint32_t data = static_cast<std::uint32_t>(frames * 4), riff = data + 36;
      std::memcpy(h + 4, &riff, 4);
      std::memcpy(h + 40, &data, 4);
      return h[i];
    }
    const std::uint64_t k = i - 44, frame = k / 4;
    const auto v = static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 440.0 * (frame % 48000) / 48000));
    return static_cast<std::uint8_t>((k % 2 == 0) ? (v & 0xFF) : ((v >> 8) & 0xFF));
  };
  return std::make_unique<ServedFile>(44 + frames * 4, 48000, [byte_at](std::uint64_t a, std::uint64_t n, char* out) {
    for (std::uint64_t i = 0; i < n; ++i) out[i] = static_cast<char>(byte_at(a + i));
  });
}

// A decaying noisy tone, the shape of a one-shot: FLAC cannot shrink it to nothing.
std::vector<double> one_shot(std::size_t frames, std::size_t channels, double rate) {
  std::vector<double> v(frames * channels);
  std::uint32_t x = 7;
  for (std::size_t f = 0; f < frames; ++f) {
    const double env = std::exp(-3.0 * static_cast<double>(f) / static_cast<double>(frames));
    for (std::size_t c = 0; c < channels; ++c) {
      x = x * 1664525u + 1013904223u;
      const double noise = static_cast<double>(x >> 8) / 16777216.0 - 0.5;
      v[f * channels + c] = env * (0.5 * std::sin(2 * std::numbers::pi * 220.0 * f / rate + c) + 0.2 * noise);
    }
  }
  return v;
}

std::unique_ptr<ServedFile> in_memory(std::vector<std::uint8_t> bytes, std::uint32_t rate) {
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  return std::make_unique<ServedFile>(shared->size(), rate, [shared](std::uint64_t a, std::uint64_t n, char* out) {
    std::memcpy(out, shared->data() + a, n);
  });
}

// `wav` with `chunks` LIST chunks of `chunk_bytes` zeros before its data chunk, served without
// holding them: the holes a file may leave.
std::unique_ptr<ServedFile> hollow_wav(const std::vector<std::uint8_t>& wav, std::uint32_t rate, unsigned chunks,
                                       std::uint32_t chunk_bytes, std::uint64_t& bytes) {
  using Parts = std::map<std::uint64_t, std::vector<std::uint8_t>>;
  const auto data_at = static_cast<std::ptrdiff_t>(loading_test::wav_data_chunk_at(wav));
  auto parts = std::make_shared<Parts>();
  (*parts)[0].assign(wav.begin(), wav.begin() + data_at);
  std::uint64_t at = static_cast<std::uint64_t>(data_at);
  for (unsigned i = 0; i < chunks; ++i, at += 8 + std::uint64_t(chunk_bytes))
    (*parts)[at] = {'L', 'I', 'S', 'T', static_cast<std::uint8_t>(chunk_bytes), static_cast<std::uint8_t>(chunk_bytes >> 8),
                    static_cast<std::uint8_t>(chunk_bytes >> 16), static_cast<std::uint8_t>(chunk_bytes >> 24)};
  (*parts)[at].assign(wav.begin() + data_at, wav.end());
  bytes = at + (wav.size() - static_cast<std::uint64_t>(data_at));
  return std::make_unique<ServedFile>(bytes, rate, [parts](std::uint64_t a, std::uint64_t n, char* out) {
    std::memset(out, 0, n);
    for (const auto& [from, part] : *parts) {
      const std::uint64_t lo = std::max(from, a), hi = std::min(from + part.size(), a + n);
      if (lo < hi) std::memcpy(out + (lo - a), part.data() + (lo - from), hi - lo);
    }
  });
}

enum class Served { SmallFlac, StereoFlac4s, StereoWav4s, HollowWav4s, Wav60min };

std::unique_ptr<ServedFile> make_served(Served which, std::uint64_t& bytes) {
  switch (which) {
    case Served::SmallFlac: {  // about 45 KB: 0.7 s of mono at 44.1 kHz
      auto b = loading_test::make_flac(44100, 1, 16, one_shot(31000, 1, 44100));
      bytes = b.size();
      return in_memory(std::move(b), 44100);
    }
    case Served::StereoFlac4s: {
      auto b = loading_test::make_flac(44100, 2, 16, one_shot(4 * 44100, 2, 44100));
      bytes = b.size();
      return in_memory(std::move(b), 44100);
    }
    case Served::StereoWav4s:
    case Served::HollowWav4s: {
      loading_test::WavShape shape;
      shape.rate = 44100;
      auto b = loading_test::make_wav(shape, loading_test::encode_samples(shape, one_shot(4 * 44100, 2, 44100)));
      // The same WAV behind 64 chunks of 16 MiB: a gibibyte the load must not need.
      if (which == Served::HollowWav4s) return hollow_wav(b, 44100, 64, 16u << 20, bytes);
      bytes = b.size();
      return in_memory(std::move(b), 44100);
    }
    case Served::Wav60min:
      bytes = 44 + 3600ull * 48000 * 4;
      return synth_wav(3600ull * 48000);
  }
  return nullptr;
}

struct AudioRig {
  RuntimeSlot slot;
  std::shared_ptr<sim::Device> device = std::make_shared<sim::Device>();
  std::atomic<std::uint64_t> blocks{1};
  CommandEnv env;
  AudioRig() {
    env.slot = &slot;
    env.devices = device.get();
    env.next_client_block = &blocks;
    env.diag = [](std::string_view, std::uint8_t, std::string_view, diagnostics::Fields) {};
    auto dev = device;
    env.runtime_env.make_backend = [dev]() -> std::shared_ptr<OutputBackend> { return dev; };
    env.runtime_env.read_output_layout = [dev] { return dev->layout_reads(); };
    env.runtime_env.read_output_latency = [dev] { return dev->latency_seconds(dev->default_device()); };
  }
  ~AudioRig() {
    if (auto rt = slot.if_started()) rt->shutdown();
  }
};

// Load to answer, and load to the first frame of output that is not silent, for the files a user
// auditions: one-shots (FLAC and WAV) and an hour-long WAV. A first load starts the runtime and
// opens the stream; it is left out, as a running application has done that long before.
void BM_LoadToAudible(benchmark::State& state, Served which) {
  std::uint64_t bytes = 0;
  auto server = make_served(which, bytes);
  AudioRig rig;
  std::uint64_t id = (1ull << 32) | 1;
  auto load = [&] { return native_audio_load(rig.env, {server->port()}, {1, id, 5000}); };
  if (auto warm = load(); !warm) {
    state.SkipWithError(warm.error().message.c_str());
    return;
  }
  id += 2;
  double answer_s = 0, audible_s = 0;
  std::int64_t n = 0;
  const std::uint64_t served_before = server->served();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto info = load();
    const auto t1 = Clock::now();
    if (!info) {
      state.SkipWithError(info.error().message.c_str());
      return;
    }
    NativeCmd play;
    play.kind = NativeCmd::Kind::Play;
    play.seq = id + 1;
    play.gen = id;
    (void)native_audio_cmd(rig.env, play);
    auto stream = rig.device->current();
    bool heard = false;
    while (!heard && Clock::now() - t0 < std::chrono::seconds(10)) {
      const auto before = stream->played().size();
      stream->pump(128);
      const auto out = stream->played();
      for (std::size_t i = before; i < out.size() && !heard; ++i) heard = out[i] != 0.0f;
      if (!heard) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto t2 = Clock::now();
    answer_s += std::chrono::duration<double>(t1 - t0).count();
    audible_s += std::chrono::duration<double>(t2 - t0).count();
    ++n;
    id += 2;
  }
  state.counters["answer_ms"] = 1000.0 * answer_s / std::max<std::int64_t>(n, 1);
  state.counters["audible_ms"] = 1000.0 * audible_s / std::max<std::int64_t>(n, 1);
  state.counters["file_kb"] = static_cast<double>(bytes) / 1000.0;
  state.counters["served_kb"] =
      static_cast<double>(server->served() - served_before) / 1000.0 / static_cast<double>(std::max<std::int64_t>(n, 1));
}
#define LOAD_CASE(name, which) \
  BENCHMARK_CAPTURE(BM_LoadToAudible, name, which)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime()
LOAD_CASE(flac_45kb, Served::SmallFlac);
LOAD_CASE(flac_4s_stereo, Served::StereoFlac4s);
LOAD_CASE(wav_4s_stereo, Served::StereoWav4s);
LOAD_CASE(wav_4s_stereo_behind_1gib_of_holes, Served::HollowWav4s);
LOAD_CASE(wav_60min, Served::Wav60min);
#undef LOAD_CASE

// Decode and conversion of one segment per iteration; the rate counter is seconds of audio per
// second of work (the real-time factor).
void BM_FillSegmentRtf(benchmark::State& state) {
  const auto sr = static_cast<std::uint32_t>(state.range(0));
  const auto channels = static_cast<std::size_t>(state.range(1));
  const std::uint32_t dr = 48000;
  auto plan = *SegmentPlan::make(sr, dr, static_cast<std::uint64_t>(sr) * 600);
  const std::uint64_t i = 10;
  auto w = *streamsrc::segment_bytes(plan, 0, plan.total_frames * channels * 3, static_cast<std::uint32_t>(channels * 3), i);
  std::vector<std::uint8_t> bytes(w.length);
  std::uint32_t x = 1;
  for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
  for (auto _ : state) {
    auto planes = streamsrc::decode_pcm_planar(bytes, SampleEncoding::I24, channels);
    auto out = streamsrc::convert_segment(*planes, plan, w);
    benchmark::DoNotOptimize(out);
  }
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(w.src_frames) / sr * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FillSegmentRtf)->Args({48000, 2})->Args({44100, 2})->Args({48000, 6})->Args({44100, 6})
    ->Unit(benchmark::kMillisecond);

// Absorbing one-second chunks of a stereo source into a fresh analysis.
void BM_AnalysisAbsorb(benchmark::State& state) {
  const std::uint64_t frames = 48000 * 60;
  std::vector<std::vector<float>> planes(2, std::vector<float>(48000));
  for (std::size_t f = 0; f < 48000; ++f) planes[0][f] = planes[1][f] = std::sin(f * 0.01f);
  for (auto _ : state) {
    Accumulator acc({frames, 2, 48000, analysis_bucket_count(frames, 48000)}, nullptr);
    for (std::uint64_t s = 0; s < frames; s += 48000) acc.absorb(s, planes, 2, 0, 48000, true);
    benchmark::DoNotOptimize(acc.covered_frames());
  }
  state.counters["rtf"] = benchmark::Counter(60.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalysisAbsorb)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace native_audio
