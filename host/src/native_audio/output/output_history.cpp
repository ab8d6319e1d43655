#include "native_audio/output/output_history.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace native_audio {

OutputHistory::OutputHistory(std::size_t channels, std::size_t capacity_frames, std::size_t crossfade_frames)
    : channels_(std::max<std::size_t>(channels, 1)),
      capacity_(std::max<std::size_t>(capacity_frames, 1)),
      crossfade_(std::min(crossfade_frames, capacity_)),
      ring_(channels_ * capacity_, 0.0f) {}

std::optional<std::uint64_t> OutputHistory::drop_point(std::uint64_t queued, std::uint64_t keep) const {
  queued = std::min(queued, written_);
  if (keep >= queued) return std::nullopt;
  std::uint64_t at = written_ - queued + keep;
  // Frames older than the history are gone from it: the drop starts where it still knows the sound.
  at = std::max<std::uint64_t>(at, written_ - std::min<std::uint64_t>(written_, capacity_));
  if (crossfade_ == 0 || written_ - at < crossfade_) return std::nullopt;
  return at;
}

void OutputHistory::drop_to(std::uint64_t at) {
  if (at >= written_) return;
  written_ = at;
  fade_from_ = at;
  fade_end_ = at + crossfade_;
}

void OutputHistory::write(float* data, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint64_t f = written_ + i;
    float* slot = ring_.data() + (f % capacity_) * channels_;
    float* out = data + i * channels_;
    if (f < fade_end_) {
      // Equal-gain raised-cosine: both sides hold the same sound where they meet, and the sum of
      // two coherent signals keeps its level with gains that add to one.
      const double x = (static_cast<double>(f - fade_from_) + 0.5) / static_cast<double>(crossfade_);
      const auto in = static_cast<float>(0.5 - 0.5 * std::cos(std::numbers::pi * x));
      for (std::size_t c = 0; c < channels_; ++c) out[c] = slot[c] * (1.0f - in) + out[c] * in;
    }
    std::copy(out, out + channels_, slot);
  }
  written_ += frames;
}

}  // namespace native_audio
