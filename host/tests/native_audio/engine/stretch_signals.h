// Test signals and measures for the stretch kit and the stretched voice: steady tones, periodic
// pink noise whose every window of whole periods has the same level, clicks; pitch in cents,
// window levels, silent runs and how tightly a click's energy stays together.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "native_audio/engine/real_fft.h"
#include "native_audio/engine/stretch_kit.h"

namespace native_audio::testing {

using Planar = std::vector<std::vector<float>>;

inline std::vector<float> tone(std::size_t frames, double rate, double hz, double amp, double phase = 0.0) {
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i)
    v[i] = static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate + phase));
  return v;
}

// Pink noise made periodic: components every `spacing` Hz from `lo` to `hi` Hz, power falling as
// 1/f, phases drawn from `seed`; one period is synthesised exactly and repeated, scaled to `rms`.
inline std::vector<float> periodic_pink(std::size_t frames, std::uint32_t rate, double spacing, double lo, double hi,
                                        double rms, std::uint32_t seed) {
  const auto period = static_cast<std::size_t>(std::llround(rate / spacing));
  RealFft fft(period);
  AlignedArray<Complexf> spec(fft.bins());
  AlignedArray<float> one(period);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
  for (std::size_t k = 1; k + 1 < fft.bins(); ++k) {
    const double f = static_cast<double>(k) * spacing;
    const double ph = phase(gen);
    if (f < lo || f > hi) continue;
    const double a = 1.0 / std::sqrt(f);
    spec[k] = Complexf(static_cast<float>(a * std::cos(ph)), static_cast<float>(a * std::sin(ph)));
  }
  fft.inverse(spec.data(), one.data());
  double sq = 0.0;
  for (std::size_t i = 0; i < period; ++i) sq += static_cast<double>(one[i]) * one[i];
  const double scale = rms / std::sqrt(sq / static_cast<double>(period));
  std::vector<float> v(frames);
  for (std::size_t i = 0; i < frames; ++i) v[i] = static_cast<float>(one[i % period] * scale);
  return v;
}

inline double rms_of(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0.0;
  to = std::min(to, x.size());
  for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
  return to > from ? std::sqrt(s / static_cast<double>(to - from)) : 0.0;
}

// Frequency from interpolated upward zero crossings.
inline double zero_cross_hz(const std::vector<float>& x, std::size_t from, std::size_t to, double rate) {
  double first = -1.0, last = -1.0;
  std::size_t count = 0;
  to = std::min(to, x.size());
  for (std::size_t i = std::max<std::size_t>(from, 1); i < to; ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = at;
      last = at;
      ++count;
    }
  }
  return count < 3 ? 0.0 : static_cast<double>(count - 1) * rate / (last - first);
}

inline double cents(double hz, double want) { return 1200.0 * std::log2(hz / want); }

// Lowest and highest level in dB (against `reference` rms) over consecutive `window`-frame windows.
inline std::pair<double, double> window_levels_db(const std::vector<float>& x, std::size_t from, std::size_t to,
                                                  std::size_t window, double reference) {
  double lo = 1e9, hi = -1e9;
  for (std::size_t w = from; w + window <= std::min(to, x.size()); w += window) {
    const double db = 20.0 * std::log10(std::max(rms_of(x, w, w + window), 1e-12) / reference);
    lo = std::min(lo, db);
    hi = std::max(hi, db);
  }
  return {lo, hi};
}

// Longest run of frames whose every channel stays below `threshold`.
inline std::size_t longest_quiet_run(const Planar& x, std::size_t from, std::size_t to, float threshold) {
  std::size_t run = 0, best = 0;
  to = std::min(to, x.front().size());
  for (std::size_t i = from; i < to; ++i) {
    bool quiet = true;
    for (const auto& c : x) quiet = quiet && std::fabs(c[i]) < threshold;
    run = quiet ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Shortest span of frames in [from, to) holding `share` of the energy there.
inline std::size_t energy_span(const std::vector<float>& x, std::size_t from, std::size_t to, double share) {
  to = std::min(to, x.size());
  double total = 0.0;
  for (std::size_t i = from; i < to; ++i) total += static_cast<double>(x[i]) * x[i];
  if (total <= 0.0) return 0;
  std::size_t best = to - from, a = from;
  double acc = 0.0;
  for (std::size_t b = from; b < to; ++b) {
    acc += static_cast<double>(x[b]) * x[b];
    while (a < b && acc - static_cast<double>(x[a]) * x[a] >= share * total) {
      acc -= static_cast<double>(x[a]) * x[a];
      ++a;
    }
    if (acc >= share * total) best = std::min(best, b - a + 1);
  }
  return best;
}

// Drives a kit the way the stretched voice does: a seek whose first output frame plays source
// frame `start`, then 128-frame calls fed at `rate` (the fraction carried). Source frames outside
// the signal are silence.
inline Planar drive_kit(StretchKit& kit, const Planar& src, double rate, std::int64_t start, std::size_t frames,
                        std::size_t block = 128) {
  const std::size_t ch = kit.channels();
  const std::size_t pre = kit.seek_frames(rate);
  const std::int64_t end_of_pre = start + static_cast<std::int64_t>(kit.input_latency()) +
                                  std::llround(static_cast<double>(kit.output_latency()) * rate);
  auto sample = [&](std::size_t c, std::int64_t f) {
    const auto& s = src[std::min(c, src.size() - 1)];
    return f >= 0 && f < static_cast<std::int64_t>(s.size()) ? s[static_cast<std::size_t>(f)] : 0.0f;
  };
  Planar buf(ch, std::vector<float>(std::max(pre, kit.max_process_frames())));
  std::vector<const float*> in(ch);
  for (std::size_t c = 0; c < ch; ++c) {
    for (std::size_t i = 0; i < pre; ++i)
      buf[c][i] = sample(c, end_of_pre - static_cast<std::int64_t>(pre) + static_cast<std::int64_t>(i));
    in[c] = buf[c].data();
  }
  kit.seek(in.data(), pre, rate);
  Planar out(ch, std::vector<float>(frames));
  Planar blk(ch, std::vector<float>(block));
  std::vector<float*> op(ch);
  std::int64_t pos = end_of_pre;
  double carry = 0.0;
  for (std::size_t done = 0; done < frames; done += block) {
    carry += static_cast<double>(block) * rate;
    const auto n = static_cast<std::size_t>(std::min(carry, static_cast<double>(kit.max_process_frames())));
    carry -= static_cast<double>(n);
    for (std::size_t c = 0; c < ch; ++c) {
      for (std::size_t i = 0; i < n; ++i) buf[c][i] = sample(c, pos + static_cast<std::int64_t>(i));
      in[c] = buf[c].data();
      op[c] = blk[c].data();
    }
    kit.process(in.data(), n, op.data(), block);
    pos += static_cast<std::int64_t>(n);
    for (std::size_t c = 0; c < ch; ++c)
      std::copy_n(blk[c].begin(), std::min(block, frames - done), out[c].begin() + static_cast<std::ptrdiff_t>(done));
  }
  return out;
}

}  // namespace native_audio::testing
