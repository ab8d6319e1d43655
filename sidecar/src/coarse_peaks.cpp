/*
 * Reduces audio to the largest absolute sample in each of a fixed number of stretches, and packs
 * the result into bytes. The peaks come either from whole channels in memory or from blocks added
 * in playing order; both ways split the frames alike, so they agree when the frame total does.
 */
#include "coarse_peaks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace sidecar {

std::vector<std::vector<float>> compute_coarse_peaks(const std::vector<std::vector<float>>& channels,
                                                     unsigned n) {
  std::vector<std::vector<float>> out;
  if (channels.empty()) return out;
  const size_t frames = channels[0].size();
  const size_t count = std::min<size_t>(n, frames);
  for (const auto& ch : channels) {
    std::vector<float> peaks(count, 0.0f);
    for (size_t p = 0; p < count; ++p) {
      // Ten frames in four stretches start at 0, 2, 5 and 7. As count never exceeds frames, no
      // stretch is empty.
      size_t a = p * frames / count, b = (p + 1) * frames / count;
      float m = 0;
      // A channel shorter than the first leaves its later peaks at 0. A NaN sample compares false
      // and leaves m unchanged.
      for (size_t i = a; i < b && i < ch.size(); ++i) m = std::max(m, std::fabs(ch[i]));
      peaks[p] = m;
    }
    out.push_back(std::move(peaks));
  }
  return out;
}

StreamingPeaks::StreamingPeaks(unsigned channels, uint64_t total_frames, unsigned n)
    : total_(total_frames), count_(size_t(std::min<uint64_t>(n, total_frames))),
      peaks_(channels, std::vector<float>(count_, 0.0f)) {}

void StreamingPeaks::add(const std::vector<const float*>& channels, size_t frames) {
  // Also keeps a total of 0 from reaching the divisions below.
  if (count_ == 0) return;
  // The first estimate can fall one short: with 10 frames and 4 peaks, frame 7 gives 7*4/10 = 2,
  // yet stretch 3 starts at 7, so p moves up. Frames past the declared total go to the last
  // stretch.
  for (size_t i = 0; i < frames; ++i, ++seen_) {
    // The stretch of frame f is the p with floor(p*total/count) <= f < floor((p+1)*total/count),
    // the same split compute_coarse_peaks uses.
    size_t p = size_t(std::min<uint64_t>(count_ - 1, (seen_ * count_) / total_));
    while (p + 1 < count_ && (uint64_t(p) + 1) * total_ / count_ <= seen_) ++p;
    while (p > 0 && uint64_t(p) * total_ / count_ > seen_) --p;
    for (size_t c = 0; c < peaks_.size() && c < channels.size(); ++c)
      peaks_[c][p] = std::max(peaks_[c][p], std::fabs(channels[c][i]));
  }
}

// Every channel must have as many peaks as the first, whose size is used for all.
std::string encode_coarse_peaks(const std::vector<std::vector<float>>& peaks) {
  const uint16_t channels = uint16_t(peaks.size());
  const uint16_t n = peaks.empty() ? 0 : uint16_t(peaks[0].size());
  std::string out;
  out.reserve(4 + size_t(channels) * n * 4);
  auto put16 = [&](uint16_t v) { out.push_back(char(v & 0xFF)); out.push_back(char(v >> 8)); };
  put16(channels);
  put16(n);
  for (const auto& ch : peaks)
    for (uint16_t i = 0; i < n; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &ch[i], 4);
      for (int b = 0; b < 4; ++b) out.push_back(char((bits >> (8 * b)) & 0xFF));
    }
  return out;
}

}  // namespace sidecar
