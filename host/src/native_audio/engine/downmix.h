// Gain matrices that carry source channels onto device or voice channels: the default rule by
// channel count, the position-aware cascade, and the three matrices a source needs on a device.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "native_audio/engine/layout.h"

namespace native_audio {

inline constexpr float kMinus3dB = 0.70710677f;
inline constexpr float kLfeFold = 0.31623f;
inline constexpr float kMinus3dBSquared = 0.49999997f;

// Output sample o = sum over input i of gain(o, i) * input[i]. Stored row-major, one row per output.
class Downmix {
 public:
  Downmix() = default;
  Downmix(std::size_t inputs, std::size_t outputs) : inputs_(inputs), outputs_(outputs), g_(inputs * outputs, 0.0f) {}

  // The default rule by channel count alone.
  static Downmix make_default(std::size_t inputs, std::size_t outputs);

  std::size_t inputs() const { return inputs_; }
  std::size_t outputs() const { return outputs_; }
  float at(std::size_t out, std::size_t in) const { return g_[out * inputs_ + in]; }
  void add(std::size_t out, std::size_t in, float gain) { g_[out * inputs_ + in] += gain; }
  void set(std::size_t out, std::size_t in, float gain) { g_[out * inputs_ + in] = gain; }
  const float* row(std::size_t out) const { return g_.data() + out * inputs_; }
  float* row(std::size_t out) { return g_.data() + out * inputs_; }
  bool operator==(const Downmix&) const = default;

 private:
  std::size_t inputs_ = 0;
  std::size_t outputs_ = 0;
  std::vector<float> g_;
};

struct VoiceMatrices {
  Downmix voice_in;   // source -> voice
  Downmix voice_out;  // voice -> device
};

namespace layout {

Downmix cascade_matrix(std::span<const SpeakerPosition> source, std::span<const SpeakerPosition> device);
std::optional<Downmix> known_layout_stereo_fold(const SourceLayout& layout, std::size_t channels);
Downmix rule0_downmix_placed(std::size_t inputs, std::size_t outputs, std::size_t front_left, std::size_t front_right);
VoiceMatrices build_voice_matrices(const SourceLayout& layout, std::size_t source_channels,
                                   const std::optional<Positions>& device, std::size_t device_channels,
                                   const ResolvedOutput& resolved);
Downmix build_monitor_matrix_resolved(const SourceLayout& layout, std::size_t source_channels,
                                      const std::optional<Positions>& device, std::size_t device_channels,
                                      const ResolvedOutput& resolved);

}  // namespace layout
}  // namespace native_audio
