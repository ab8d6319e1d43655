// One source played through the stretch kit: follows its time map, keeps the kit fed from the
// segment table and renders 128-frame blocks. All buffers are sized at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "native_audio/engine/downmix.h"
#include "native_audio/engine/segment_table.h"
#include "native_audio/engine/stretch_kit.h"
#include "native_audio/engine/time_map.h"

namespace native_audio {

inline constexpr std::size_t kBlockFrames = 128;
inline constexpr std::size_t kMaxVoiceChannels = 11;
inline constexpr std::size_t kMaxBlockInput = 2050;

class StretchVoice {
 public:
  // Allocates every buffer: built off the audio thread (the owner at stream open, the engine's
  // constructors). A voice on our stretch kit, seeded with kStretchSeed.
  static StretchVoice new_wide_with_split(std::uint32_t rate, std::size_t channels);
  // The same on a given kit (benchmarks and quality tests set a reference kit beside ours).
  static StretchVoice with_kit(std::uint32_t rate, std::size_t channels, std::unique_ptr<StretchKit> kit);

  StretchVoice(StretchVoice&&) = default;
  StretchVoice& operator=(StretchVoice&&) = default;

  std::size_t channels() const { return channels_; }
  std::uint32_t rate() const { return rate_; }
  double input_latency() const { return in_lat_s_; }
  double output_latency() const { return out_lat_s_; }
  double total_latency() const { return in_lat_s_ + out_lat_s_; }
  std::uint64_t seeks() const { return seeks_; }
  bool primed() const { return primed_; }
  const TimeMap& map() const { return map_; }
  TimeMap& map() { return map_; }
  const StretchKit& kit() const { return *kit_; }

  void schedule(const SegmentEdit& edit, double now) { map_.schedule(edit, now); }
  // Kit reset and reseed, map back to the default entry, not primed. Audio thread or owner, engine locked.
  void reset();

  // Audio thread (engine locked): renders one block at engine time t from the table through
  // voice_in into output(c). Returns false (and leaves the output untouched) without a table.
  // The kit is sought only when the frames it reads change (see render_block).
  bool render_block(const SegSource* table, const Downmix& voice_in, double t);
  const float* output(std::size_t c) const { return out_[c].data(); }

 private:
  StretchVoice() = default;
  std::int64_t source_frame(const MapSegment& entry, std::int64_t f) const;
  bool held_input_changed(const SegSource& table, const MapSegment& entry, double rate) const;
  void fill_input(const SegSource& table, const Downmix& voice_in, const MapSegment& entry, std::int64_t first,
                  std::size_t frames, std::vector<std::vector<float>>& dst, std::vector<float*>& ptrs);

  std::unique_ptr<StretchKit> kit_;
  std::size_t channels_ = 1;
  std::uint32_t rate_ = 48000;
  double in_lat_s_ = 0, out_lat_s_ = 0;
  TimeMap map_;
  bool primed_ = false;
  std::uint64_t key_epoch_ = 0, key_revision_ = 0, key_total_ = 0;
  std::int64_t next_input_ = 0;
  std::uint64_t seeks_ = 0;
  double carry_ = 0.0;
  std::vector<std::vector<float>> seek_buf_, ring_, out_;
  std::vector<float> silence_, frame_;
  std::vector<float*> seek_ptrs_, ring_ptrs_, out_ptrs_;
  std::vector<const float*> silence_ptrs_;
};

}  // namespace native_audio
