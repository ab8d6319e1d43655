/*
 * Works out, without state of its own, how a streamed source is cut up and prepared around the
 * play head. Window spans in device frames turn into an ordered list of segment indices, one index
 * turns into a byte range with margins, and the planar samples decoded from that range turn into
 * device-rate samples. The SegmentBytes computed for a segment must be the one passed on to its
 * conversion, because it tells where the segment's own frames begin behind the margin.
 */
#include "native_audio/loading/fill_window.h"

#include <algorithm>
#include <cmath>

namespace native_audio::streamsrc {
namespace {

void add_unique(std::vector<std::uint64_t>& v, std::uint64_t i) {
  if (std::find(v.begin(), v.end(), i) == v.end()) v.push_back(i);
}

}  // namespace

// At 48000 Hz, stereo and speed 8, ahead is 9216000 frames and behind 384000. The budget holds
// 8388608 frames, so both shrink by the same factor to 8053063 and 335544.
WindowSpans window_spans(const SegmentPlan& plan, std::size_t channels, double speed) {
  const double r1 = std::max<std::uint32_t>(plan.device_rate, 1);
  const double c1 = static_cast<double>(std::max<std::size_t>(channels, 1));
  const std::uint64_t seg_bytes = plan.dev_seg_frames * static_cast<std::uint64_t>(c1) * 4;
  WindowSpans w;
  // At least one segment is granted even if a single one exceeds the budget, so the play head's
  // segment is never cut from the list.
  w.budget_segments =
      std::max<std::uint64_t>(seg_bytes ? static_cast<std::uint64_t>(kResidentBudgetBytes) / seg_bytes : 1, 1);
  const double budget_frames = kResidentBudgetBytes / (c1 * 4.0);
  const double behind = r1 * kBehindSeconds;
  // Reverse speed counts by its size, slow speed keeps the full span, and NaN or infinity counts
  // as 1.
  const double s = std::max(std::isfinite(speed) ? std::fabs(speed) : 1.0, 1.0);
  const double ahead = s * kAheadSeconds * r1;
  const double k = std::min(budget_frames / (behind + ahead), 1.0);
  w.ahead = static_cast<std::uint64_t>(std::floor(ahead * k));
  w.behind = static_cast<std::uint64_t>(std::floor(behind * k));
  return w;
}

std::vector<std::uint64_t> wanted_segments(const SegmentPlan& plan, std::size_t channels, const PlayView& v) {
  std::vector<std::uint64_t> out;
  const std::uint64_t dsf = plan.dev_seg_frames, n = plan.seg_count, total = plan.total_dev_frames;
  if (dsf == 0 || n == 0) return out;
  const WindowSpans w = window_spans(plan, channels, v.speed);
  const std::uint64_t last = total ? total - 1 : 0;
  const bool looping = v.loop_end > v.loop_start && v.loop_end != UINT64_MAX;

  // Forward from the play head, wrapping at the loop end (or the file's end inside a loop).
  std::uint64_t p = std::min(v.play_frame, last), covered = 0;
  // Every step covers at least one frame or stops; the guard only bounds a nonsensical loop record.
  for (std::uint64_t guard = 0; guard < 4 * n + 8; ++guard) {
    // The last segment also holds the frames left over after it, so positions past its nominal end
    // still map to it.
    const std::uint64_t idx = std::min(p / dsf, n - 1);
    add_unique(out, idx);
    const std::uint64_t end = (idx + 1) * dsf;
    std::uint64_t next, span;
    if (!looping) {
      // With 250 frames in two segments of 100, p reaches 200 while idx stays 1 and end is 200
      // again; the equality ends the walk there.
      if (end >= total || end == p) break;
      next = end;
      span = end - p;
    } else if (p < v.loop_end && end >= v.loop_end) {
      // The loop ends within this segment, so playback continues at the loop start, not in the
      // next segment.
      next = v.loop_start;
      span = v.loop_end - p;
    } else {
      next = end >= total ? v.loop_start : end;
      span = std::min(end, total) - p;
    }
    // A loop that starts at p and ends in the same segment leads back to p, and that segment is
    // already listed.
    if (next == p) break;
    covered += span;
    p = next;
    if (covered > w.ahead) break;
  }

  // Behind: to the start of the current segment, then one frame back into the previous one.
  if (v.play_frame > 0 && w.behind > 0) {
    std::uint64_t q = v.play_frame, covered_back = 0;
    do {
      // On a boundary the remainder is 0, so one frame is taken to cross it. From 250 with
      // segments of 100, q goes 200, 199, 100, 99, which adds segments 1 and 0.
      const std::uint64_t step = std::min(std::max<std::uint64_t>(q % dsf, 1), q);
      q -= step;
      add_unique(out, std::min(q / dsf, n - 1));
      covered_back += step;
    } while (covered_back < w.behind && q > 0);
  }
  // Whole segments can overshoot the frame spans. Cutting the tail gives up the farthest segments
  // behind first and the nearest ahead last.
  if (out.size() > w.budget_segments) out.resize(w.budget_segments);
  return out;
}

std::expected<SegmentBytes, std::string> segment_bytes(const SegmentPlan& plan, std::uint64_t data_offset,
                                                       std::uint64_t data_len, std::uint32_t block_align,
                                                       std::uint64_t i) {
  SegmentBytes w;
  const std::uint64_t s0 = i * plan.seg_frames;
  // The last segment takes all remaining frames. The inner min keeps the unsigned subtraction from
  // wrapping when s0 lies past the end.
  w.src_frames = i + 1 >= plan.seg_count ? plan.total_frames - std::min(s0, plan.total_frames)
                                         : std::min(plan.seg_frames, plan.total_frames - std::min(s0, plan.total_frames));
  const std::uint64_t d0 = i * plan.dev_seg_frames;
  w.dev_frames = i + 1 >= plan.seg_count ? plan.total_dev_frames - std::min(d0, plan.total_dev_frames)
                                         : plan.dev_seg_frames;
  // Segment 0 has nothing before it. With 1000-frame segments, a margin of 100 and 4-byte frames,
  // segment 1 of a long source reads frames 900 to 2100: 4800 bytes, 3600 past the data offset.
  w.before = std::min(s0, plan.margin_frames);
  const std::uint64_t end = std::min(s0 + plan.margin_frames + w.src_frames, plan.total_frames);
  const std::uint64_t first = s0 - w.before;
  w.offset = data_offset + first * block_align;
  w.length = (end > first ? end - first : 0) * block_align;
  if (w.offset + w.length > data_offset + data_len)
    return std::unexpected("seg " + std::to_string(i) + " range [" + std::to_string(w.offset) + ", +" +
                           std::to_string(w.length) + ") exceeds the verified data span");
  return w;
}

std::expected<PlanarChannels, std::string> convert_segment(const PlanarChannels& decoded, const SegmentPlan& plan,
                                                           const SegmentBytes& w) {
  if (decoded.empty()) return std::unexpected(std::string("empty segment input"));
  const std::size_t n = static_cast<std::size_t>(w.dev_frames);
  PlanarChannels out(decoded.size());
  if (plan.source_rate == plan.device_rate) {
    for (std::size_t c = 0; c < decoded.size(); ++c) {
      const auto& in = decoded[c];
      // Clamping both ends to the decoded size makes short input yield fewer samples, which the
      // resize below pads with silence.
      const std::size_t a = std::min<std::size_t>(w.before, in.size());
      const std::size_t b = std::min<std::size_t>(w.before + w.src_frames, in.size());
      out[c].assign(in.begin() + a, in.begin() + b);
      out[c].resize(n, 0.0f);
    }
    return out;
  }
  auto rs = SincResampler::create(decoded.size(), plan.source_rate, plan.device_rate);
  if (!rs) return std::unexpected("resampler init failed: " + rs.error());
  // The resampler starts fresh for each segment, so the margin supplies the real preceding
  // samples. Its length in device frames, 4800 for 4410 at 44100 to 48000 Hz, is cut off again at
  // the end.
  const std::size_t lead = static_cast<std::size_t>(static_cast<double>(w.before) * plan.device_rate / plan.source_rate);
  const std::size_t want = lead + n + rs->delay();
  const std::size_t frames = decoded.front().size();
  std::vector<std::vector<float>> chunk(decoded.size(), std::vector<float>(SincResampler::kChunkFrames));
  std::vector<const float*> ptrs(decoded.size());
  std::size_t pos = 0;
  // Stops once the lead, the segment and the resampler's delay are covered, even if some trailing
  // margin is unread.
  while (pos < frames && (out[0].size() < want)) {
    const std::size_t m = std::min(SincResampler::kChunkFrames, frames - pos);
    for (std::size_t c = 0; c < decoded.size(); ++c) {
      const auto& in = decoded[c];
      const std::size_t have = pos < in.size() ? std::min(m, in.size() - pos) : 0;
      std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(pos), have, chunk[c].begin());
      // Full chunks go in every time, so samples left from the previous chunk must be zeroed after
      // a short one.
      std::fill(chunk[c].begin() + static_cast<std::ptrdiff_t>(have), chunk[c].end(), 0.0f);
      ptrs[c] = chunk[c].data();
    }
    rs->process(ptrs.data(), SincResampler::kChunkFrames, out);
    pos += m;
  }
  if (out[0].size() < want) rs->flush(want, out);
  const std::size_t drop = lead + rs->delay();
  for (auto& ch : out) {
    // The erase must come before the resize: it moves the segment's first frame to index 0, and
    // the resize then trims or pads to the exact length the table expects.
    ch.erase(ch.begin(), ch.begin() + static_cast<std::ptrdiff_t>(std::min(drop, ch.size())));
    ch.resize(n, 0.0f);
  }
  return out;
}

}  // namespace native_audio::streamsrc
