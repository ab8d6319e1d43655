#include "decimator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sidecar {
namespace {

// Zero crossings of the sinc on each side of its centre, in output samples:
// enough for a steep edge, few enough to stay cheap.
constexpr unsigned kZeroCrossings = 8;
// The pass band ends this far below the new Nyquist frequency, so the
// filter's transition lies under it and little folds back.
constexpr double kPassShare = 0.9;

}  // namespace

Decimator::Decimator(unsigned factor) : factor_(std::max(1u, factor)) {
  if (factor_ == 1) return;
  const size_t half = size_t(kZeroCrossings) * factor_;
  const size_t n = 2 * half + 1;
  const double cutoff = kPassShare * 0.5 / factor_;  // cycles per input sample
  taps_.resize(n);
  double sum = 0;
  for (size_t j = 0; j < n; ++j) {
    const double k = double(j) - double(half);
    const double sinc = k == 0 ? 1.0 : std::sin(2 * std::numbers::pi * cutoff * k) / (2 * std::numbers::pi * cutoff * k);
    const double phase = 2 * std::numbers::pi * double(j) / double(n - 1);
    const double blackman = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2 * phase);
    taps_[j] = float(sinc * blackman);
    sum += taps_[j];
  }
  for (auto& t : taps_) t = float(t / sum);  // unity gain at 0 Hz
  history_.assign(2 * n, 0.0f);             // the silence before the signal
}

void Decimator::take(float x, std::vector<float>& out) {
  const size_t n = taps_.size();
  history_[pos_] = history_[pos_ + n] = x;
  pos_ = pos_ + 1 == n ? 0 : pos_ + 1;
  ++seen_;
  // The window now ends at input seen_ - 1; an output is centred half a window before.
  const size_t half = n / 2;
  if (seen_ <= half || (seen_ - 1 - half) % factor_ != 0) return;
  const float* window = history_.data() + pos_;
  float acc = 0;
  for (size_t j = 0; j < n; ++j) acc += taps_[j] * window[j];
  out.push_back(acc);
  ++emitted_;
}

void Decimator::push(const float* in, size_t n, std::vector<float>& out) {
  real_inputs_ += n;
  if (factor_ == 1) {
    out.insert(out.end(), in, in + n);
    return;
  }
  for (size_t i = 0; i < n; ++i) take(in[i], out);
}

void Decimator::finish(std::vector<float>& out) {
  if (factor_ == 1) return;
  const size_t owed = (real_inputs_ + factor_ - 1) / factor_;
  while (emitted_ < owed) take(0.0f, out);
}

}  // namespace sidecar
