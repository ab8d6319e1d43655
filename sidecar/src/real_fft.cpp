#include "real_fft.h"

#include <fftw3.h>

#include <map>
#include <mutex>

namespace sidecar {
namespace {

fftwf_plan plan_for(size_t n) {
  // Plans are kept for the life of the process. The map is never destroyed: the plans stay
  // reachable to the end, and a thread still working while the process exits never meets a
  // destroyed map.
  static std::mutex mu;
  static auto& plans = *new std::map<size_t, fftwf_plan>;
  std::lock_guard lock(mu);
  auto it = plans.find(n);
  if (it != plans.end()) return it->second;
  // Planned on scratch arrays with FFTW_ESTIMATE (no timing runs); executed
  // later on each caller's arrays, which fftwf_malloc aligns the same way.
  float* in = fftwf_alloc_real(n);
  fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan p = fftwf_plan_dft_r2c_1d(int(n), in, out, FFTW_ESTIMATE);
  fftwf_free(in);
  fftwf_free(out);
  plans.emplace(n, p);
  return p;
}

}  // namespace

RealFft::RealFft(size_t n)
    : n_(n), in_(fftwf_alloc_real(n)), out_(fftwf_alloc_complex(n / 2 + 1)), plan_(plan_for(n)) {
  for (size_t i = 0; i < n; ++i) in_[i] = 0;
}

RealFft::~RealFft() {
  fftwf_free(in_);
  fftwf_free(out_);
}

void RealFft::power(float* out) {
  auto* spec = static_cast<fftwf_complex*>(out_);
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(plan_), in_, spec);
  for (size_t k = 0; k <= n_ / 2; ++k) out[k] = spec[k][0] * spec[k][0] + spec[k][1] * spec[k][1];
}

}  // namespace sidecar
