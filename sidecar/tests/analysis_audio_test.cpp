// What the sound analysis reads of a file: a header that claims 30 s of eight
// channels at 768 kHz is read within a few tens of megabytes (global operator
// new/delete are replaced in this test binary: while a thread is watched, the
// bytes it holds are counted), files at ordinary rates are read exactly as a
// whole decode mixed down to one channel, and the rate lowering keeps the pass
// band and stops what would fold back.
#include "analysis_audio.h"
#include "decimator.h"
#include "flac_fixture.h"
#include "service_harness.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>

using namespace sidecar;
using namespace sidecar_test;

namespace {

thread_local bool t_watched = false;
thread_local int64_t t_live = 0, t_peak = 0;
thread_local size_t t_largest = 0;

void* watched_alloc(std::size_t n, std::size_t align = 0) {
  if (n == 0) n = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
  if (!p) throw std::bad_alloc();
  if (t_watched) {
    t_live += int64_t(::malloc_usable_size(p));
    t_peak = std::max(t_peak, t_live);
    t_largest = std::max(t_largest, n);
  }
  return p;
}
void watched_free(void* p) {
  if (!p) return;
  if (t_watched) t_live -= int64_t(::malloc_usable_size(p));
  std::free(p);
}

// The most this thread held through operator new, and its largest single request, while it lived.
struct AllocationWatch {
  AllocationWatch() {
    t_live = t_peak = 0;
    t_largest = 0;
    t_watched = true;
  }
  ~AllocationWatch() { t_watched = false; }
  int64_t peak() const { return t_peak; }
  size_t largest() const { return t_largest; }
};

}  // namespace

void* operator new(std::size_t n) { return watched_alloc(n); }
void* operator new[](std::size_t n) { return watched_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return watched_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return watched_alloc(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try { return watched_alloc(n); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try { return watched_alloc(n); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { watched_free(p); }
void operator delete[](void* p) noexcept { watched_free(p); }
void operator delete(void* p, std::size_t) noexcept { watched_free(p); }
void operator delete[](void* p, std::size_t) noexcept { watched_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { watched_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { watched_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { watched_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { watched_free(p); }

namespace {

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<float> tone(double hz, size_t n, double rate) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(0.5 * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
  return v;
}

WavSpec pcm(unsigned rate, unsigned channels, unsigned bits, bool is_float = false) {
  WavSpec spec;
  spec.rate = rate;
  spec.channels = channels;
  spec.bits = bits;
  spec.is_float = is_float;
  return spec;
}

// RMS of the middle half, away from the edges' run-in.
double middle_rms(const std::vector<float>& v) {
  double sum = 0;
  const size_t a = v.size() / 4, b = 3 * v.size() / 4;
  for (size_t i = a; i < b; ++i) sum += double(v[i]) * v[i];
  return std::sqrt(sum / double(b - a));
}

}  // namespace

TEST(AnalysisAudio, AClaimOfEightChannelsAt768kHzIsReadWithinAFewTensOfMegabytes) {
  TempDir dir;
  const fs::path path = dir.path / "claim.flac";
  write_bytes(path, constant_flac(eight_channels_at_768k()));
  ASSERT_EQ(fs::file_size(path), 12234u);

  std::expected<AnalysisAudio, std::string> audio = std::unexpected("not read");
  int64_t peak = 0;
  size_t largest = 0;
  {
    AllocationWatch watch;
    audio = read_analysis_audio(path.string(), 30);
    peak = watch.peak();
    largest = watch.largest();
  }
  ASSERT_TRUE(audio) << audio.error();
  // 30 s of one channel at 192 kHz is 23 MB; eight channels at 768 kHz would be 737 MB.
  EXPECT_LT(peak, 40 << 20) << "bytes held at most while reading";
  EXPECT_LT(largest, 32u << 20) << "largest single request";
  EXPECT_EQ(audio->rate, 192000u);
  EXPECT_EQ(audio->mono.size(), 30u * 192000);
  EXPECT_FALSE(audio->reached_end);
  // Every channel holds 1000: the mix and the filter keep the level.
  EXPECT_NEAR(audio->mono[audio->mono.size() / 2], 1000.0 / 32768, 1e-5);
  // The whole stream decodes: 352 frames of 65,535.
  EXPECT_EQ(decoded_length(path.string(), *audio), 23068320u);
}

TEST(AnalysisAudio, FilesAtOrdinaryRatesAreReadExactlyAsAWholeDecodeMixedDown) {
  TempDir dir;
  struct Case {
    std::string name;
    WavSpec spec;
    double seconds;
    bool flac;  // converted by sox
  };
  const Case cases[] = {
      {"mono_16_longer_than_read.wav", pcm(44100, 1, 16), 31, false},
      {"stereo_24.flac", pcm(48000, 2, 24), 1.5, true},
      {"four_float_192k.wav", pcm(192000, 4, 32, true), 0.5, false},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<float>> channels;
    for (unsigned ch = 0; ch < c.spec.channels; ++ch) {
      auto v = noise(c.seconds, c.spec.rate, 7 + ch);
      const auto t = tone(220.0 * (ch + 1), v.size(), c.spec.rate);
      for (size_t i = 0; i < v.size(); ++i) v[i] += t[i];
      channels.push_back(std::move(v));
    }
    fs::path path = dir.path / c.name;
    if (c.flac) {
      const fs::path wav = dir.path / (c.name + ".wav");
      write_wav(wav, c.spec, channels);
      ASSERT_TRUE(run_sox({wav.string(), path.string()})) << c.name;
    } else {
      write_wav(path, c.spec, channels);
    }
    auto whole = decode_audio_seconds(path.string(), 30);
    auto read = read_analysis_audio(path.string(), 30);
    ASSERT_TRUE(whole && read) << c.name;
    const auto mixed = mono_mix(*whole);
    EXPECT_EQ(read->rate, c.spec.rate) << c.name;
    ASSERT_EQ(read->mono.size(), mixed.size()) << c.name;
    EXPECT_EQ(std::memcmp(read->mono.data(), mixed.data(), mixed.size() * sizeof(float)), 0) << c.name;
    EXPECT_EQ(read->reached_end, c.seconds < 30) << c.name;
    EXPECT_EQ(decoded_length(path.string(), *read), uint64_t(std::lround(c.seconds * c.spec.rate))) << c.name;
  }
}

// A stream that holds more than the count's budget is refused with that reason, never told short.
TEST(AnalysisAudio, AStreamLongerThanTheCountsBudgetIsRefusedNotToldShort) {
  TempDir dir;
  for (const uint64_t declared : {uint64_t(0), uint64_t(31 * 8000)}) {
    SCOPED_TRACE(declared ? "its length declared" : "its length left out");
    const fs::path path = dir.path / ("stereo_" + std::to_string(declared) + ".flac");
    write_bytes(path, constant_flac({8000, 2, declared, 8000, 31}));  // 31 s of stereo
    auto info = probe_audio_file(path.string());
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(decodable_frames(path.string(), *info), 31u * 8000);
    EXPECT_EQ(decodable_frames(path.string(), *info, 31 * 8000 * 2), 31u * 8000) << "exactly the budget";
    for (const uint64_t budget : {uint64_t(31 * 8000 * 2 - 1), uint64_t(10 * 8000 * 2)}) {
      auto counted = decodable_frames(path.string(), *info, budget);
      ASSERT_FALSE(counted) << "counted " << *counted << " frames within a budget of " << budget;
      EXPECT_NE(counted.error().find("more than " + std::to_string(budget) + " samples"), std::string::npos)
          << counted.error();
    }
  }
}

TEST(Decimator, KeepsThePassBandAndStopsWhatWouldFoldBack) {
  const double out_rate = 48000;
  for (unsigned factor : {2u, 3u, 4u}) {
    const double in_rate = out_rate * factor;
    const size_t n = size_t(in_rate / 2);
    auto lowered = [&](double hz) {
      Decimator d(factor);
      std::vector<float> out;
      const auto in = tone(hz, n, in_rate);
      d.push(in.data(), in.size() / 2, out);  // in two pieces: blocks join seamlessly
      d.push(in.data() + in.size() / 2, in.size() - in.size() / 2, out);
      d.finish(out);
      EXPECT_EQ(out.size(), (n + factor - 1) / factor) << "factor " << factor;
      return out;
    };
    const double full = 0.5 / std::sqrt(2.0);
    // Well inside the new band: unchanged, and still where it was in time.
    const auto kept = lowered(0.2 * out_rate);
    EXPECT_NEAR(middle_rms(kept), full, full * 0.01) << "factor " << factor;
    const auto reference = tone(0.2 * out_rate, kept.size(), out_rate);
    EXPECT_NEAR(kept[kept.size() / 2], reference[kept.size() / 2], 0.01) << "factor " << factor;
    // Above the new Nyquist frequency: would fold back, so it is stopped (60 dB down).
    EXPECT_LT(middle_rms(lowered(0.7 * out_rate)), full * 1e-3) << "factor " << factor;
  }
  // A factor of 1 passes samples through.
  Decimator same(1);
  std::vector<float> out;
  const float in[] = {0.25f, -0.5f, 1.0f};
  same.push(in, 3, out);
  same.finish(out);
  EXPECT_EQ(out, std::vector<float>(std::begin(in), std::end(in)));
}
