// The fill worker's pure decisions: which segments of a streamed source it wants resident around the
// play head (at most 64 MiB of f32 samples), which bytes a segment needs, and the conversion of a
// decoded segment to the device rate.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "native_audio/engine/resampler.h"
#include "native_audio/engine/segment_table.h"

namespace native_audio::streamsrc {

inline constexpr double kResidentBudgetBytes = 67108864.0;  // 64 MiB
inline constexpr double kBehindSeconds = 8.0;
inline constexpr double kAheadSeconds = 24.0;

// The engine's view that the window follows (a snapshot of its feedback record).
struct PlayView {
  std::uint64_t play_frame = 0;
  std::uint64_t loop_start = UINT64_MAX;
  std::uint64_t loop_end = UINT64_MAX;
  double speed = 1.0;
};

struct WindowSpans {
  std::uint64_t ahead = 0, behind = 0, budget_segments = 0;
};
WindowSpans window_spans(const SegmentPlan& plan, std::size_t channels, double speed);

// Ordered, without duplicates: ahead entries first (nearest first), then behind entries.
std::vector<std::uint64_t> wanted_segments(const SegmentPlan& plan, std::size_t channels, const PlayView& view);

// The bytes to read for segment i: the segment plus up to margin_frames on each side.
struct SegmentBytes {
  std::uint64_t offset = 0, length = 0;
  std::uint64_t before = 0;       // margin frames read ahead of the segment's first frame
  std::uint64_t src_frames = 0;   // the segment's own source frames
  std::uint64_t dev_frames = 0;   // the segment's device frames
};
std::expected<SegmentBytes, std::string> segment_bytes(const SegmentPlan& plan, std::uint64_t data_offset,
                                                       std::uint64_t data_len, std::uint32_t block_align,
                                                       std::uint64_t i);

// The segment's own frames at the device rate, exactly `w.dev_frames` per channel.
std::expected<PlanarChannels, std::string> convert_segment(const PlanarChannels& decoded, const SegmentPlan& plan,
                                                           const SegmentBytes& w);

}  // namespace native_audio::streamsrc
