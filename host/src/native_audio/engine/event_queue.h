// Engine events on their way to the "native-audio-events" thread. The audio thread offers them to
// a bounded ring that never waits or allocates, and keeps what the ring refuses for its next call
// (pending_events.h). The other producers (the stream owner, the watchdogs) never lose one: what
// the ring refuses them waits in an overflow list, which the events thread reads after the ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "native_audio/engine/engine_events.h"
#include "native_audio/engine/lockfree_queue.h"

namespace native_audio {

class EventQueue {
 public:
  explicit EventQueue(std::size_t ring_capacity) : ring_(ring_capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // The audio thread: false when the ring is full, and the event is then left in `e`.
  bool try_push(EngineEvent& e) { return ring_.try_push(e); }

  // Any other thread: never refuses. Once something overflowed, later events follow it into the
  // overflow list, so each producer's events stay in order.
  void push(EngineEvent e) {
    std::lock_guard lock(mu_);
    if (overflow_.empty() && ring_.try_push(e)) return;
    overflow_.push_back(std::move(e));
    overflowing_.store(true, std::memory_order_release);
  }

  // The events thread: the ring first, then the overflow list.
  std::optional<EngineEvent> try_pop() {
    if (auto e = ring_.try_pop()) return e;
    if (!overflowing_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mu_);
    if (overflow_.empty()) return std::nullopt;
    std::optional<EngineEvent> out(std::move(overflow_.front()));
    overflow_.pop_front();
    if (overflow_.empty()) overflowing_.store(false, std::memory_order_release);
    return out;
  }

  std::size_t ring_capacity() const { return ring_.capacity(); }

 private:
  LockFreeQueue<EngineEvent> ring_;
  std::mutex mu_;
  std::deque<EngineEvent> overflow_;  // guarded by mu_
  std::atomic<bool> overflowing_{false};
};

}  // namespace native_audio
