// Lowers a signal's rate by a whole factor: a windowed-sinc low-pass below the
// new Nyquist frequency, then every factor-th sample. Fed block by block, so a
// long signal is never held at its original rate.
#pragma once
#include <cstddef>
#include <vector>

namespace sidecar {

class Decimator {
 public:
  explicit Decimator(unsigned factor);  // factor >= 1; 1 passes samples through unchanged

  unsigned factor() const { return factor_; }
  // Filters `n` more samples, appending the output they complete to `out`.
  void push(const float* in, size_t n, std::vector<float>& out);
  // Ends the signal (silence after it): appends the outputs still owed, so
  // `in_count` samples give ceil(in_count / factor) outputs in all.
  void finish(std::vector<float>& out);

 private:
  void take(float x, std::vector<float>& out);

  unsigned factor_;
  std::vector<float> taps_;     // odd length, centred: no shift in time
  std::vector<float> history_;  // the last taps_.size() inputs, kept twice so a window is contiguous
  size_t pos_ = 0;              // where the next input goes in history_
  size_t seen_ = 0;             // inputs taken, the leading silence included
  size_t emitted_ = 0;
  size_t real_inputs_ = 0;
};

}  // namespace sidecar
