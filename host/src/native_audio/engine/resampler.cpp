#include "native_audio/engine/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <numbers>
#include <numeric>
#include <utility>

namespace native_audio {
namespace resample_detail {

// Everything a pair of rates needs, built once: the step between outputs in input frames (whole
// frames and fractional positions, the ratio reduced by the rates' gcd), the oversampled table, and
// the coefficients of each fractional position when the ratio visits few of them.
struct Filter {
  std::int64_t from = 1, to = 1;  // reduced
  std::vector<float> table;       // kTaps * kOversample + 2 points; empty when every position has coefficients
  std::vector<float> phase_coefs;
};

}  // namespace resample_detail

namespace {

using resample_detail::Filter;
constexpr std::size_t kTaps = SincResampler::kTaps;
constexpr std::int64_t kHalf = static_cast<std::int64_t>(kTaps / 2);

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::vector<float> build_table(double cutoff) {
  const std::size_t points = kTaps * SincResampler::kOversample + 2;
  std::vector<double> t(points, 0.0);
  const double span = static_cast<double>(kTaps);
  for (std::size_t i = 0; i < points; ++i) {
    const double u = static_cast<double>(i) / SincResampler::kOversample - kHalf;  // -64 .. 64
    if (u <= -kHalf || u >= kHalf) continue;
    const double x = (u + kHalf) / span;  // 0..1 across the window
    const double pi2 = 2.0 * std::numbers::pi;
    const double bh = 0.35875 - 0.48829 * std::cos(pi2 * x) + 0.14128 * std::cos(2 * pi2 * x) -
                      0.01168 * std::cos(3 * pi2 * x);
    const double arg = std::numbers::pi * cutoff * u;
    const double sinc = u == 0.0 ? 1.0 : std::sin(arg) / arg;
    t[i] = cutoff * sinc * bh * bh;
  }
  // Unity gain at DC for the integer phase.
  double sum = 0.0;
  for (std::int64_t k = -kHalf + 1; k <= kHalf; ++k)
    sum += t[static_cast<std::size_t>((k + kHalf) * static_cast<std::int64_t>(SincResampler::kOversample))];
  std::vector<float> out(points);
  for (std::size_t i = 0; i < points; ++i) out[i] = static_cast<float>(t[i] / sum);
  return out;
}

// Coefficients for one fractional position: u = position - input index runs from 63 + frac down
// to -64 + frac, read from the oversampled table with linear interpolation.
inline void interpolate(const std::vector<float>& table, double frac, float* coef) {
  for (std::size_t j = 0; j < kTaps; ++j) {
    const double p = (static_cast<double>(kTaps - 1 - j) + frac) * SincResampler::kOversample;
    const auto i0 = static_cast<std::size_t>(p);
    const float f = static_cast<float>(p - static_cast<double>(i0));
    coef[j] = table[i0] + (table[i0 + 1] - table[i0]) * f;
  }
}

std::shared_ptr<const Filter> make_filter(std::uint32_t from, std::uint32_t to) {
  auto f = std::make_shared<Filter>();
  const std::int64_t g = std::gcd(from, to);
  f->from = from / g;
  f->to = to / g;
  f->table = build_table(0.95 * std::min(1.0, static_cast<double>(to) / from));
  // A fixed ratio visits only `to` (reduced) fractional positions; when there are few, their
  // coefficients are computed once instead of for every output frame.
  if (static_cast<std::uint64_t>(f->to) <= SincResampler::kMaxPhaseTables) {
    f->phase_coefs.resize(static_cast<std::size_t>(f->to) * kTaps);
    for (std::int64_t ph = 0; ph < f->to; ++ph)
      interpolate(f->table, static_cast<double>(ph) / static_cast<double>(f->to),
                  f->phase_coefs.data() + static_cast<std::size_t>(ph) * kTaps);
    std::vector<float>().swap(f->table);
  }
  return f;
}

// A table costs some 160,000 cosines, more than converting a short file, and a program meets only a
// handful of rate pairs: keep the first few filters for the life of the process.
std::expected<std::shared_ptr<const Filter>, std::string> filter_for(std::uint32_t from, std::uint32_t to) {
  if (from == 0 || to == 0) return std::unexpected(std::string("rates must be positive"));
  const double ratio = static_cast<double>(to) / from;
  if (ratio > 256.0 || ratio < 1.0 / 256.0) return std::unexpected(std::string("ratio out of range"));
  static std::mutex mu;
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::shared_ptr<const Filter>> cache;
  constexpr std::size_t kMaxCached = 16;
  const auto key = std::make_pair(from, to);
  {
    std::lock_guard lock(mu);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  auto made = make_filter(from, to);
  std::lock_guard lock(mu);
  if (cache.size() < kMaxCached) return cache.emplace(key, std::move(made)).first->second;
  return made;
}

// Where an output sits in the input: input frame `ipos` plus `phase` / to of a frame.
struct Cursor {
  std::int64_t ipos = 0;
  std::int64_t phase = 0;
};

// The output that sits at input position m * from / to.
Cursor cursor_at(const Filter& f, std::int64_t m) {
  const std::int64_t num = m * f.from;
  const std::int64_t ipos = floor_div(num, f.to);
  return {ipos, num - ipos * f.to};
}

// The first m whose output sits at input frame `frame` or later.
std::int64_t first_reaching(const Filter& f, std::int64_t frame) { return -floor_div(-frame * f.to, f.from); }

// A run of consecutive outputs whose taps all lie in `src`.
struct Run {
  const float* const* src;  // per channel; src[c][0] is input frame `origin`
  std::int64_t origin;
  float* const* dst;  // per channel; the run's outputs go to dst[c][0 .. count)
  std::size_t channels;
  std::size_t count;
  Cursor at;  // of the first output
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
using V8 = float __attribute__((vector_size(32)));

[[gnu::always_inline]] inline V8 load8(const float* p) {
  V8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Two channels' partial sums folded side by side, within each half of the register, each channel's
// eight lanes as ((0+1)+(2+3))+((4+5)+(6+7)).
[[gnu::always_inline]] inline void fold(const V8& a, const V8& b, float* ya, float* yb) {
  const V8 pairs = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14) +
                   __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);  // a01 a23 b01 b23 a45 a67 b45 b67
  const V8 quads = __builtin_shufflevector(pairs, pairs, 0, 2, 0, 2, 4, 6, 4, 6) +
                   __builtin_shufflevector(pairs, pairs, 1, 3, 1, 3, 5, 7, 5, 7);  // a0123 b0123 . . a4567 b4567
  *ya = quads[0] + quads[4];
  *yb = quads[1] + quads[5];
}

// 128 taps of one or two channels for one load of each coefficient. Four 8-lane partial sums per
// channel keep the adds independent; each lane is a fixed share of the taps, so every channel sums
// in the same order whatever the vector width the processor offers and whichever channel it is
// paired with.
template <std::size_t C>
[[gnu::always_inline]] inline void dot(const float* coef, const float* const* x, float* y) {
  V8 acc[C][4] = {};
#pragma GCC unroll 4
  for (std::size_t j = 0; j < kTaps; j += 32) {
    const V8 c0 = load8(coef + j), c1 = load8(coef + j + 8), c2 = load8(coef + j + 16), c3 = load8(coef + j + 24);
#pragma GCC unroll 2
    for (std::size_t ch = 0; ch < C; ++ch) {
      acc[ch][0] += c0 * load8(x[ch] + j);
      acc[ch][1] += c1 * load8(x[ch] + j + 8);
      acc[ch][2] += c2 * load8(x[ch] + j + 16);
      acc[ch][3] += c3 * load8(x[ch] + j + 24);
    }
  }
  const V8 a = (acc[0][0] + acc[0][1]) + (acc[0][2] + acc[0][3]);
  if constexpr (C == 2) {
    fold(a, (acc[1][0] + acc[1][1]) + (acc[1][2] + acc[1][3]), &y[0], &y[1]);
  } else {
    float unused;
    fold(a, V8{}, &y[0], &unused);
  }
}

// The outputs of a run, for a channel count known here (0: only at run time) and one source of
// coefficients.
template <std::size_t Fixed, bool Table>
[[gnu::always_inline]] inline void run_frames(const Filter& f, const Run& r) {
  const std::int64_t whole = f.from / f.to, part = f.from % f.to;
  const std::size_t channels = Fixed ? Fixed : r.channels;
  Cursor at = r.at;
  float scratch[kTaps];
  const float* x[2];
  float y[2];
  for (std::size_t i = 0; i < r.count; ++i) {
    const float* coef;
    if constexpr (Table) {
      coef = f.phase_coefs.data() + static_cast<std::size_t>(at.phase) * kTaps;
    } else {
      interpolate(f.table, static_cast<double>(at.phase) / static_cast<double>(f.to), scratch);
      coef = scratch;
    }
    const std::int64_t first = at.ipos - kHalf + 1 - r.origin;
    std::size_t c = 0;
    for (; c + 2 <= channels; c += 2) {
      x[0] = r.src[c] + first;
      x[1] = r.src[c + 1] + first;
      dot<2>(coef, x, y);
      r.dst[c][i] = y[0];
      r.dst[c + 1][i] = y[1];
    }
    if (c < channels) {
      x[0] = r.src[c] + first;
      dot<1>(coef, x, y);
      r.dst[c][i] = y[0];
    }
    at.ipos += whole;
    at.phase += part;
    if (at.phase >= f.to) {
      at.phase -= f.to;
      ++at.ipos;
    }
  }
}

// The inner loop, built twice: for processors with AVX2 the partial sums fill one register each,
// elsewhere two SSE registers; the loader picks the build once, by the processor it runs on. No
// fused multiply-add in either, so both give the same samples.
// A ThreadSanitizer build has the SSE build only: the compiler instruments the loader's chooser,
// which then runs before the sanitizer's runtime is up and crashes every program at start.
#if defined(__SANITIZE_THREAD__)
#define SONVEX_CONVOLVE_BUILDS
#else
#define SONVEX_CONVOLVE_BUILDS [[gnu::target_clones("avx2", "default")]]
#endif
SONVEX_CONVOLVE_BUILDS void convolve(const Filter& f, const Run& r) {
  if (f.phase_coefs.empty()) return run_frames<0, false>(f, r);
  if (r.channels == 2) return run_frames<2, true>(f, r);
  if (r.channels == 1) return run_frames<1, true>(f, r);
  run_frames<0, true>(f, r);
}
#pragma GCC diagnostic pop

}  // namespace

std::size_t resampled_length(std::size_t frames, std::uint32_t from, std::uint32_t to) {
  const unsigned __int128 num = static_cast<unsigned __int128>(frames) * to * 2 + from;
  const auto k = static_cast<std::size_t>(num / (static_cast<unsigned __int128>(from) * 2));
  return std::max<std::size_t>(k, 1);
}

std::expected<SincResampler, std::string> SincResampler::create(std::size_t channels, std::uint32_t from,
                                                                std::uint32_t to) {
  auto filter = filter_for(from, to);
  if (!filter) return std::unexpected(filter.error());
  SincResampler r;
  r.from_ = from;
  r.to_ = to;
  r.delay_ = static_cast<std::size_t>(static_cast<double>(kTaps) * r.ratio() / 2.0);
  r.filter_ = std::move(*filter);
  // History starts with the taps' worth of silence before input frame 0.
  r.hist_start_ = -2 * kHalf;
  r.hist_.assign(channels, std::vector<float>(static_cast<std::size_t>(2 * kHalf), 0.0f));
  for (auto& h : r.hist_) h.reserve(kChunkFrames + 4 * kTaps);
  return r;
}

void SincResampler::process(const float* const* input, std::size_t frames, PlanarChannels& out) {
  if (out.size() < hist_.size()) out.resize(hist_.size());
  for (std::size_t c = 0; c < hist_.size(); ++c) hist_[c].insert(hist_[c].end(), input[c], input[c] + frames);
  in_count_ += static_cast<std::int64_t>(frames);
  // Every output whose last tap (its input frame + 64) has arrived.
  const auto d = static_cast<std::int64_t>(delay_);
  const std::int64_t ready = d + first_reaching(*filter_, in_count_ - kHalf);
  if (ready > out_count_) produce(static_cast<std::size_t>(ready - out_count_), out);
  drop_spent_history();
}

void SincResampler::flush(std::size_t min_total, PlanarChannels& out) {
  if (out.size() < hist_.size()) out.resize(hist_.size());
  const auto total = static_cast<std::int64_t>(min_total);
  if (out_count_ >= total) return;
  // Silence after the input, as far as the last output's taps reach.
  const std::int64_t last = cursor_at(*filter_, total - 1 - static_cast<std::int64_t>(delay_)).ipos + kHalf;
  const auto need = static_cast<std::size_t>(last + 1 - hist_start_);
  for (auto& h : hist_)
    if (h.size() < need) h.resize(need, 0.0f);
  produce(static_cast<std::size_t>(total - out_count_), out);
  drop_spent_history();
}

void SincResampler::produce(std::size_t count, PlanarChannels& out) {
  const std::size_t channels = hist_.size();
  std::vector<const float*> src(channels);
  std::vector<float*> dst(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    const std::size_t at = out[c].size();
    out[c].resize(at + count);
    dst[c] = out[c].data() + at;
    src[c] = hist_[c].data();
  }
  convolve(*filter_, Run{src.data(), hist_start_, dst.data(), channels, count,
                         cursor_at(*filter_, out_count_ - static_cast<std::int64_t>(delay_))});
  out_count_ += static_cast<std::int64_t>(count);
}

// Drops history no later output can reach.
void SincResampler::drop_spent_history() {
  const std::int64_t keep_from = cursor_at(*filter_, out_count_ - static_cast<std::int64_t>(delay_)).ipos - kHalf;
  if (keep_from - hist_start_ > static_cast<std::int64_t>(kChunkFrames)) {
    const auto drop = static_cast<std::size_t>(keep_from - hist_start_);
    for (auto& h : hist_) h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(std::min(drop, h.size())));
    hist_start_ += static_cast<std::int64_t>(drop);
  }
}

std::expected<PlanarChannels, std::string> resample_planar(PlanarChannels channels, std::uint32_t from,
                                                           std::uint32_t to) {
  if (from == to || channels.empty()) return channels;
  if (from == 0 || to == 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "resample: invalid rate (%u -> %u Hz)", from, to);
    return std::unexpected(std::string(buf));
  }
  const std::size_t n = channels.front().size();
  if (n == 0) return channels;
  const std::size_t k = resampled_length(n, from, to);
  auto filter = filter_for(from, to);
  if (!filter) return std::unexpected("resampler init failed: " + filter.error());
  const Filter& f = **filter;
  const std::size_t count = channels.size();
  // Every channel is read as n frames, the first channel's length.
  for (auto& c : channels)
    if (c.size() != n) c.resize(n, 0.0f);

  // Output j sits at input position j * from / to (the delay is never computed, only skipped), and
  // reads input frames ipos - 63 .. ipos + 64 with silence outside the input. The outputs whose taps
  // all lie inside read the input in place; the few at either end read a padded copy.
  PlanarChannels out(count);
  for (auto& o : out) o.resize(k);
  const auto N = static_cast<std::int64_t>(n), K = static_cast<std::int64_t>(k);
  auto run = [&](std::int64_t from_j, std::int64_t to_j, const std::vector<const float*>& src, std::int64_t origin) {
    std::vector<float*> dst(count);
    for (std::size_t c = 0; c < count; ++c) dst[c] = out[c].data() + from_j;
    convolve(f, Run{src.data(), origin, dst.data(), count, static_cast<std::size_t>(to_j - from_j), cursor_at(f, from_j)});
  };
  auto padded_run = [&](std::int64_t from_j, std::int64_t to_j) {
    if (from_j >= to_j) return;
    const std::int64_t lo = cursor_at(f, from_j).ipos - kHalf + 1, hi = cursor_at(f, to_j - 1).ipos + kHalf;
    std::vector<std::vector<float>> pad(count, std::vector<float>(static_cast<std::size_t>(hi - lo + 1), 0.0f));
    std::vector<const float*> src(count);
    const std::int64_t a = std::max<std::int64_t>(lo, 0), b = std::min(hi, N - 1);
    for (std::size_t c = 0; c < count; ++c) {
      if (a <= b) std::copy(channels[c].begin() + a, channels[c].begin() + b + 1, pad[c].begin() + (a - lo));
      src[c] = pad[c].data();
    }
    run(from_j, to_j, src, lo);
  };
  const std::int64_t inside_from = std::clamp<std::int64_t>(first_reaching(f, kHalf - 1), 0, K);
  const std::int64_t inside_to = std::clamp<std::int64_t>(first_reaching(f, N - kHalf), 0, K);
  if (inside_from >= inside_to) {
    padded_run(0, K);
  } else {
    padded_run(0, inside_from);
    std::vector<const float*> src(count);
    for (std::size_t c = 0; c < count; ++c) src[c] = channels[c].data();
    run(inside_from, inside_to, src, 0);
    padded_run(inside_to, K);
  }
  channels.clear();
  return out;
}

}  // namespace native_audio
