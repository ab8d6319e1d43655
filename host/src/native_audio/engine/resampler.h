// Band-limited windowed-sinc sample-rate conversion of planar f32 audio at a fixed ratio: 128 taps,
// cutoff 0.95 of the lower Nyquist, a 256-times oversampled Blackman-Harris-squared sinc table with
// linear interpolation between its points. The streaming form takes input in chunks and reports its
// delay; the whole-buffer form trims that delay so output frame 0 lines up with input frame 0.
// Both forms share one inner loop, so they give the same samples bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace native_audio {

using PlanarChannels = std::vector<std::vector<float>>;

namespace resample_detail {
struct Filter;
}

class SincResampler {
 public:
  static constexpr std::size_t kTaps = 128;
  static constexpr std::size_t kOversample = 256;
  static constexpr std::size_t kChunkFrames = 1024;
  static constexpr std::uint64_t kMaxPhaseTables = 4096;

  static std::expected<SincResampler, std::string> create(std::size_t channels, std::uint32_t from_rate,
                                                          std::uint32_t to_rate);

  std::size_t channels() const { return hist_.size(); }
  double ratio() const { return static_cast<double>(to_) / from_; }
  // Output frames that precede the one aligned with input frame 0.
  std::size_t delay() const { return delay_; }
  std::uint64_t input_frames() const { return static_cast<std::uint64_t>(in_count_); }
  std::uint64_t output_frames() const { return static_cast<std::uint64_t>(out_count_); }

  // Appends `frames` frames of every channel (planar pointers) and every output they complete.
  void process(const float* const* input, std::size_t frames, PlanarChannels& out);
  // Runs the remaining input out with silence until `min_total_output` frames have been produced.
  void flush(std::size_t min_total_output, PlanarChannels& out);

 private:
  SincResampler() = default;
  // Appends `count` outputs from the history, which must already hold every tap they read.
  void produce(std::size_t count, PlanarChannels& out);
  void drop_spent_history();

  std::uint32_t from_ = 0, to_ = 0;
  std::size_t delay_ = 0;
  // The table and the per-position coefficients, shared by every resampler of the same rates.
  std::shared_ptr<const resample_detail::Filter> filter_;
  std::vector<std::vector<float>> hist_;  // per channel, input from hist_start_
  std::int64_t hist_start_ = 0;
  std::int64_t in_count_ = 0;
  std::int64_t out_count_ = 0;
};

// Converts a whole source. Equal rates, no channels or no frames return the input unchanged.
std::expected<PlanarChannels, std::string> resample_planar(PlanarChannels channels, std::uint32_t from_rate,
                                                           std::uint32_t to_rate);

// Output length of a whole-buffer conversion: n * to / from rounded half away from zero, at least 1.
std::size_t resampled_length(std::size_t frames, std::uint32_t from_rate, std::uint32_t to_rate);

}  // namespace native_audio
