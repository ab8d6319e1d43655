// Coarse waveform peaks and their binary reply: u16 channel count, u16 peak
// count n, then n little-endian f32 per channel, channel after channel.
#pragma once
#include <string>
#include <vector>

namespace sidecar {

inline constexpr unsigned kCoarsePeakCount = 800;

// Peak (largest absolute sample) of each of n equal stretches per channel.
// Files shorter than n frames give one peak per frame.
std::vector<std::vector<float>> compute_coarse_peaks(const std::vector<std::vector<float>>& channels,
                                                     unsigned n);

std::string encode_coarse_peaks(const std::vector<std::vector<float>>& peaks);

}  // namespace sidecar
