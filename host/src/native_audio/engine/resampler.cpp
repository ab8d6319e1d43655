#include "native_audio/engine/resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <numeric>

namespace native_audio {
namespace {

constexpr std::int64_t kHalf = static_cast<std::int64_t>(SincResampler::kTaps / 2);

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::vector<float> build_table(double cutoff) {
  const std::size_t points = SincResampler::kTaps * SincResampler::kOversample + 2;
  std::vector<double> t(points, 0.0);
  const double span = static_cast<double>(SincResampler::kTaps);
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

// Eight partial sums let the compiler vectorise the taps without reordering a single sum.
float dot(const float* a, const float* b) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::size_t j = 0; j < SincResampler::kTaps; j += 8)
    for (std::size_t k = 0; k < 8; ++k) acc[k] += a[j + k] * b[j + k];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

}  // namespace

// Coefficients for one fractional position: u = position - input index runs from 63 + frac down
// to -64 + frac, read from the oversampled table with linear interpolation.
void SincResampler::interpolate(const std::vector<float>& table, double frac, float* coef) {
  for (std::size_t j = 0; j < kTaps; ++j) {
    const double p = (static_cast<double>(kTaps - 1 - j) + frac) * kOversample;
    const auto i0 = static_cast<std::size_t>(p);
    const float f = static_cast<float>(p - static_cast<double>(i0));
    coef[j] = table[i0] + (table[i0 + 1] - table[i0]) * f;
  }
}

std::size_t resampled_length(std::size_t frames, std::uint32_t from, std::uint32_t to) {
  const unsigned __int128 num = static_cast<unsigned __int128>(frames) * to * 2 + from;
  const auto k = static_cast<std::size_t>(num / (static_cast<unsigned __int128>(from) * 2));
  return std::max<std::size_t>(k, 1);
}

std::expected<SincResampler, std::string> SincResampler::create(std::size_t channels, std::uint32_t from,
                                                                std::uint32_t to) {
  if (from == 0 || to == 0) return std::unexpected(std::string("rates must be positive"));
  const double ratio = static_cast<double>(to) / from;
  if (ratio > 256.0 || ratio < 1.0 / 256.0) return std::unexpected(std::string("ratio out of range"));
  SincResampler r;
  r.from_ = from;
  r.to_ = to;
  r.delay_ = static_cast<std::size_t>(static_cast<double>(kTaps) * ratio / 2.0);
  r.table_ = std::make_shared<const std::vector<float>>(build_table(0.95 * std::min(1.0, ratio)));
  // History starts with the taps' worth of silence before input frame 0.
  r.hist_start_ = -2 * kHalf;
  r.hist_.assign(channels, std::vector<float>(static_cast<std::size_t>(2 * kHalf), 0.0f));
  for (auto& h : r.hist_) h.reserve(kChunkFrames + 4 * kTaps);
  r.coef_.resize(kTaps);
  // A fixed ratio visits only to / gcd(from, to) fractional positions; when there are few, their
  // coefficients are computed once instead of for every output frame.
  r.gcd_ = std::gcd(from, to);
  const std::uint64_t phases = to / r.gcd_;
  if (phases <= kMaxPhaseTables) {
    r.phase_coefs_.resize(phases * kTaps);
    for (std::uint64_t ph = 0; ph < phases; ++ph)
      interpolate(*r.table_, static_cast<double>(ph * r.gcd_) / to,
                  r.phase_coefs_.data() + ph * kTaps);
  }
  return r;
}

void SincResampler::process(const float* const* input, std::size_t frames, PlanarChannels& out) {
  if (out.size() < hist_.size()) out.resize(hist_.size());
  for (std::size_t c = 0; c < hist_.size(); ++c) hist_[c].insert(hist_[c].end(), input[c], input[c] + frames);
  in_count_ += static_cast<std::int64_t>(frames);
  produce(false, 0, out);
}

void SincResampler::flush(std::size_t min_total, PlanarChannels& out) {
  if (out.size() < hist_.size()) out.resize(hist_.size());
  produce(true, min_total, out);
}

void SincResampler::produce(bool flushing, std::size_t min_total, PlanarChannels& out) {
  const auto& table = *table_;
  const std::int64_t d = static_cast<std::int64_t>(delay_);
  for (;;) {
    if (flushing && static_cast<std::size_t>(out_count_) >= min_total) break;
    // Output k sits at input position (k - d) * from / to.
    const std::int64_t num = (out_count_ - d) * static_cast<std::int64_t>(from_);
    const std::int64_t ipos = floor_div(num, to_);
    const double frac = static_cast<double>(num - ipos * static_cast<std::int64_t>(to_)) / to_;
    const std::int64_t first = ipos - kHalf + 1, last = ipos + kHalf;
    if (last >= in_count_) {
      if (!flushing) break;
      for (auto& h : hist_) h.resize(static_cast<std::size_t>(last + 1 - hist_start_), 0.0f);
    }
    const std::int64_t phase = num - ipos * static_cast<std::int64_t>(to_);
    const float* coef;
    if (!phase_coefs_.empty()) {
      coef = phase_coefs_.data() + static_cast<std::size_t>(phase / gcd_) * kTaps;
    } else {
      interpolate(table, frac, coef_.data());
      coef = coef_.data();
    }
    const auto off = static_cast<std::size_t>(first - hist_start_);
    for (std::size_t c = 0; c < hist_.size(); ++c) out[c].push_back(dot(coef, hist_[c].data() + off));
    ++out_count_;
  }
  // Drop history no later output can reach.
  const std::int64_t next_num = (out_count_ - d) * static_cast<std::int64_t>(from_);
  const std::int64_t keep_from = floor_div(next_num, to_) - kHalf;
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
  auto rs = SincResampler::create(channels.size(), from, to);
  if (!rs) return std::unexpected("resampler init failed: " + rs.error());
  PlanarChannels out(channels.size());
  for (auto& o : out) o.reserve(k + SincResampler::kChunkFrames);
  std::vector<std::vector<float>> chunk(channels.size(), std::vector<float>(SincResampler::kChunkFrames));
  std::vector<const float*> ptrs(channels.size());
  for (std::size_t v = 0; v < n; v += SincResampler::kChunkFrames) {
    const std::size_t len = std::min(SincResampler::kChunkFrames, n - v);
    for (std::size_t c = 0; c < channels.size(); ++c) {
      const auto& src = channels[c];
      const std::size_t have = v < src.size() ? std::min(len, src.size() - v) : 0;
      std::copy_n(src.data() + v, have, chunk[c].data());
      std::fill(chunk[c].begin() + static_cast<std::ptrdiff_t>(have), chunk[c].end(), 0.0f);
      ptrs[c] = chunk[c].data();
    }
    rs->process(ptrs.data(), SincResampler::kChunkFrames, out);
  }
  channels.clear();
  rs->flush(rs->delay() + k, out);
  for (auto& o : out) {
    o.erase(o.begin(), o.begin() + static_cast<std::ptrdiff_t>(std::min(rs->delay(), o.size())));
    o.resize(k, 0.0f);
  }
  return out;
}

}  // namespace native_audio
