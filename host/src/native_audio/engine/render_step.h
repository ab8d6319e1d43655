// The device callback: applies queued engine messages, renders 128-frame blocks into the device
// buffer and publishes events, counters, the play head and retired buffers. It never waits: the
// engine and the message receiver are only try-locked, and nothing is allocated or freed here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "native_audio/engine/engine_events.h"
#include "native_audio/engine/engine_feedback.h"
#include "native_audio/engine/engine_messages.h"
#include "native_audio/engine/event_queue.h"
#include "native_audio/engine/lockfree_queue.h"
#include "native_audio/engine/mpsc_queue.h"
#include "native_audio/engine/transport_engine.h"

namespace native_audio {

inline constexpr std::size_t kMaxMessagesPerCall = 64;

// Engine messages never wait and are never refused (mpsc_queue.h); the render step drains at most
// kMaxMessagesPerCall of them per call.
using CmdQueue = MpscQueue<Cmd>;
using DisposeQueue = LockFreeQueue<Retired>;

// The engine and its lock. `poisoned` marks an engine left in an unknown state; the render step
// then delivers silence.
struct EngineCell {
  explicit EngineCell(TransportEngine e) : engine(std::move(e)) {}
  EngineCell() = default;
  std::mutex mutex;
  TransportEngine engine;
  std::atomic<bool> poisoned{false};
};

// Receiving side of the message queue; the owner may hold it too, so the render step try-locks it.
struct CmdReceiver {
  explicit CmdReceiver(std::shared_ptr<CmdQueue> q) : queue(std::move(q)) {}
  std::mutex mutex;
  std::shared_ptr<CmdQueue> queue;
};

struct RenderEnv {
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<DisposeQueue> dispose;
  // Microseconds since the runtime's start instant; replaceable so tests can drive the clock.
  std::function<std::uint64_t()> elapsed_us;
  std::shared_ptr<std::atomic<bool>> started;
  std::shared_ptr<EngineCell> engine;
  std::shared_ptr<CmdReceiver> commands;
  std::shared_ptr<std::atomic<bool>> playing_flag;
  std::shared_ptr<std::atomic<std::uint8_t>> transport_state;  // 0 stopped, 1 playing, 2 held
  std::shared_ptr<DeliveryCounters> counters;
  std::size_t channels = 2;
  std::uint32_t rate = 48000;
};

// A clock that counts from the moment it is made.
std::function<std::uint64_t()> steady_elapsed_us();

// Whether fill-trace records are kept (SONVEX_NATIVE_AUDIO_FILL_TRACE=1), read once.
bool fill_trace_enabled();

class RenderStep {
 public:
  explicit RenderStep(RenderEnv env) : env_(std::move(env)) {}
  // buffer: interleaved f32, `samples` long (a multiple of the channel count). Called on the
  // device's I/O thread for every buffer it wants filled; never waits. True when a pause, seek or
  // stop took effect at this buffer's start: what the device still holds from earlier calls is
  // then to be dropped, so the change is heard at once. latency_after_drop_s: the latency this
  // buffer has if the device drops what it holds, taken as the latency when a drop is asked.
  bool operator()(float* buffer, std::size_t samples, std::optional<double> latency_s,
                  std::optional<double> latency_after_drop_s = std::nullopt);
  const RenderEnv& env() const { return env_; }

 private:
  RenderEnv env_;
};

}  // namespace native_audio
