// Power spectra through FFTW's real-input transform (single precision).
// FFTW's planner is not thread-safe, so plans are made once per size under a
// lock and kept; running a plan on other aligned arrays is safe from any
// thread, so every analysis owns its own buffers.
#pragma once
#include <cstddef>
#include <vector>

namespace sidecar {

class RealFft {
 public:
  explicit RealFft(size_t n);  // n even, at least 2
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  size_t size() const { return n_; }
  // The n samples to transform; filled by the caller.
  float* input() { return in_; }
  // |X_k|^2 for k = 0 .. n/2 of the current input (n/2 + 1 values).
  void power(float* out);

 private:
  size_t n_;
  float* in_;
  void* out_;   // fftwf_complex[n/2 + 1]
  void* plan_;  // shared, never destroyed
};

}  // namespace sidecar
