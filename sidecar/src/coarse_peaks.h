// Coarse waveform peaks and their binary reply: u16 channel count, u16 peak
// count n, then n little-endian f32 per channel, channel after channel.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sidecar {

inline constexpr unsigned kCoarsePeakCount = 800;

// Peak (largest absolute sample) of each of n equal stretches per channel.
// Files shorter than n frames give one peak per frame.
std::vector<std::vector<float>> compute_coarse_peaks(const std::vector<std::vector<float>>& channels,
                                                     unsigned n);

// Peaks of a whole file, read block by block; `total_frames` fixes the stretches.
class StreamingPeaks {
 public:
  StreamingPeaks(unsigned channels, uint64_t total_frames, unsigned n);
  void add(const std::vector<const float*>& channels, size_t frames);
  std::vector<std::vector<float>> result() const { return peaks_; }

 private:
  uint64_t total_, seen_ = 0;
  size_t count_;
  std::vector<std::vector<float>> peaks_;
};

std::string encode_coarse_peaks(const std::vector<std::vector<float>>& peaks);

}  // namespace sidecar
