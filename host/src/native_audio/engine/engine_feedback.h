// Records the render step publishes for the fill worker and the watchdogs. All atomics.
#pragma once

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace native_audio {

// Maximum of non-negative floats kept on their bit pattern (monotonic for values >= 0).
inline void atomic_max_f32(std::atomic<std::uint32_t>& cell, float v) {
  if (!(v >= 0.0f)) return;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  std::uint32_t cur = cell.load(std::memory_order_relaxed);
  while (bits > cur && !cell.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
  }
}
inline float load_f32(const std::atomic<std::uint32_t>& cell) {
  return std::bit_cast<float>(cell.load(std::memory_order_relaxed));
}
inline void store_f32(std::atomic<std::uint32_t>& cell, float v) {
  cell.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed);
}
inline void atomic_max_u64(std::atomic<std::uint64_t>& cell, std::uint64_t v) {
  std::uint64_t cur = cell.load(std::memory_order_relaxed);
  while (v > cur && !cell.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

struct DeliveryCounters {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> playing_frames{0};
  std::atomic<std::uint64_t> callbacks{0};
  std::atomic<std::uint64_t> contended{0};
  std::atomic<std::uint64_t> overruns{0};
  std::atomic<std::uint64_t> overrun_worst_us{0};
  std::atomic<std::uint64_t> gen{0};
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<std::uint32_t> output_peak{0};   // f32 bits
  std::atomic<std::uint32_t> content_peak{0};  // f32 bits
  std::atomic<std::uint32_t> volume{std::bit_cast<std::uint32_t>(1.0f)};
  // Engine events replaced while the pending list was full (pending_events.h).
  std::atomic<std::uint64_t> folded_events{0};
};

enum class StopKind : std::uint64_t { None = 0, Pause = 1, Stop = 2, SilentStop = 3, PlanFinished = 4, SwapOverVoice = 5 };

struct EngineFeedback {
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  std::atomic<std::uint64_t> play_frame{0};
  std::atomic<std::uint64_t> loop_start_frame{kNone};
  std::atomic<std::uint64_t> loop_end_frame{kNone};
  std::atomic<double> speed{1.0};
  std::atomic<std::uint64_t> seg_refusals{0};
  std::atomic<std::uint64_t> last_seg_refusal{0};
  std::atomic<std::uint64_t> last_seg_refusal_reason{0};
  // Fill-trace only.
  std::atomic<std::uint64_t> avail_run{kNone};
  std::atomic<std::uint64_t> resident{kNone};
  std::atomic<std::uint64_t> total_frames{kNone};
  std::atomic<std::uint64_t> hold_held{0};
  std::atomic<double> hold_pos{std::numeric_limits<double>::quiet_NaN()};
  std::atomic<double> hold_position{std::numeric_limits<double>::quiet_NaN()};
  std::atomic<double> hold_span{std::numeric_limits<double>::quiet_NaN()};
  std::atomic<double> hold_gap{std::numeric_limits<double>::quiet_NaN()};
  std::atomic<std::uint64_t> hold_stretch{0};
  std::atomic<std::uint64_t> beat{0};
  std::atomic<std::uint64_t> hb_state{0};
  std::atomic<std::uint64_t> hb_gen{0};
  // Stop and refusal records.
  std::atomic<std::uint64_t> last_stop{0};
  std::atomic<std::uint64_t> last_stop_beat{0};
  std::atomic<std::uint64_t> table_refusals{0};
  std::atomic<std::uint64_t> last_table_refusal{0};
  // The whole source generation of the last refusal: the word above keeps only its low 28 bits,
  // and generations carry the page's client block in their high bits.
  std::atomic<std::uint64_t> last_table_refusal_gen{0};
  std::atomic<std::uint64_t> declined_installs{0};
};

}  // namespace native_audio
