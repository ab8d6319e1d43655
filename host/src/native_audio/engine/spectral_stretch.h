// Our time-stretch and pitch-shift kit: a phase vocoder with phase locking around spectral peaks.
//
// Analysis frames are one block long (floor(0.12 * rate) frames, made even; Hann window,
// zero-padded to twice that for a finer spectrum); synthesis frames follow one another every
// interval (floor(0.03 * rate) output frames) and each keeps only the middle two intervals of its
// frame, so every output frame is a crossfade of exactly two frames. The crossfade's gain follows
// how alike the two frames are (equal gain when they agree, equal power when they do not), and
// each interval is brought to the power of the input it stands for, which keeps noise and tones
// at their level through every speed and transposition.
//
// - Speed: the caller's ratio of input to output frames. Each frame analyses the newest input the
//   latency allows, so the kit follows any speed, call by call.
// - Pitch: each peak's region of the spectrum is moved whole to the transposed frequency (its shape,
//   and so its level, kept); above the tonality limit the map bends so nothing is pushed past
//   Nyquist and nothing is left empty. Formants: a spectral envelope moved apart from the pitch.
// - Transients: a detector on the input marks onsets. The broadband part of a frame that holds one
//   takes its phases from the analysis (the onset stays where it was; tones under it keep theirs
//   running), and frames are placed so an onset is carried by one frame, or by two that are
//   exactly one interval of input apart and so place it at the same instant, on time where the
//   look-ahead allows.
// - Split computation: one frame's work is a list of steps (analysis per channel, peaks, their
//   phases, spectrum and inverse transform per channel, crossfade) spread over the render calls of
//   the interval before it is needed, in proportion to the output each call asks for.
// - Seek: the given history is analysed at once (two frames), so output starts without silence.
// - Seed: the random part (phase jitter for noise slowed down) restarts from the seed.
//
// Threads: construction and destruction on any thread but the audio thread (they allocate); every
// other call on one thread at a time (the audio thread while the engine plays), never allocating.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "native_audio/engine/real_fft.h"
#include "native_audio/engine/stretch_kit.h"

namespace native_audio {

// Frame geometry at a sample rate, in frames.
struct SpectralGeometry {
  std::size_t block = 0;      // analysis window: floor(0.12 * rate)
  std::size_t interval = 0;   // synthesis hop: floor(0.03 * rate)
  std::size_t lookahead = 0;  // input held back so an onset's frames can run one interval ahead

  static SpectralGeometry at(std::uint32_t rate);
  std::size_t input_latency() const { return block / 2 + lookahead; }
  std::size_t output_latency() const { return 2 * interval; }
};

class SpectralStretchKit final : public StretchKit {
 public:
  static constexpr double kMaxRate = 16.0;  // largest input/output ratio the buffers hold
  static constexpr std::size_t kMaxProcess = 4096;

  SpectralStretchKit(std::size_t channels, std::uint32_t rate, std::uint32_t seed);

  std::size_t channels() const override { return ch_; }
  std::uint32_t rate() const override { return rate_; }
  std::size_t input_latency() const override { return geo_.input_latency(); }
  std::size_t output_latency() const override { return geo_.output_latency(); }
  std::size_t seek_frames(double playback_rate) const override;
  std::size_t max_process_frames() const override { return kMaxProcess; }

  void reset() override;
  void reseed(std::uint32_t seed) override;
  void set_transpose(double semitones, double tonality_limit) override;
  void set_formant(double semitones, bool compensate_pitch) override;
  void set_formant_base(double hz) override;
  void seek(const float* const* input, std::size_t frames, double playback_rate) override;
  void process(const float* const* input, std::size_t in_frames, float* const* output,
               std::size_t out_frames) override;

  const SpectralGeometry& geometry() const { return geo_; }
  // Work steps one frame takes, and steps done since construction (how the work is spread).
  std::size_t steps_per_frame() const { return steps_total_; }
  std::uint64_t steps_done() const { return steps_done_; }
  // Onsets found in the input since the last reset or seek.
  std::uint64_t transients_seen() const { return transients_seen_; }

 private:
  struct Peak {
    std::size_t bin = 0, lo = 0, hi = 0;  // on the analysis grid (twice as fine as the output grid)
    double shift = 0;                     // output bins the region moves by
    Complexf rot{1.0f, 0.0f};             // phase rotation applied to the region
    bool reset = false;                   // broadband energy in an onset's frame: phases from the analysis
  };
  struct Frame {
    std::int64_t pos = 0;      // analysis centre, absolute input frame
    std::int64_t nominal = 0;  // where the latency alone would put it
    std::int64_t hop = 0;      // input frames since the previous frame
    bool has_prev = false;
    bool transient = false;    // an onset lies within the analysis window
  };

  void clear_state();
  void append_input(const float* const* input, std::size_t frames);
  void detect(std::size_t frames);
  float input_at(std::size_t c, std::int64_t pos) const;
  bool onset_within(std::int64_t pos, std::int64_t reach) const;
  Frame plan_frame(std::int64_t newest) const;
  void start_frame(const Frame& f);
  void run_step();
  void run_steps_until(std::size_t target);
  void analyse_channel(std::size_t c);
  void find_peaks();
  void turn_peaks();
  void build_spectrum(std::size_t c);
  void add_moved(const Complexf* x, Complexf* y, std::int64_t from, std::int64_t to, double shift, Complexf rot,
                 bool reset, bool formants) const;
  void synthesise_channel(std::size_t c);
  void crossfade(std::int64_t first_out);
  bool map_bends() const;
  double map_frequency(double w) const;
  double unmap_frequency(double w) const;
  double map_slope(double w) const;
  Complexf interp(const Complexf* x, double pos) const;
  double formant_gain(double src_pos, double out_pos) const;
  double random_unit();

  std::size_t ch_;
  std::uint32_t rate_;
  SpectralGeometry geo_;
  std::size_t n_, half_, hop_, fft_n_, bins_, out_bins_, lag_max_;
  RealFft analysis_fft_, synthesis_fft_;
  std::vector<float> window_;         // analysis window at offsets -half .. n - half - 1
  std::vector<float> content_scale_;  // 1 / (n * window) at offsets -hop .. hop - 1
  std::vector<float> fade_;           // falling crossfade gain over one interval

  // Input history.
  std::size_t in_mask_;
  std::vector<std::vector<float>> in_ring_;
  std::int64_t in_total_ = 0;  // frames given since the last seek or reset (absolute positions)
  std::int64_t in_first_ = 0;  // the first of them still meant: earlier positions read as silence
  // Onset detector.
  std::vector<float> det_last_;
  std::size_t det_block_, det_fill_ = 0;
  double det_acc_ = 0, det_bg_ = 0, det_peak_ = 0, det_decay_;
  std::int64_t det_peak_pos_ = 0;
  static constexpr std::size_t kOnsets = 32;
  std::array<std::int64_t, kOnsets> onsets_{};
  std::size_t onset_count_ = 0, onset_next_ = 0;
  std::uint64_t transients_seen_ = 0;

  // Analysis of the current and the previous frame.
  AlignedArray<float> frame_buf_;
  std::vector<AlignedArray<Complexf>> spec_, spec_prev_;
  std::vector<float> power_, power_prev_, power_clean_, envelope_;
  bool prev_clean_ = false;
  std::vector<double> prefix_;
  std::vector<Complexf> rot_, rot_prev_;
  std::vector<std::uint8_t> reset_, reset_prev_;
  std::vector<Peak> peaks_;
  std::size_t peak_count_ = 0;

  // Synthesis.
  std::vector<AlignedArray<Complexf>> out_spec_;  // per channel
  AlignedArray<float> out_time_;
  std::vector<std::vector<float>> head_, tail_, pending_;
  std::vector<double> input_power_;  // per channel, the input between this frame's centre and the last
  std::vector<double> fade_target_, fade_actual_;
  std::size_t out_mask_;
  std::vector<std::vector<float>> out_ring_;
  std::int64_t out_pos_ = 0;         // next output frame handed out
  std::int64_t interval_start_ = 0;  // output frame where the current frame's work began

  Frame frame_, prev_;
  bool have_prev_ = false;
  std::size_t step_ = 0, steps_total_;
  std::uint64_t steps_done_ = 0;

  double transpose_ = 1.0, tonality_ = 0.5, formant_ratio_ = 1.0, formant_base_ = 0.0;
  bool formant_compensate_ = false;
  std::uint64_t rng_ = 0;
};

}  // namespace native_audio
