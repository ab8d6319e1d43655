// Rubber Band behind the kit interface: the reference our own kit is measured against in the
// benchmarks and the quality tests (the product does not use it). The stretcher releases output in
// hops, so a per-channel output FIFO absorbs the bursts and gives a fixed latency.
#include "support/stretch_reference/rubberband_kit.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace native_audio {
namespace {

using RubberBand::RubberBandStretcher;

constexpr std::size_t kMaxProcess = 4096;
constexpr double kMaxRate = 16.0;
// Ratio and pitch bounds the kit accepts; the stretcher's buffers are sized for them up front.
constexpr double kMinRatio = 1.0 / kMaxRate;
constexpr double kMaxRatio = 8.0;
constexpr double kMaxSemitones = 36.0;
constexpr double kMinPitch = 0.125;  // 2^(-36/12)
constexpr double kMaxPitch = 8.0;

// The stretcher reports buffer sizing at construction on stderr; nothing of it is actionable here.
class QuietLogger final : public RubberBandStretcher::Logger {
 public:
  void log(const char*) override {}
  void log(const char*, double) override {}
  void log(const char*, double, double) override {}
};

class RubberBandKit final : public StretchKit {
 public:
  RubberBandKit(std::size_t channels, std::uint32_t rate)
      : channels_(channels),
        rate_(rate),
        rb_(rate, channels, std::make_shared<QuietLogger>(),
            RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionThreadingNever |
                RubberBandStretcher::OptionPitchHighConsistency | RubberBandStretcher::OptionEngineFaster |
                RubberBandStretcher::OptionWindowStandard | RubberBandStretcher::OptionTransientsSmooth,
            1.0, 1.0) {
    rb_.setMaxProcessSize(kMaxProcess);
    pad_ = rb_.getPreferredStartPad();
    // The stretcher's windows scale with the rate. It needs about two thousand input frames ahead
    // of the position it outputs plus a reserve of about three thousand output frames (at 48 kHz,
    // measured over -12..+12 semitones and speeds 0.5..3) to release hops without running dry.
    const double scale = std::max(1.0, static_cast<double>(rate) / 48000.0);
    out_lat_ = static_cast<std::size_t>(std::ceil(3072.0 * scale));
    in_lat_ = static_cast<std::size_t>(std::ceil(2048.0 * scale));
    fifo_cap_ = 4 * (out_lat_ + kMaxProcess) + 8192;
    fifo_.assign(channels, std::vector<float>(fifo_cap_, 0.0f));
    tmp_.assign(channels, std::vector<float>(kMaxProcess * 2, 0.0f));
    zeros_.assign(kMaxProcess, 0.0f);
    in_ptrs_.resize(channels);
    out_ptrs_.resize(channels);
    warm_up();
    reset();
  }

  std::size_t channels() const override { return channels_; }
  std::uint32_t rate() const override { return rate_; }
  std::size_t input_latency() const override { return in_lat_; }
  std::size_t output_latency() const override { return out_lat_; }
  std::size_t seek_frames(double r) const override {
    r = std::clamp(r, 0.0, kMaxRate);
    return pad_ + in_lat_ + static_cast<std::size_t>(std::ceil(static_cast<double>(out_lat_) * r)) + 1;
  }
  std::size_t max_process_frames() const override { return kMaxProcess; }

  // The stretcher keeps its time ratio and pitch across its own reset, so the cached values stay
  // true (clearing them here once made a later ratio of 1.0 look unchanged and go unsent).
  void reset() override {
    rb_.reset();
    fifo_read_ = fifo_write_ = 0;
    fifo_level_ = 0;
    to_discard_ = 0;
  }
  void reseed(std::uint32_t) override {
    // This back end has no random state: equal input gives equal output after reset.
  }
  void set_transpose(double semitones, double) override {
    const double scale = std::exp2(std::clamp(semitones, -kMaxSemitones, kMaxSemitones) / 12.0);
    if (scale != pitch_) {
      pitch_ = scale;
      rb_.setPitchScale(scale);
    }
  }
  void set_formant(double, bool) override {}
  void set_formant_base(double) override {}

  void seek(const float* const* input, std::size_t frames, double r) override {
    reset();
    r = std::clamp(r, 1e-6, kMaxRate);
    set_ratio(1.0 / r);
    to_discard_ = rb_.getStartDelay();
    const std::size_t ahead = in_lat_ + static_cast<std::size_t>(std::llround(static_cast<double>(out_lat_) * r));
    // Feed `pad_` frames before the first output position, then the look-ahead after it.
    const std::int64_t first_out = static_cast<std::int64_t>(frames) - static_cast<std::int64_t>(ahead);
    const std::int64_t begin = first_out - static_cast<std::int64_t>(pad_);
    if (begin < 0) feed_silence(static_cast<std::size_t>(-begin));
    const std::size_t from = begin < 0 ? 0 : static_cast<std::size_t>(begin);
    for (std::size_t at = from; at < frames;) {
      const std::size_t n = std::min(kMaxProcess, frames - at);
      for (std::size_t c = 0; c < channels_; ++c) in_ptrs_[c] = input[c] + at;
      rb_.process(in_ptrs_.data(), n, false);
      at += n;
      drain();
    }
  }

  void process(const float* const* input, std::size_t in_frames, float* const* output, std::size_t out_frames) override {
    in_frames = std::min(in_frames, kMaxProcess);
    if (in_frames > 0) {
      set_ratio(static_cast<double>(out_frames) / static_cast<double>(in_frames));
      for (std::size_t c = 0; c < channels_; ++c) in_ptrs_[c] = input[c];
      rb_.process(in_ptrs_.data(), in_frames, false);
      drain();
    }
    const std::size_t have = std::min(out_frames, fifo_level_);
    for (std::size_t c = 0; c < channels_; ++c) {
      for (std::size_t i = 0; i < have; ++i) output[c][i] = fifo_[c][(fifo_read_ + i) % fifo_cap_];
      std::fill(output[c] + have, output[c] + out_frames, 0.0f);
    }
    fifo_read_ = (fifo_read_ + have) % fifo_cap_;
    fifo_level_ -= have;
  }


 private:
  void set_ratio(double ratio) {
    ratio = std::clamp(ratio, kMinRatio, kMaxRatio);
    if (ratio != ratio_) {
      ratio_ = ratio;
      rb_.setTimeRatio(ratio);
    }
  }
  // The stretcher grows its buffers the first time a ratio or pitch needs them. Visit the extremes
  // we allow once here, so later ratio and pitch changes on the audio thread never allocate.
  void warm_up() {
    for (std::size_t c = 0; c < channels_; ++c) {
      in_ptrs_[c] = zeros_.data();
      out_ptrs_[c] = tmp_[c].data();
    }
    for (double ratio : {kMinRatio, 1.0, kMaxRatio}) {
      for (double pitch : {kMinPitch, 1.0, kMaxPitch}) {
        rb_.setTimeRatio(ratio);
        rb_.setPitchScale(pitch);
      }
    }
    rb_.setTimeRatio(1.0);
    rb_.setPitchScale(1.0);
    ratio_ = pitch_ = 1.0;
  }

  void feed_silence(std::size_t n) {
    for (std::size_t c = 0; c < channels_; ++c) in_ptrs_[c] = zeros_.data();
    while (n > 0) {
      const std::size_t k = std::min(n, kMaxProcess);
      rb_.process(in_ptrs_.data(), k, false);
      n -= k;
      drain();
    }
  }
  // Moves everything the stretcher has released into the FIFO, dropping the start delay first.
  void drain() {
    for (;;) {
      const int avail = rb_.available();
      if (avail <= 0) return;
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(avail), tmp_[0].size());
      for (std::size_t c = 0; c < channels_; ++c) out_ptrs_[c] = tmp_[c].data();
      const std::size_t got = rb_.retrieve(out_ptrs_.data(), n);
      std::size_t skip = std::min(got, to_discard_);
      to_discard_ -= skip;
      for (std::size_t i = skip; i < got; ++i) {
        if (fifo_level_ == fifo_cap_) break;  // cannot happen when fed by the timing contract
        const std::size_t w = fifo_write_;
        for (std::size_t c = 0; c < channels_; ++c) fifo_[c][w] = tmp_[c][i];
        fifo_write_ = (w + 1) % fifo_cap_;
        ++fifo_level_;
      }
      if (got == 0) return;
    }
  }

  std::size_t channels_;
  std::uint32_t rate_;
  RubberBandStretcher rb_;
  std::size_t pad_ = 0, in_lat_ = 0, out_lat_ = 0;
  std::size_t fifo_cap_ = 0, fifo_read_ = 0, fifo_write_ = 0, fifo_level_ = 0, to_discard_ = 0;
  std::vector<std::vector<float>> fifo_, tmp_;
  std::vector<float> zeros_;
  std::vector<const float*> in_ptrs_;
  std::vector<float*> out_ptrs_;
  double ratio_ = 1.0, pitch_ = 1.0;
};

}  // namespace

std::unique_ptr<StretchKit> make_reference_stretch_kit(std::size_t channels, std::uint32_t rate, std::uint32_t seed) {
  auto kit = std::make_unique<RubberBandKit>(std::max<std::size_t>(channels, 1), std::max<std::uint32_t>(rate, 1));
  kit->reseed(seed);
  return kit;
}

}  // namespace native_audio

