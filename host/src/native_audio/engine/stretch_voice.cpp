#include "native_audio/engine/stretch_voice.h"

#include <algorithm>
#include <cmath>

namespace native_audio {

namespace {
constexpr double kMaxVoiceRate = 16.0;
// A block's expected input frame may differ from the recomputed one by rounding alone; within this
// many frames the kit keeps its stream instead of re-seeking.
constexpr std::int64_t kContinuityTolerance = 2;
}  // namespace

StretchVoice StretchVoice::new_wide_with_split(std::uint32_t rate, std::size_t channels) {
  const std::size_t ch = std::min(std::max<std::size_t>(channels, 1), kMaxVoiceChannels);
  return with_kit(rate, ch, make_stretch_kit(ch, std::max<std::uint32_t>(rate, 1), kStretchSeed));
}

StretchVoice StretchVoice::with_kit(std::uint32_t rate, std::size_t channels, std::unique_ptr<StretchKit> kit) {
  StretchVoice v;
  v.channels_ = std::min(std::max<std::size_t>(channels, 1), kMaxVoiceChannels);
  v.rate_ = std::max<std::uint32_t>(rate, 1);
  v.kit_ = std::move(kit);
  v.kit_->reset();
  v.in_lat_s_ = static_cast<double>(v.kit_->input_latency()) / v.rate_;
  v.out_lat_s_ = static_cast<double>(v.kit_->output_latency()) / v.rate_;
  const std::size_t seek_frames = v.kit_->seek_frames(kMaxVoiceRate);
  v.seek_buf_.assign(v.channels_, std::vector<float>(seek_frames, 0.0f));
  v.ring_.assign(v.channels_, std::vector<float>(kMaxBlockInput, 0.0f));
  v.out_.assign(v.channels_, std::vector<float>(kBlockFrames, 0.0f));
  v.silence_.assign(kBlockFrames, 0.0f);
  v.frame_.assign(64, 0.0f);
  for (std::size_t c = 0; c < v.channels_; ++c) {
    v.seek_ptrs_.push_back(v.seek_buf_[c].data());
    v.ring_ptrs_.push_back(v.ring_[c].data());
    v.out_ptrs_.push_back(v.out_[c].data());
    v.silence_ptrs_.push_back(v.silence_.data());
  }
  return v;
}

void StretchVoice::reset() {
  kit_->reset();
  kit_->reseed(kStretchSeed);
  map_.reset();
  primed_ = false;
}

// A looping entry feeds the kit one continuous stream: frames past the loop end come from the
// loop start, so the seam needs no seek and carries no gap.
std::int64_t StretchVoice::source_frame(const MapSegment& entry, std::int64_t f) const {
  if (!entry.loops()) return f;
  const auto ls = static_cast<std::int64_t>(std::llround(entry.loop_start * rate_));
  const auto le = static_cast<std::int64_t>(std::llround(entry.loop_end * rate_));
  return le > ls && f >= le ? ls + (f - ls) % (le - ls) : f;
}

bool StretchVoice::held_input_changed(const SegSource& table, const MapSegment& entry, double rate) const {
  const auto held = static_cast<std::int64_t>(kit_->seek_frames(rate));
  const auto step = static_cast<std::int64_t>(std::min<std::uint64_t>(table.segment_frames, 1024));
  for (std::int64_t f = next_input_ - held; f < next_input_; f += step) {
    const std::int64_t s = source_frame(entry, std::min(f, next_input_ - 1));
    if (s >= 0 && table.filled_since(static_cast<std::uint64_t>(s), key_revision_)) return true;
  }
  return false;
}

void StretchVoice::fill_input(const SegSource& table, const Downmix& vin, const MapSegment& entry, std::int64_t first,
                              std::size_t frames, std::vector<std::vector<float>>& dst, std::vector<float*>& ptrs) {
  const std::size_t src_ch = std::min(table.channels, frame_.size());
  const std::size_t rows = std::min(channels_, vin.outputs());
  for (std::size_t i = 0; i < frames; ++i) {
    const std::int64_t f = source_frame(entry, first + static_cast<std::int64_t>(i));
    if (f < 0 || static_cast<std::uint64_t>(f) >= table.total_frames) {
      for (std::size_t k = 0; k < channels_; ++k) dst[k][i] = 0.0f;
      continue;
    }
    const auto uf = static_cast<std::uint64_t>(f);
    const std::uint64_t idx = uf / table.segment_frames;
    const SourceBuffer* seg = idx < table.slots.size() ? table.slots[idx].get() : nullptr;
    const std::uint64_t off = uf - idx * table.segment_frames;
    for (std::size_t l = 0; l < src_ch; ++l) {
      float s = 0.0f;
      if (seg && l < seg->channels.size() && off < seg->channels[l].size()) s = seg->channels[l][off];
      frame_[l] = s;
    }
    for (std::size_t k = 0; k < channels_; ++k) {
      float acc = 0.0f;
      if (k < rows) {
        const float* row = vin.row(k);
        const std::size_t cols = std::min(src_ch, vin.inputs());
        for (std::size_t l = 0; l < cols; ++l)
          if (row[l] != 0.0f) acc += row[l] * frame_[l];
      }
      dst[k][i] = acc;
    }
  }
  for (std::size_t k = 0; k < channels_; ++k) ptrs[k] = dst[k].data();
}

bool StretchVoice::render_block(const SegSource* table, const Downmix& vin, double t) {
  if (!table) return false;
  const double vr = static_cast<double>(rate_);
  const double a = t + out_lat_s_;
  map_.advance_to(a);
  MapSegment& entry = map_.front();
  kit_->set_transpose(entry.semitones, entry.tonality_hz / vr);
  kit_->set_formant(0.0, false);
  kit_->set_formant_base(0.0);

  if (!entry.running) {
    kit_->process(silence_ptrs_.data(), kBlockFrames, out_ptrs_.data(), kBlockFrames);
    primed_ = false;
    return true;
  }

  double c = entry.src_pos + (a - entry.wall) * entry.rate;
  if (entry.loops() && c >= entry.loop_end) {
    // Wrap by whole loop lengths so a loop shorter than one block still lands inside it.
    const double len = entry.loop_end - entry.loop_start;
    const double k = std::floor((c - entry.loop_start) / len);
    entry.src_pos -= k * len;
    entry.wrapped = true;
    c -= k * len;
    const std::int64_t len_f = std::llround(entry.loop_end * vr) - std::llround(entry.loop_start * vr);
    next_input_ -= static_cast<std::int64_t>(k) * len_f;
  }
  std::int64_t j = static_cast<std::int64_t>(std::floor((c + in_lat_s_) * vr + 0.5));
  const double r = std::clamp(entry.rate, 1e-6, kMaxVoiceRate);
  const bool same_table = key_epoch_ == table->epoch && key_total_ == table->total_frames;
  // A streamed source installs and evicts segments several times a second. The kit is sought
  // again only when the frames it reads change: a jump in position (a seek, a new entry), another
  // table, or a block installed into frames it still holds; an eviction leaves what it took alone.
  const bool continuing = primed_ && same_table && std::llabs(next_input_ - j) <= kContinuityTolerance &&
                          (key_revision_ == table->revision || !held_input_changed(*table, entry, r));
  if (continuing) {
    j = next_input_;
  } else {
    const std::size_t pre = std::min(kit_->seek_frames(r), seek_buf_[0].size());
    fill_input(*table, vin, entry, j - static_cast<std::int64_t>(pre), pre, seek_buf_, seek_ptrs_);
    kit_->seek(reinterpret_cast<const float* const*>(seek_ptrs_.data()), pre, r);
    ++seeks_;
  }

  const double b = t + static_cast<double>(kBlockFrames) / vr + out_lat_s_;
  const MapSegment& at_b = map_.current_at(b);
  const double pos_b = at_b.continued_at(b);
  // The entry at b may be the looping entry just rewritten; measure in its own unwrapped frame.
  const std::int64_t target = static_cast<std::int64_t>(std::floor(vr * (in_lat_s_ + pos_b) + 0.5));
  // While the stream continues under one rate, feed a steady count with the fraction carried, so
  // rounding noise in the positions never makes the kit see a jittering speed.
  const double steady = static_cast<double>(kBlockFrames) * std::max(entry.rate, 0.0);
  std::int64_t want = target - j;
  if (continuing && std::fabs(static_cast<double>(want) - steady) <= 2.0 + 1e-9) {
    const double exact = steady + carry_;
    want = static_cast<std::int64_t>(std::floor(exact));
    carry_ = exact - static_cast<double>(want);
  } else {
    carry_ = 0.0;
  }
  const std::size_t n = static_cast<std::size_t>(std::clamp<std::int64_t>(want, 0, kMaxBlockInput));
  fill_input(*table, vin, entry, j, n, ring_, ring_ptrs_);
  kit_->process(reinterpret_cast<const float* const*>(ring_ptrs_.data()), n, out_ptrs_.data(), kBlockFrames);
  primed_ = true;
  key_epoch_ = table->epoch;
  key_revision_ = table->revision;
  key_total_ = table->total_frames;
  next_input_ = j + static_cast<std::int64_t>(n);
  return true;
}

}  // namespace native_audio
