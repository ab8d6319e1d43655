// Decoded sample buffers, the segment table the engine plays from, and the segment geometry of a
// streamed source at a device rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace native_audio {

// Planar f32 samples with their rate. Shared by reference count; the audio thread never drops the
// last reference (retired buffers leave through the dispose side).
struct SourceBuffer {
  std::vector<std::vector<float>> channels;
  std::uint32_t rate = 0;

  std::size_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
};
using SharedBuffer = std::shared_ptr<const SourceBuffer>;

struct SegmentPlan {
  std::uint64_t seg_frames = 0;
  std::uint64_t dev_seg_frames = 0;
  std::uint64_t total_frames = 0;
  std::uint64_t total_dev_frames = 0;
  std::uint64_t seg_count = 0;
  std::uint64_t margin_frames = 0;
  std::uint32_t source_rate = 0;
  std::uint32_t device_rate = 0;

  static std::expected<SegmentPlan, std::string> make(std::uint32_t source_rate, std::uint32_t device_rate,
                                                      std::uint64_t total_source_frames);
  bool operator==(const SegmentPlan&) const = default;
};

struct SegSource {
  std::vector<SharedBuffer> slots;  // empty pointer = slot not resident
  // Per slot, the revision at which a block was last installed there (0: never), so a reader can
  // tell whether the frames it already took have changed since (evictions leave them as read).
  std::vector<std::uint64_t> filled_at;
  std::size_t channels = 1;
  std::uint64_t total_frames = 0;
  std::uint64_t segment_frames = 1;
  std::uint64_t epoch = 0;
  std::uint64_t revision = 0;
  std::uint32_t rate = 0;

  // The table of a whole-file source: one slot holding the buffer, or no slot when it is empty.
  static SegSource fully_resident(SharedBuffer buffer, std::uint64_t epoch);
  // An empty streamed table: one empty slot per segment.
  static SegSource streamed(std::size_t channels, std::uint64_t total_frames, std::uint64_t segment_frames,
                            std::uint64_t epoch, std::uint32_t rate);

  // Sample of channel ch at frame f; 0 when outside, in an empty slot or past a short channel.
  float sample(std::size_t ch, std::uint64_t f) const {
    if (f >= total_frames) return 0.0f;
    const std::uint64_t idx = f / segment_frames;
    if (idx >= slots.size() || !slots[idx]) return 0.0f;
    const auto& b = *slots[idx];
    if (ch >= b.channels.size()) return 0.0f;
    const std::uint64_t off = f - idx * segment_frames;
    const auto& c = b.channels[ch];
    return off < c.size() ? c[off] : 0.0f;
  }
  bool resident(std::uint64_t f) const {
    const std::uint64_t idx = f / segment_frames;
    return idx < slots.size() && slots[idx] != nullptr;
  }
  double duration() const { return rate ? static_cast<double>(total_frames) / rate : 0.0; }

  // An accepted install into slot `index` (the block already swapped in) or an eviction from it.
  void note_install(std::size_t index) {
    revision += 1;
    if (index < filled_at.size()) filled_at[index] = revision;
  }
  void note_eviction() { revision += 1; }
  // Whether a block was installed, after revision `since`, into a slot holding frame f (frames
  // outside the table never change; a table without install records always answers yes).
  bool filled_since(std::uint64_t f, std::uint64_t since) const {
    if (f >= total_frames) return false;
    const std::uint64_t idx = f / segment_frames;
    return idx >= filled_at.size() || filled_at[idx] > since;
  }
};

namespace streamsrc {
// Process-wide epoch counter for segment tables; 1 at start, each table takes the value before +1.
std::uint64_t next_table_epoch();
}  // namespace streamsrc

}  // namespace native_audio
