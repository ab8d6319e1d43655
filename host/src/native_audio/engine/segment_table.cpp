/*
 * Works out how a streamed source is cut into segments that start on whole frames at both the
 * source and device rates, and builds the tables that hold the decoded blocks. A table starts
 * either with one slot holding the whole buffer or with empty slots to be filled later.
 */
#include "native_audio/engine/segment_table.h"

#include <cmath>
#include <cstdio>
#include <numeric>

namespace native_audio {

namespace {
std::uint64_t round_up(std::uint64_t v, std::uint64_t step) { return (v + step - 1) / step * step; }
std::atomic<std::uint64_t> g_table_epoch{1};
}  // namespace

std::uint64_t streamsrc::next_table_epoch() { return g_table_epoch.fetch_add(1); }

std::expected<SegmentPlan, std::string> SegmentPlan::make(std::uint32_t sr, std::uint32_t dr, std::uint64_t frames) {
  if (sr == 0 || dr == 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "invalid rates (%u -> %u Hz)", sr, dr);
    return std::unexpected(std::string(buf));
  }
  if (frames == 0) return std::unexpected(std::string("zero-length source"));
  const std::uint64_t g = std::gcd(sr, dr);
  const std::uint64_t step = sr / g, dstep = dr / g;
  SegmentPlan p;
  // 44100 to 48000 Hz reduces to 147:160, so 33075 source frames (225 steps) match exactly 36000
  // device frames.
  p.seg_frames = round_up(static_cast<std::uint64_t>(std::ceil(0.75 * static_cast<double>(sr))), step);
  p.dev_seg_frames = (p.seg_frames / step) * dstep;
  p.total_frames = frames;
  const double ratio = static_cast<double>(dr) / static_cast<double>(sr);
  p.total_dev_frames = std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round(static_cast<double>(frames) * ratio)), 1);
  const std::uint64_t n = (frames + p.seg_frames - 1) / p.seg_frames;
  // Rounding can leave the last segment no output: 72001 frames at 96000 to 44100 Hz give 33075
  // device frames, which the first segment already covers.
  p.seg_count = (n > 1 && (n - 1) * p.dev_seg_frames >= p.total_dev_frames) ? n - 1 : n;
  // Downsampling widens the margin: 96000 to 44100 Hz needs 558 + 256 = 814 frames, rounded up to
  // 960.
  p.margin_frames =
      round_up(static_cast<std::uint64_t>(std::ceil(std::max(128.0 / ratio, 128.0) * 2.0)) + 256, step);
  p.source_rate = sr;
  p.device_rate = dr;
  return p;
}

SegSource SegSource::fully_resident(SharedBuffer buffer, std::uint64_t epoch) {
  SegSource t;
  t.epoch = epoch;
  t.rate = buffer ? buffer->rate : 0;
  t.channels = buffer ? std::max<std::size_t>(buffer->channels.size(), 1) : 1;
  const std::size_t frames = buffer ? buffer->frames() : 0;
  // An empty buffer keeps the default segment length of 1, so frame lookups never divide by zero.
  if (buffer && !buffer->channels.empty() && frames > 0) {
    t.total_frames = frames;
    t.segment_frames = frames;
    t.slots.push_back(std::move(buffer));
    t.filled_at.push_back(0);
  }
  return t;
}

SegSource SegSource::streamed(std::size_t channels, std::uint64_t total, std::uint64_t seg, std::uint64_t epoch,
                              std::uint32_t rate) {
  SegSource t;
  t.slots.resize(seg == 0 ? 0 : (total + seg - 1) / seg);
  t.filled_at.assign(t.slots.size(), 0);
  t.channels = std::max<std::size_t>(channels, 1);
  t.total_frames = total;
  t.segment_frames = std::max<std::uint64_t>(seg, 1);
  t.epoch = epoch;
  t.rate = rate;
  return t;
}

}  // namespace native_audio
