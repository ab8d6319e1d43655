// The time-stretch and pitch-shift kit as the engine and the offline render use it: a narrow
// interface, so the reference kit of the benchmarks and quality tests can stand beside ours.
//
// Timing contract, in frames at the kit's rate: after seek(pre-roll of L frames, playback rate r)
// the next output frame is the input at pre-roll index L - input_latency - output_latency * r, the
// output begins there at once (no silence), and every later process() call continues that stream.
// Feeding the input frames that keep the kit input_latency + output_latency * r ahead of the output
// position therefore gives gap-free output.
//
// Threads: make_stretch_kit allocates (never on the audio thread); every other call may run on the
// audio thread and neither allocates nor blocks. Equal seeds and equal calls give equal output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace native_audio {

inline constexpr std::uint32_t kStretchSeed = 289;

class StretchKit {
 public:
  virtual ~StretchKit() = default;

  virtual std::size_t channels() const = 0;
  virtual std::uint32_t rate() const = 0;
  virtual std::size_t input_latency() const = 0;   // frames, fixed for the instance
  virtual std::size_t output_latency() const = 0;  // frames, fixed for the instance
  // Largest pre-roll seek() uses at the given playback rate.
  virtual std::size_t seek_frames(double playback_rate) const = 0;
  // Largest input count one process() call accepts.
  virtual std::size_t max_process_frames() const = 0;

  virtual void reset() = 0;
  virtual void reseed(std::uint32_t seed) = 0;
  // Pitch shift for the following calls; the tonality limit is a fraction of the sample rate.
  virtual void set_transpose(double semitones, double tonality_limit) = 0;
  virtual void set_formant(double semitones, bool compensate_pitch) = 0;
  virtual void set_formant_base(double hz) = 0;

  // Planar pointers, `channels()` of them.
  virtual void seek(const float* const* input, std::size_t frames, double playback_rate) = 0;
  // The ratio of output to input frames sets the speed.
  virtual void process(const float* const* input, std::size_t in_frames, float* const* output,
                       std::size_t out_frames) = 0;
};

// Our own kit (engine/spectral_stretch.h), seeded with `seed`.
std::unique_ptr<StretchKit> make_stretch_kit(std::size_t channels, std::uint32_t rate, std::uint32_t seed);

}  // namespace native_audio
