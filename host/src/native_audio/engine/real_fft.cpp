/*
 * Runs single-precision FFTW plans, made once per size on temporary arrays, on whatever arrays the
 * caller passes. These must match the planning arrays in size and alignment, and input and output
 * must be separate.
 */
#include "native_audio/engine/real_fft.h"

#include <fftw3.h>

#include <mutex>

namespace native_audio {
namespace {

std::mutex& planner_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

RealFft::RealFft(std::size_t n) : n_(n) {
  // Planning arrays with the alignment every caller's arrays have, so the plans may execute on them.
  AlignedArray<float> re(n);
  AlignedArray<Complexf> cx(n / 2 + 1);
  const int len = static_cast<int>(n);
  auto* c = reinterpret_cast<fftwf_complex*>(cx.data());
  std::lock_guard lock(planner_lock());
  // FFTW_ESTIMATE picks a plan by heuristics instead of timing trial transforms, which keeps the
  // time under the lock short.
  fwd_ = fftwf_plan_dft_r2c_1d(len, re.data(), c, FFTW_ESTIMATE);
  inv_ = fftwf_plan_dft_c2r_1d(len, c, re.data(), FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
  if (!fwd_ || !inv_) throw std::bad_alloc();
}

RealFft::~RealFft() {
  std::lock_guard lock(planner_lock());
  if (fwd_) fftwf_destroy_plan(static_cast<fftwf_plan>(fwd_));
  if (inv_) fftwf_destroy_plan(static_cast<fftwf_plan>(inv_));
}

void RealFft::forward(const float* in, Complexf* out) const {
  // The cast is only for FFTW's signature: an out-of-place r2c plan leaves its input intact.
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(fwd_), const_cast<float*>(in), reinterpret_cast<fftwf_complex*>(out));
}

void RealFft::inverse(Complexf* in, float* out) const {
  fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inv_), reinterpret_cast<fftwf_complex*>(in), out);
}

}  // namespace native_audio
