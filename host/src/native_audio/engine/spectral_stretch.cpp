#include "native_audio/engine/spectral_stretch.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace native_audio {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
// An onset: one detector block's high-passed energy this many times the recent level.
constexpr double kOnsetRatio = 8.0;
// A bin whose power rose this much since the previous frame carries new (onset) energy.
constexpr float kPowerJump = 4.0f;
// A peak this many times its region's mean power is a tone's (a broadband onset's is not).
constexpr double kTonalPeak = 6.0;
// Peaks below this fraction of the frame's strongest are not tracked as peaks.
constexpr float kPeakFloor = 1e-9f;

std::size_t next_pow2(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

double princarg(double a) { return a - kTwoPi * std::round(a / kTwoPi); }

Complexf unit_or_one(Complexf z) {
  const float m = std::abs(z);
  return m > 1e-30f ? z / m : Complexf{1.0f, 0.0f};
}

}  // namespace

SpectralGeometry SpectralGeometry::at(std::uint32_t rate) {
  SpectralGeometry g;
  g.block = std::max<std::size_t>(static_cast<std::size_t>(std::floor(0.12 * rate)), 16) & ~std::size_t{1};
  g.interval = std::max<std::size_t>(static_cast<std::size_t>(std::floor(0.03 * rate)), 4);
  g.interval = std::min(g.interval, g.block / 4);
  g.lookahead = g.interval / 2;
  return g;
}

SpectralStretchKit::SpectralStretchKit(std::size_t channels, std::uint32_t rate, std::uint32_t seed)
    : ch_(std::max<std::size_t>(channels, 1)),
      rate_(std::max<std::uint32_t>(rate, 1)),
      geo_(SpectralGeometry::at(rate_)),
      n_(geo_.block),
      half_(geo_.block / 2),
      hop_(geo_.interval),
      fft_n_(2 * geo_.block),
      bins_(geo_.block + 1),
      out_bins_(geo_.block / 2 + 1),
      lag_max_(2 * geo_.interval),
      analysis_fft_(2 * geo_.block),
      synthesis_fft_(geo_.block),
      frame_buf_(2 * geo_.block),
      out_time_(geo_.block) {
  window_.resize(n_);
  for (std::size_t i = 0; i < n_; ++i) {
    const double m = static_cast<double>(i) - static_cast<double>(half_);
    window_[i] = static_cast<float>(0.5 + 0.5 * std::cos(kTwoPi * m / static_cast<double>(n_)));
  }
  content_scale_.resize(2 * hop_);
  for (std::size_t i = 0; i < 2 * hop_; ++i) {
    const double w = window_[i + half_ - hop_];
    content_scale_[i] = static_cast<float>(1.0 / (static_cast<double>(n_) * w));
  }
  fade_.resize(hop_);
  for (std::size_t j = 0; j < hop_; ++j) {
    const double c = std::cos(kPi * static_cast<double>(j) / (2.0 * static_cast<double>(hop_)));
    fade_[j] = static_cast<float>(c * c);
  }

  // Input history: a frame's window, the look-ahead, an onset's lag and one interval of input at
  // the fastest speed, plus a seek's whole pre-roll.
  const std::size_t need = n_ + geo_.lookahead + lag_max_ + static_cast<std::size_t>(kMaxRate * hop_) + kMaxProcess;
  const std::size_t cap = next_pow2(std::max(need, seek_frames(kMaxRate)));
  in_mask_ = cap - 1;
  in_ring_.assign(ch_, std::vector<float>(cap, 0.0f));
  det_last_.assign(ch_, 0.0f);
  det_block_ = std::max<std::size_t>(rate_ / 750, 8);
  det_decay_ = std::exp(-static_cast<double>(det_block_) / (0.05 * rate_));

  spec_.reserve(ch_);
  spec_prev_.reserve(ch_);
  for (std::size_t c = 0; c < ch_; ++c) {
    spec_.emplace_back(bins_);
    spec_prev_.emplace_back(bins_);
  }
  power_.assign(bins_, 0.0f);
  power_prev_.assign(bins_, 0.0f);
  power_clean_.assign(bins_, 0.0f);
  envelope_.assign(bins_, 0.0f);
  prefix_.assign(bins_ + 1, 0.0);
  rot_.assign(bins_, Complexf{1.0f, 0.0f});
  rot_prev_.assign(bins_, Complexf{1.0f, 0.0f});
  reset_.assign(bins_, 0);
  reset_prev_.assign(bins_, 0);
  peaks_.resize(bins_ / 2 + 2);

  input_power_.assign(ch_, 0.0);
  fade_target_.assign(ch_, 0.0);
  fade_actual_.assign(ch_, 0.0);
  out_spec_.reserve(ch_);
  for (std::size_t c = 0; c < ch_; ++c) out_spec_.emplace_back(out_bins_);
  head_.assign(ch_, std::vector<float>(hop_, 0.0f));
  tail_.assign(ch_, std::vector<float>(hop_, 0.0f));
  pending_.assign(ch_, std::vector<float>(hop_, 0.0f));
  const std::size_t out_cap = next_pow2(4 * hop_);
  out_mask_ = out_cap - 1;
  out_ring_.assign(ch_, std::vector<float>(out_cap, 0.0f));

  steps_total_ = 3 * ch_ + 3;
  reseed(seed);
  reset();
}

std::size_t SpectralStretchKit::seek_frames(double r) const {
  r = std::clamp(r, 0.0, kMaxRate);
  return geo_.input_latency() + static_cast<std::size_t>(std::ceil(static_cast<double>(geo_.output_latency()) * r)) +
         half_ + 1;
}

void SpectralStretchKit::reseed(std::uint32_t seed) {
  // splitmix64 of the seed: any seed, including 0, gives a usable state.
  std::uint64_t z = static_cast<std::uint64_t>(seed) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  rng_ = (z ^ (z >> 31)) | 1;
}

double SpectralStretchKit::random_unit() {
  rng_ ^= rng_ >> 12;
  rng_ ^= rng_ << 25;
  rng_ ^= rng_ >> 27;
  const std::uint64_t v = rng_ * 0x2545F4914F6CDD1Dull;
  return static_cast<double>(v >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

void SpectralStretchKit::set_transpose(double semitones, double tonality_limit) {
  if (!std::isfinite(semitones)) semitones = 0.0;
  transpose_ = std::exp2(std::clamp(semitones, -48.0, 48.0) / 12.0);
  tonality_ = std::isfinite(tonality_limit) ? tonality_limit : 0.5;
}

void SpectralStretchKit::set_formant(double semitones, bool compensate_pitch) {
  if (!std::isfinite(semitones)) semitones = 0.0;
  formant_ratio_ = std::exp2(std::clamp(semitones, -48.0, 48.0) / 12.0);
  formant_compensate_ = compensate_pitch;
}

void SpectralStretchKit::set_formant_base(double hz) { formant_base_ = std::isfinite(hz) && hz > 0 ? hz : 0.0; }

// Forgets the stream. Cheap enough for the audio thread: the input history is not wiped (reads
// before the first frame given since are silence) and what a first frame never reads of its
// predecessor (spectra, rotations) is left as it is.
void SpectralStretchKit::clear_state() {
  for (auto& r : out_ring_) std::fill(r.begin(), r.end(), 0.0f);
  for (auto& v : pending_) std::fill(v.begin(), v.end(), 0.0f);
  std::fill(power_clean_.begin(), power_clean_.end(), 0.0f);
  prev_clean_ = false;
  std::fill(reset_.begin(), reset_.end(), 0);
  std::fill(reset_prev_.begin(), reset_prev_.end(), 0);
  std::fill(det_last_.begin(), det_last_.end(), 0.0f);
  std::fill(input_power_.begin(), input_power_.end(), 0.0);

  det_fill_ = 0;
  det_acc_ = det_bg_ = det_peak_ = 0.0;
  onset_count_ = onset_next_ = 0;
  transients_seen_ = 0;
  peak_count_ = 0;
  have_prev_ = false;
  out_pos_ = interval_start_ = 0;
  step_ = 0;
}

void SpectralStretchKit::reset() {
  clear_state();
  // As after a seek over silence: the first frame is planned now and fades in from nothing.
  in_total_ = in_first_ = static_cast<std::int64_t>(seek_frames(1.0));
  start_frame(plan_frame(in_total_));
}

// ---------------------------------------------------------------------------------------------
// Input and onsets.

float SpectralStretchKit::input_at(std::size_t c, std::int64_t pos) const {
  if (pos < in_first_ || pos >= in_total_ || pos < in_total_ - static_cast<std::int64_t>(in_mask_)) return 0.0f;
  return in_ring_[c][static_cast<std::size_t>(pos) & in_mask_];
}

void SpectralStretchKit::append_input(const float* const* input, std::size_t frames) {
  const auto first = static_cast<std::size_t>(in_total_);
  for (std::size_t c = 0; c < ch_; ++c) {
    float* ring = in_ring_[c].data();
    const float* src = input[c];
    for (std::size_t i = 0; i < frames; ++i) ring[(first + i) & in_mask_] = src[i];
  }
  detect(frames);
}

// High-passed energy per short block against a decaying peak of the blocks before: a click or a
// drum hit stands far above it, a steady tone or noise never does.
void SpectralStretchKit::detect(std::size_t frames) {
  const auto first = static_cast<std::size_t>(in_total_);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::size_t at = (first + i) & in_mask_;
    double e = 0.0;
    for (std::size_t c = 0; c < ch_; ++c) {
      const float x = in_ring_[c][at];
      const double d = static_cast<double>(x) - det_last_[c];
      det_last_[c] = x;
      e += d * d;
    }
    det_acc_ += e;
    if (e > det_peak_) {
      det_peak_ = e;
      det_peak_pos_ = static_cast<std::int64_t>(first + i);
    }
    if (++det_fill_ < det_block_) continue;
    const double floor = 1e-7 * static_cast<double>(det_block_);
    if (det_acc_ > kOnsetRatio * det_bg_ && det_acc_ > floor) {
      onsets_[onset_next_] = det_peak_pos_;
      onset_next_ = (onset_next_ + 1) % kOnsets;
      onset_count_ = std::min(onset_count_ + 1, kOnsets);
      ++transients_seen_;
      det_bg_ = det_acc_;
    } else {
      det_bg_ = std::max(det_bg_ * det_decay_, det_acc_);
      if (det_bg_ < 1e-30) det_bg_ = 0.0;
    }
    det_acc_ = det_peak_ = 0.0;
    det_fill_ = 0;
  }
  in_total_ += static_cast<std::int64_t>(frames);
}

bool SpectralStretchKit::onset_within(std::int64_t pos, std::int64_t reach) const {
  for (std::size_t i = 0; i < onset_count_; ++i)
    if (std::llabs(onsets_[i] - pos) < reach) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Frame planning and the work schedule.

SpectralStretchKit::Frame SpectralStretchKit::plan_frame(std::int64_t newest) const {
  Frame f;
  f.nominal = newest - static_cast<std::int64_t>(geo_.input_latency());
  f.pos = f.nominal;
  if (have_prev_) {
    // Give back half of an earlier onset's lag (or lead) each frame.
    const std::int64_t lag = (prev_.nominal - prev_.pos) / 2;
    f.pos = f.nominal - lag;
    // An onset in the previous frame's second half is carried by this frame too, at the same
    // place: the frames then advance by exactly one interval of input, and their crossfade adds
    // up to the onset at full level.
    const auto h = static_cast<std::int64_t>(hop_);
    bool placed = false;
    for (std::size_t i = 0; i < onset_count_ && !placed; ++i) {
      const std::int64_t d = onsets_[i] - prev_.pos;
      if (d > 0 && d < h) {
        f.pos = prev_.pos + h;
        placed = true;
      }
    }
    // A new onset within this frame's reach: this frame takes it first, in its second half
    // (before its centre it would carry it alone, faded), where it sounds on time if it can: no
    // further from the centre than the next hop will move (else a third frame would hold it
    // again, elsewhere) and no further ahead than lets the next frame follow one interval on.
    // When its place on time lies beyond that, the frame stays clear and the next one takes it.
    const auto ahead = static_cast<std::int64_t>(geo_.lookahead);
    const std::int64_t nominal_hop = f.nominal - prev_.nominal;
    const std::int64_t reach = std::clamp<std::int64_t>(nominal_hop, 1, h - 1);
    for (std::size_t i = 0; i < onset_count_ && !placed; ++i) {
      const std::int64_t c = onsets_[i];
      if (c - prev_.pos < h || c <= f.pos - h || c >= f.pos + h) continue;
      const std::int64_t lo = c - reach;
      const std::int64_t hi = std::min(f.nominal + ahead - std::max<std::int64_t>(h - nominal_hop, 0), c - 1);
      // Where the onset would sound on time: its distance from the nominal centre, at the speed.
      const std::int64_t on_time =
          nominal_hop > 0 ? c - std::llround(static_cast<double>(c - f.nominal) * static_cast<double>(h) /
                                             static_cast<double>(nominal_hop))
                          : c - 1;
      f.pos = lo <= hi && on_time >= lo ? std::min(on_time, hi) : std::min(f.pos, c - h);
      placed = true;
    }
    f.pos = std::clamp(f.pos, f.nominal - static_cast<std::int64_t>(lag_max_),
                       f.nominal + static_cast<std::int64_t>(geo_.lookahead));
    f.pos = std::max(f.pos, prev_.pos);
    f.hop = f.pos - prev_.pos;
    f.has_prev = true;
  }
  f.transient = onset_within(f.pos, static_cast<std::int64_t>(half_));
  return f;
}

void SpectralStretchKit::start_frame(const Frame& f) {
  frame_ = f;
  step_ = 0;
  std::swap(spec_, spec_prev_);
  std::swap(power_, power_prev_);
  std::swap(rot_, rot_prev_);
  std::swap(reset_, reset_prev_);
}

// One frame's work in steps of roughly even cost: the analysis of each channel, the peaks, their
// phases, each channel's output spectrum, each channel's inverse transform, the crossfade.
void SpectralStretchKit::run_step() {
  const std::size_t c = ch_;
  if (step_ < c) {
    analyse_channel(step_);
  } else if (step_ == c) {
    find_peaks();
  } else if (step_ == c + 1) {
    turn_peaks();
  } else if (step_ < 2 * c + 2) {
    build_spectrum(step_ - c - 2);
  } else if (step_ < 3 * c + 2) {
    synthesise_channel(step_ - 2 * c - 2);
  } else {
    crossfade(interval_start_ + static_cast<std::int64_t>(hop_));
    prev_ = frame_;
    prev_clean_ = !frame_.transient;
    have_prev_ = true;
  }
  ++step_;
  ++steps_done_;
}

void SpectralStretchKit::run_steps_until(std::size_t target) {
  target = std::min(target, steps_total_);
  while (step_ < target) run_step();
}

// ---------------------------------------------------------------------------------------------
// Seek and process.

void SpectralStretchKit::seek(const float* const* input, std::size_t frames, double playback_rate) {
  clear_state();
  const double r = std::clamp(std::isfinite(playback_rate) ? playback_rate : 1.0, 0.0, kMaxRate);
  // Only the newest part of a long history can matter; keep absolute positions as given.
  const std::size_t keep = std::min(frames, in_mask_ + 1 - kMaxProcess);
  in_total_ = in_first_ = static_cast<std::int64_t>(frames - keep);
  {
    const auto first = static_cast<std::size_t>(in_total_);
    for (std::size_t c = 0; c < ch_; ++c)
      for (std::size_t i = 0; i < keep; ++i) in_ring_[c][(first + i) & in_mask_] = input[c][frames - keep + i];
    detect(keep);
  }
  const auto total = static_cast<std::int64_t>(frames);
  const auto h = static_cast<std::int64_t>(hop_);
  const std::int64_t step = std::llround(static_cast<double>(hop_) * r);
  // The frame centred on the first output frame, then the one after it: together they make the
  // first interval of output.
  Frame a;
  a.pos = a.nominal = total - static_cast<std::int64_t>(geo_.input_latency()) - 2 * step;
  a.transient = onset_within(a.pos, static_cast<std::int64_t>(half_));
  interval_start_ = -2 * h;
  start_frame(a);
  run_steps_until(steps_total_);
  Frame b;
  b.pos = b.nominal = a.pos + step;
  b.hop = step;
  b.has_prev = true;
  b.transient = onset_within(b.pos, static_cast<std::int64_t>(half_));
  interval_start_ = -h;
  start_frame(b);
  run_steps_until(steps_total_);
  // The next frame's work is spread over the first interval of output.
  interval_start_ = 0;
  out_pos_ = 0;
  start_frame(plan_frame(in_total_));
}

void SpectralStretchKit::process(const float* const* input, std::size_t in_frames, float* const* output,
                                 std::size_t out_frames) {
  in_frames = std::min(in_frames, kMaxProcess);
  const std::int64_t in_before = in_total_;
  if (in_frames > 0) append_input(input, in_frames);
  const auto h = static_cast<std::int64_t>(hop_);
  std::size_t o = 0;
  while (o < out_frames) {
    if (out_pos_ == interval_start_ + h) {
      run_steps_until(steps_total_);
      interval_start_ += h;
      // Input is taken to arrive evenly over the call's output.
      const double share = static_cast<double>(o) / static_cast<double>(out_frames);
      start_frame(plan_frame(in_before + std::llround(share * static_cast<double>(in_frames))));
    }
    const std::size_t chunk =
        std::min<std::size_t>(out_frames - o, static_cast<std::size_t>(interval_start_ + h - out_pos_));
    const double progress = static_cast<double>(out_pos_ + static_cast<std::int64_t>(chunk) - interval_start_) /
                            static_cast<double>(hop_);
    run_steps_until(static_cast<std::size_t>(std::ceil(progress * static_cast<double>(steps_total_) - 1e-9)));
    for (std::size_t c = 0; c < ch_; ++c) {
      const float* ring = out_ring_[c].data();
      float* dst = output[c] + o;
      for (std::size_t i = 0; i < chunk; ++i) dst[i] = ring[(static_cast<std::size_t>(out_pos_) + i) & out_mask_];
    }
    out_pos_ += static_cast<std::int64_t>(chunk);
    o += chunk;
  }
}

// ---------------------------------------------------------------------------------------------
// Analysis.

void SpectralStretchKit::analyse_channel(std::size_t c) {
  // Zero-phase frame: the window's centre at index 0, its first half wrapped to the end.
  float* buf = frame_buf_.data();
  const std::int64_t start = frame_.pos - static_cast<std::int64_t>(half_);
  for (std::size_t i = 0; i < n_; ++i) {
    const std::size_t at = i >= half_ ? i - half_ : fft_n_ - half_ + i;
    buf[at] = window_[i] * input_at(c, start + static_cast<std::int64_t>(i));
  }
  analysis_fft_.forward(buf, spec_[c].data());
  // The power of the input between the previous frame's centre and this one's: what the output
  // interval joining the two frames stands for.
  const std::int64_t from = frame_.has_prev ? prev_.pos : frame_.pos;
  const std::int64_t reach = std::max<std::int64_t>((frame_.pos - from) / 2, static_cast<std::int64_t>(hop_ / 4));
  const std::int64_t mid = (from + frame_.pos) / 2;
  double sum = 0.0;
  for (std::int64_t f = mid - reach; f < mid + reach; ++f) {
    const float x = input_at(c, f);
    sum += static_cast<double>(x) * x;
  }
  input_power_[c] = sum / static_cast<double>(2 * reach);
}

// The pitch map: the transposition up to the tonality limit; above it, when the limit is below
// Nyquist in both spectra, a straight line from the transposed limit to Nyquist.
bool SpectralStretchKit::map_bends() const {
  const double limit = kTwoPi * tonality_;
  return transpose_ != 1.0 && limit > 0.0 && limit < kPi && transpose_ * limit < kPi;
}

double SpectralStretchKit::map_frequency(double w) const {
  const double r = transpose_, limit = kTwoPi * tonality_;
  if (!map_bends() || w <= limit) return r * w;
  return r * limit + (w - limit) * (kPi - r * limit) / (kPi - limit);
}

double SpectralStretchKit::unmap_frequency(double w) const {
  const double r = transpose_, limit = kTwoPi * tonality_;
  if (!map_bends() || w <= r * limit) return w / r;
  return limit + (w - r * limit) * (kPi - limit) / (kPi - r * limit);
}

double SpectralStretchKit::map_slope(double w) const {
  const double r = transpose_, limit = kTwoPi * tonality_;
  if (!map_bends() || w <= limit) return r;
  return (kPi - r * limit) / (kPi - limit);
}

void SpectralStretchKit::find_peaks() {
  const std::size_t last = bins_ - 1;
  // The last analysis whose window held no onset: what the spectrum was before one arrived.
  if (prev_clean_) std::copy(power_prev_.begin(), power_prev_.end(), power_clean_.begin());
  float strongest = 0.0f;
  for (std::size_t i = 0; i < bins_; ++i) {
    float p = 0.0f;
    for (std::size_t c = 0; c < ch_; ++c) p += std::norm(spec_[c][i]);
    power_[i] = p;
    strongest = std::max(strongest, p);
  }

  // Peaks: the strongest bin within two output bins either side.
  constexpr std::size_t kReach = 4;
  peak_count_ = 0;
  const float floor = std::max(strongest * kPeakFloor, 1e-30f);
  for (std::size_t i = 1; i < last; ++i) {
    const float p = power_[i];
    if (p <= floor) continue;
    bool is_peak = true;
    for (std::size_t k = 1; k <= kReach && is_peak; ++k) {
      if (i >= k && power_[i - k] >= p) is_peak = false;
      if (i + k <= last && power_[i + k] > p) is_peak = false;
    }
    if (is_peak) peaks_[peak_count_++].bin = i;
  }
  if (peak_count_ == 0) {
    peaks_[0].bin = static_cast<std::size_t>(std::max_element(power_.begin(), power_.end()) - power_.begin());
    peak_count_ = 1;
  }
  // Regions meet at the weakest bin between two peaks.
  peaks_[0].lo = 0;
  for (std::size_t p = 0; p + 1 < peak_count_; ++p) {
    std::size_t lowest = peaks_[p].bin + 1;
    for (std::size_t i = lowest; i < peaks_[p + 1].bin; ++i)
      if (power_[i] < power_[lowest]) lowest = i;
    peaks_[p].hi = lowest;
    peaks_[p + 1].lo = lowest;
  }
  peaks_[peak_count_ - 1].hi = bins_;

  if (formant_ratio_ != 1.0 || formant_compensate_) {
    // Spectral envelope: the strongest power within half a harmonic spacing either side (so a
    // harmonic stands for the gaps around it), then smoothed over the same span.
    const double base = formant_base_ > 0.0 ? formant_base_ : 200.0;
    const auto width = static_cast<std::size_t>(
        std::clamp(0.5 * base * static_cast<double>(fft_n_) / rate_, 1.0, static_cast<double>(bins_) / 8.0));
    for (std::size_t i = 0; i < bins_; ++i) {
      const std::size_t lo = i > width ? i - width : 0, hi = std::min(bins_, i + width + 1);
      envelope_[i] = *std::max_element(power_.begin() + static_cast<std::ptrdiff_t>(lo),
                                       power_.begin() + static_cast<std::ptrdiff_t>(hi));
    }
    prefix_[0] = 0.0;
    for (std::size_t i = 0; i < bins_; ++i) prefix_[i + 1] = prefix_[i] + envelope_[i];
    for (std::size_t i = 0; i < bins_; ++i) {
      const std::size_t lo = i > width ? i - width : 0, hi = std::min(bins_, i + width + 1);
      envelope_[i] = static_cast<float>((prefix_[hi] - prefix_[lo]) / static_cast<double>(hi - lo)) + 1e-30f;
    }
  }

}

void SpectralStretchKit::turn_peaks() {
  const std::size_t last = bins_ - 1;
  const double hop_in = static_cast<double>(frame_.hop);
  const double hop_out = static_cast<double>(hop_);
  const double bin_w = kPi / static_cast<double>(n_);  // radians per sample per analysis bin
  // Noise regions are given some random phase when the input moves slower than the output, so a
  // slowed-down noise does not turn into a comb of repeated grains.
  const double jitter = hop_in < hop_out ? 0.35 * kPi * (1.0 - hop_in / hop_out) : 0.0;
  for (std::size_t p = 0; p < peak_count_; ++p) {
    Peak& pk = peaks_[p];
    const std::size_t i = pk.bin;
    double delta = 0.0;
    if (i > 0 && i < last) {
      const float a = std::log(power_[i - 1] + 1e-30f), b = std::log(power_[i] + 1e-30f),
                  c = std::log(power_[i + 1] + 1e-30f);
      const float den = a - 2.0f * b + c;
      if (den < 0.0f) delta = std::clamp(0.5 * static_cast<double>(a - c) / den, -0.5, 0.5);
    }
    double w = (static_cast<double>(i) + delta) * bin_w;
    Complexf turn{1.0f, 0.0f};
    if (frame_.has_prev) {
      Complexf z{};
      for (std::size_t c = 0; c < ch_; ++c) z += spec_[c][i] * std::conj(spec_prev_[c][i]);
      turn = unit_or_one(z);
      if (hop_in > 0.0 && std::abs(z) > 1e-30f) w += princarg(std::arg(z) - w * hop_in) / hop_in;
    }
    const double w_out = map_frequency(w);
    pk.shift = (w_out - w) / (2.0 * bin_w);
    const bool steady = power_[i] <= kPowerJump * power_prev_[i] && power_prev_[i] <= kPowerJump * power_[i];
    // Regions keep their phases through an onset only when their peak was already there, as loud,
    // before any onset reached the analysis window (a tone under a drum hit).
    const bool lasting = power_[i] <= kPowerJump * power_clean_[i];
    pk.reset = frame_.has_prev && frame_.transient && (!lasting || reset_prev_[i]);
    if (pk.reset) {
      // A tone (a peak standing well above its region) keeps its phase running: its shape in time
      // is already kept by the phases locked to it. Broadband energy restarts from the analysis.
      double sum = 0.0;
      for (std::size_t k = pk.lo; k < pk.hi; ++k) sum += power_[k];
      pk.reset = power_[i] <= kTonalPeak * sum / static_cast<double>(pk.hi - pk.lo);
    }
    if (!frame_.has_prev) {
      pk.rot = Complexf{1.0f, 0.0f};
    } else if (pk.reset) {
      // The rotation the reset region ends up with, as seen at its peak, for the next frame.
      const auto out_bin = static_cast<std::int64_t>(std::llround(static_cast<double>(i) / 2.0 + pk.shift));
      const auto ref = static_cast<std::size_t>(std::clamp<std::int64_t>(2 * out_bin, 0, static_cast<std::int64_t>(last)));
      Complexf z{};
      for (std::size_t c = 0; c < ch_; ++c) z += spec_[c][ref] * std::conj(spec_[c][i]);
      pk.rot = unit_or_one(z);
    } else {
      double adv = std::fmod(w_out * hop_out, kTwoPi);
      if (jitter > 0.0 && !steady) adv += jitter * random_unit();
      const auto a = static_cast<float>(adv);
      pk.rot = rot_prev_[i] * Complexf{std::cos(a), std::sin(a)} * std::conj(turn);
      pk.rot = unit_or_one(pk.rot);
    }
    for (std::size_t k = pk.lo; k < pk.hi; ++k) {
      rot_[k] = pk.rot;
      reset_[k] = pk.reset ? 1 : 0;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Synthesis.

Complexf SpectralStretchKit::interp(const Complexf* x, double pos) const {
  const auto last = static_cast<std::int64_t>(bins_ - 1);
  auto at = [&](std::int64_t i) {
    if (i < 0) return std::conj(x[-i]);
    if (i > last) return std::conj(x[std::max<std::int64_t>(2 * last - i, 0)]);
    return x[i];
  };
  const double fl = std::floor(pos);
  const auto i = static_cast<std::int64_t>(fl);
  const auto t = static_cast<float>(pos - fl);
  if (t == 0.0f) return at(i);
  const Complexf y0 = at(i - 1), y1 = at(i), y2 = at(i + 1), y3 = at(i + 2);
  // Catmull-Rom.
  return y1 + 0.5f * t * (y2 - y0 + t * (2.0f * y0 - 5.0f * y1 + 4.0f * y2 - y3 + t * (3.0f * (y1 - y2) + y3 - y0)));
}

double SpectralStretchKit::formant_gain(double src_pos, double out_pos) const {
  auto env = [&](double pos) {
    const auto i = static_cast<std::size_t>(std::clamp(pos, 0.0, static_cast<double>(bins_ - 1)));
    return static_cast<double>(envelope_[i]);
  };
  const double want = formant_compensate_ ? env(out_pos / formant_ratio_) : env(src_pos / formant_ratio_);
  return std::clamp(std::sqrt(want / env(src_pos)), 1.0 / 16.0, 16.0);
}

// A region moved by `shift` output bins: its bins read the analysis at twice (k - shift), where
// the fractional position is the same for every bin of the region, so the interpolation weights
// are worked out once.
void SpectralStretchKit::add_moved(const Complexf* x, Complexf* y, std::int64_t from, std::int64_t to, double shift,
                                   Complexf rot, bool reset, bool formants) const {
  const auto last = static_cast<std::int64_t>(bins_ - 1);
  const double start = 2.0 * (static_cast<double>(from) - shift);
  const double fl = std::floor(start);
  const auto t = static_cast<float>(start - fl);
  // Catmull-Rom weights for the four neighbours.
  const float w0 = 0.5f * t * (-1.0f + t * (2.0f - t)), w1 = 1.0f + 0.5f * t * t * (-5.0f + 3.0f * t),
              w2 = 0.5f * t * (1.0f + t * (4.0f - 3.0f * t)), w3 = 0.5f * t * t * (t - 1.0f);
  auto at = [&](std::int64_t i) {
    if (i < 0) return std::conj(x[-i]);
    if (i > last) return std::conj(x[std::max<std::int64_t>(2 * last - i, 0)]);
    return x[i];
  };
  auto i = static_cast<std::int64_t>(fl);
  for (std::int64_t k = from; k < to; ++k, i += 2) {
    Complexf v;
    if (t == 0.0f) v = at(i);
    else if (i >= 1 && i + 2 <= last) v = w0 * x[i - 1] + w1 * x[i] + w2 * x[i + 1] + w3 * x[i + 2];
    else v = w0 * at(i - 1) + w1 * at(i) + w2 * at(i + 1) + w3 * at(i + 2);
    if (reset) v = std::abs(v) * unit_or_one(x[2 * k]);  // (untransposed: the analysis itself)
    else v *= rot;
    if (formants) v *= static_cast<float>(formant_gain(static_cast<double>(i) + t, 2.0 * static_cast<double>(k)));
    y[k] += v;
  }
}

void SpectralStretchKit::build_spectrum(std::size_t c) {
  const Complexf* x = spec_[c].data();
  Complexf* y = out_spec_[c].data();
  std::fill(y, y + out_bins_, Complexf{});
  const bool formants = formant_ratio_ != 1.0 || formant_compensate_;
  const auto out_last = static_cast<std::int64_t>(out_bins_ - 1);
  for (std::size_t p = 0; p < peak_count_; ++p) {
    const Peak& pk = peaks_[p];
    if (pk.shift == 0.0 && !pk.reset && !formants) {
      // Unshifted region: the analysis bins at the output grid, turned.
      for (std::size_t k = (pk.lo + 1) / 2; 2 * k < pk.hi && k < out_bins_; ++k) y[k] += x[2 * k] * pk.rot;
      continue;
    }
    if (pk.reset && transpose_ != 1.0) {
      // A broadband region in an onset's frame: its bins follow the pitch map itself, region
      // against region with no gaps between them (moved whole, regions leave gaps, and gaps
      // would smear the onset over the frame), at the power the map's stretch calls for.
      const double to_w = kPi / static_cast<double>(n_), to_bin = 1.0 / to_w;  // analysis bins <-> radians
      const auto from = std::max<std::int64_t>(
          static_cast<std::int64_t>(std::ceil(map_frequency(static_cast<double>(pk.lo) * to_w) * to_bin / 2.0)), 0);
      const auto to = std::min<std::int64_t>(
          static_cast<std::int64_t>(std::ceil(map_frequency(static_cast<double>(pk.hi) * to_w) * to_bin / 2.0)),
          out_last + 1);
      for (std::int64_t k = from; k < to; ++k) {
        const double w = unmap_frequency(2.0 * static_cast<double>(k) * to_w);
        const double src = w * to_bin;
        Complexf v = std::abs(interp(x, src)) / static_cast<float>(std::sqrt(map_slope(w))) * unit_or_one(x[2 * k]);
        if (formants) v *= static_cast<float>(formant_gain(src, 2.0 * static_cast<double>(k)));
        y[k] += v;
      }
      continue;
    }
    const auto from = std::max<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(static_cast<double>(pk.lo) / 2.0 + pk.shift)), 0);
    const auto to = std::min<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(static_cast<double>(pk.hi) / 2.0 + pk.shift)), out_last + 1);
    add_moved(x, y, from, to, pk.shift, pk.rot, pk.reset, formants);
  }
}

void SpectralStretchKit::synthesise_channel(std::size_t c) {
  Complexf* y = out_spec_[c].data();
  y[0] = Complexf{y[0].real(), 0.0f};
  if (n_ % 2 == 0) y[out_bins_ - 1] = Complexf{y[out_bins_ - 1].real(), 0.0f};
  synthesis_fft_.inverse(y, out_time_.data());
  // The frame's middle two intervals, unwindowed: the interval before its centre and the one after.
  const float* t = out_time_.data();
  for (std::size_t j = 0; j < hop_; ++j) {
    head_[c][j] = t[n_ - hop_ + j] * content_scale_[j];
    tail_[c][j] = t[j] * content_scale_[hop_ + j];
  }
}

// The interval where the previous frame's tail meets this frame's head. Two frames that agree
// (a tone, an onset placed alike) are faded with equal gain; two that do not (noise whose phases
// wandered) with equal power; the gain between follows their correlation.
void SpectralStretchKit::crossfade(std::int64_t first_out) {
  // Powers and the cross term of the two frames in a few parts of the interval, so the gain
  // follows a sound that starts or stops inside it.
  constexpr std::size_t kParts = 4;
  std::array<double, kParts> va{}, vb{}, vx{};
  const std::size_t part = (hop_ + kParts - 1) / kParts;
  for (std::size_t c = 0; c < ch_; ++c) {
    const float* a = pending_[c].data();
    const float* b = head_[c].data();
    for (std::size_t j = 0; j < hop_; ++j) {
      const std::size_t k = j / part;
      va[k] += static_cast<double>(a[j]) * a[j];
      vb[k] += static_cast<double>(b[j]) * b[j];
      vx[k] += static_cast<double>(a[j]) * b[j];
    }
  }
  for (std::size_t k = 0; k < kParts; ++k) {
    const double n = static_cast<double>(std::min(part, hop_ - std::min(hop_, k * part)) * ch_);
    if (n > 0) {
      va[k] /= n;
      vb[k] /= n;
      vx[k] = std::clamp(vx[k] / n, 0.0, std::sqrt(va[k] * vb[k]));
    }
  }
  std::vector<double>& target = fade_target_;
  std::vector<double>& actual = fade_actual_;
  std::fill(target.begin(), target.end(), 0.0);
  std::fill(actual.begin(), actual.end(), 0.0);
  for (std::size_t j = 0; j < hop_; ++j) {
    // Statistics at j, interpolated between the parts' centres.
    const double at_part = std::clamp((static_cast<double>(j) + 0.5) / static_cast<double>(part) - 0.5, 0.0,
                                      static_cast<double>(kParts - 1));
    const auto k0 = std::min(static_cast<std::size_t>(at_part), kParts - 2);
    const double u = at_part - static_cast<double>(k0);
    const double sa = va[k0] + u * (va[k0 + 1] - va[k0]), sb = vb[k0] + u * (vb[k0 + 1] - vb[k0]),
                 sx = vx[k0] + u * (vx[k0 + 1] - vx[k0]);
    const double p = fade_[j], q = 1.0 - p;
    const double num = p * sa + q * sb;
    const double den = p * p * sa + q * q * sb + 2.0 * p * q * sx;
    const double g = den > 1e-30 ? std::min(std::sqrt(num / den), 2.0) : 1.0;
    const auto gp = static_cast<float>(p * g), gq = static_cast<float>(q * g);
    const std::size_t at = static_cast<std::size_t>(first_out + static_cast<std::int64_t>(j)) & out_mask_;
    for (std::size_t c = 0; c < ch_; ++c) {
      const float a = pending_[c][j], b = head_[c][j];
      const float y = gp * a + gq * b;
      out_ring_[c][at] = y;
      actual[c] += static_cast<double>(y) * y;
      target[c] += p * a * a + q * b * b;
    }
  }
  // The gain shape above rests on estimates; settle each channel's scale so the interval carries
  // the power of the input it stands for (the power of the frames themselves when a formant change
  // alters it on purpose). A frame's phases can move some of its energy out of the middle that is
  // kept; the input's own power does not depend on that.
  const bool formants = formant_ratio_ != 1.0 || formant_compensate_;
  for (std::size_t c = 0; c < ch_; ++c) {
    const double want = formants ? target[c] : static_cast<double>(hop_) * input_power_[c];
    if (actual[c] <= 1e-30 || want <= 1e-30) continue;
    const auto s = static_cast<float>(std::clamp(std::sqrt(want / actual[c]), 0.5, 2.0));
    if (s == 1.0f) continue;
    for (std::size_t j = 0; j < hop_; ++j)
      out_ring_[c][static_cast<std::size_t>(first_out + static_cast<std::int64_t>(j)) & out_mask_] *= s;
  }
  std::swap(pending_, tail_);
}

std::unique_ptr<StretchKit> make_stretch_kit(std::size_t channels, std::uint32_t rate, std::uint32_t seed) {
  return std::make_unique<SpectralStretchKit>(channels, rate, seed);
}

}  // namespace native_audio
