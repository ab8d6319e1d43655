#include "native_audio/engine/render_step.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace native_audio {

std::function<std::uint64_t()> steady_elapsed_us() {
  const auto start = std::chrono::steady_clock::now();
  return [start] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  };
}

bool fill_trace_enabled() {
  static const bool on = [] {
    const char* v = std::getenv("SONVEX_NATIVE_AUDIO_FILL_TRACE");
    return v && std::strcmp(v, "1") == 0;
  }();
  return on;
}

namespace {

void publish_trace(TransportEngine& e) {
  EngineFeedback& f = e.feedback();
  f.beat.fetch_add(1, std::memory_order_relaxed);
  f.hb_state.store((e.playing ? 2u : 0u) + (e.table() ? 1u : 0u), std::memory_order_relaxed);
  f.hb_gen.store(e.gen, std::memory_order_relaxed);
  const SegSource* t = e.table();
  if (!t) return;
  std::uint64_t resident = 0;
  for (const auto& s : t->slots) resident += s ? 1 : 0;
  const std::uint64_t from = f.play_frame.load(std::memory_order_relaxed);
  const std::uint64_t limit = from + 16 * t->segment_frames;
  std::uint64_t run = 0;
  for (std::uint64_t fr = from; fr < std::min(limit, t->total_frames);) {
    if (!t->resident(fr)) break;
    const std::uint64_t next = (fr / t->segment_frames + 1) * t->segment_frames;
    run += std::min(next, std::min(limit, t->total_frames)) - fr;
    fr = next;
  }
  f.avail_run.store(run, std::memory_order_relaxed);
  f.resident.store(resident, std::memory_order_relaxed);
  f.total_frames.store(t->total_frames, std::memory_order_relaxed);
}

}  // namespace

bool RenderStep::operator()(float* buffer, std::size_t samples, std::optional<double> latency_s,
                            std::optional<double> latency_after_drop_s) {
  env_.started->store(true, std::memory_order_release);
  const auto call_start = std::chrono::steady_clock::now();
  const std::size_t channels = std::max<std::size_t>(env_.channels, 1);
  const std::size_t frames = samples / channels;
  DeliveryCounters& counters = *env_.counters;

  EngineCell& cell = *env_.engine;
  std::unique_lock<std::mutex> lock(cell.mutex, std::try_to_lock);
  if (!lock.owns_lock() || cell.poisoned.load(std::memory_order_acquire)) {
    std::fill(buffer, buffer + samples, 0.0f);
    counters.frames.fetch_add(frames, std::memory_order_relaxed);
    counters.callbacks.fetch_add(1, std::memory_order_relaxed);
    counters.contended.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  TransportEngine& e = cell.engine;
  // This call's clock base comes first: what the messages below start or move is timed from it,
  // also in the first call after the output reopened, which zeroed the base.
  e.clock_base_us = env_.elapsed_us();
  e.clock_base_frames = e.frames_rendered;

  // Drain: at most 64 messages, and only while the dispose list has room for what they retire.
  if (env_.commands) {
    std::unique_lock<std::mutex> rx(env_.commands->mutex, std::try_to_lock);
    if (rx.owns_lock()) {
      for (std::size_t i = 0; i < kMaxMessagesPerCall && e.dispose_has_room(); ++i) {
        auto m = env_.commands->queue->try_pop();
        if (!m) break;
        e.apply(*m);
      }
    }
  }

  e.content_peak = 0.0f;
  // A seek that drops the queue is heard after what the device keeps of it only: its anchor is
  // restated at once with that latency (below, for a drop asked while rendering).
  const bool drop_asked = e.drop_queued;
  if (drop_asked && latency_after_drop_s) e.observe_latency(*latency_after_drop_s);
  else if (latency_s) e.observe_latency(*latency_s);

  const std::size_t dch = e.device_channels;
  std::fill(buffer, buffer + std::min(samples, frames * dch), 0.0f);
  const std::vector<float>& block = e.block();
  std::size_t written = 0;
  while (written < frames) {
    if (e.block_read >= e.block_fill) {
      e.render_block();
      e.block_read = 0;
      e.block_fill = kBlockFrames;
    }
    const std::size_t n = std::min(e.block_fill - e.block_read, frames - written);
    std::memcpy(buffer + written * dch, block.data() + e.block_read * dch, n * dch * sizeof(float));
    e.block_read += n;
    written += n;
  }

  if (!drop_asked && e.drop_queued && latency_after_drop_s) e.observe_latency(*latency_after_drop_s);

  e.publish_feedback();
  if (fill_trace_enabled()) publish_trace(e);

  env_.playing_flag->store(e.playing, std::memory_order_seq_cst);
  env_.transport_state->store(e.playing ? (e.held ? 2 : 1) : 0, std::memory_order_seq_cst);

  // What the queue refuses stays pending for the next call (engine events hold no heap memory,
  // so keeping and moving them allocates nothing).
  e.events().flush([this](EngineEvent& ev) { return env_.events && env_.events->try_push(ev); });

  counters.folded_events.store(e.events().folded(), std::memory_order_relaxed);
  counters.frames.fetch_add(frames, std::memory_order_relaxed);
  counters.callbacks.fetch_add(1, std::memory_order_relaxed);
  if (e.playing) counters.playing_frames.fetch_add(frames, std::memory_order_relaxed);
  float peak = 0.0f;
  for (std::size_t i = 0; i < samples; ++i) peak = std::max(peak, std::fabs(buffer[i]));
  atomic_max_f32(counters.output_peak, peak);
  atomic_max_f32(counters.content_peak, e.content_peak);
  store_f32(counters.volume, static_cast<float>(e.params.volume));
  counters.gen.store(e.gen, std::memory_order_relaxed);
  counters.epoch.store(e.table() ? e.table()->epoch : 0, std::memory_order_relaxed);

  // Retired buffers leave for the dispose side. What the queue refuses stays in the engine's list
  // for the next call rather than being freed on this thread.
  auto& dispose = e.dispose_list();
  while (!dispose.empty()) {
    if (!env_.dispose || !env_.dispose->try_push(dispose.back())) break;
    dispose.pop_back();
  }

  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - call_start).count();
  const std::uint64_t budget = frames * 1000000ull / std::max<std::uint32_t>(env_.rate, 1);
  if (static_cast<std::uint64_t>(elapsed) > budget) {
    counters.overruns.fetch_add(1, std::memory_order_relaxed);
    atomic_max_u64(counters.overrun_worst_us, static_cast<std::uint64_t>(elapsed) - budget);
  }
  return std::exchange(e.drop_queued, false);
}

}  // namespace native_audio
