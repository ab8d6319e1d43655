// Real-input FFTs of one size for the stretch kit, on 64-byte aligned buffers. Plans are made (and
// destroyed) under one process-wide lock because the FFT library's planner is not thread-safe;
// executing a plan is, and never allocates, so the audio thread only ever calls forward/inverse.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace native_audio {

// Fixed-size, zeroed, 64-byte aligned storage. Allocates only in its constructor.
template <class T>
class AlignedArray {
 public:
  AlignedArray() = default;
  explicit AlignedArray(std::size_t n) : n_(n) {
    const std::size_t bytes = (std::max<std::size_t>(n, 1) * sizeof(T) + 63) / 64 * 64;
    p_.reset(static_cast<T*>(std::aligned_alloc(64, bytes)));
    if (!p_) throw std::bad_alloc();
    for (std::size_t i = 0; i < n; ++i) p_.get()[i] = T{};
  }
  T* data() { return p_.get(); }
  const T* data() const { return p_.get(); }
  T& operator[](std::size_t i) { return p_.get()[i]; }
  const T& operator[](std::size_t i) const { return p_.get()[i]; }
  std::size_t size() const { return n_; }

 private:
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T, Free> p_;
  std::size_t n_ = 0;
};

using Complexf = std::complex<float>;

class RealFft {
 public:
  // Plans a forward (n reals -> n/2 + 1 bins) and an inverse transform. Owner or worker thread.
  explicit RealFft(std::size_t n);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  std::size_t size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }
  // Any thread. `in` keeps its values; both arrays are 64-byte aligned and sized for n.
  void forward(const float* in, Complexf* out) const;
  // Any thread. Unnormalised (the result is n times the signal); `in` is used as scratch.
  void inverse(Complexf* in, float* out) const;

 private:
  std::size_t n_;
  void* fwd_ = nullptr;
  void* inv_ = nullptr;
};

}  // namespace native_audio
