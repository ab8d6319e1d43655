// The events the engine made and has not handed on yet. Room for kCapacity events is reserved
// when the engine is built, so the audio thread adds and hands on without allocating. What the
// events queue refuses stays here, in order, for the next render call: nothing is dropped. Only
// when this list is full too does the engine fold: it keeps the newest play state and the newest
// anchor (in the order they were made) and counts every event they replaced; once the list has
// drained, the kept ones follow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "native_audio/engine/engine_events.h"

namespace native_audio {

class PendingEvents {
 public:
  static constexpr std::size_t kCapacity = 256;

  PendingEvents() { list_.reserve(kCapacity); }

  // Audio thread (engine locked): never allocates.
  void push(EngineEvent e);

  // Audio thread: offers the events in order; `offer(EngineEvent&)` answers true when it took
  // the event. Stops at the first refusal and keeps the rest; then lets folded events in.
  template <typename Offer>
  void flush(Offer&& offer) {
    std::size_t taken = 0;
    while (taken < list_.size() && offer(list_[taken])) ++taken;
    if (taken > 0) list_.erase(list_.begin(), list_.begin() + static_cast<std::ptrdiff_t>(taken));
    unfold();
  }

  // Owner thread (allocates): everything, folded events included, in order; the list is left
  // empty with its room reserved again.
  std::vector<EngineEvent> take_all();

  bool empty() const { return list_.empty() && !folding_; }
  std::size_t size() const { return list_.size() + (folded_play_state_ ? 1 : 0) + (folded_anchor_ ? 1 : 0); }
  // Events replaced by a newer one while folding, since the engine was built.
  std::uint64_t folded() const { return folded_; }

 private:
  void unfold();
  // Appends the kept play state and anchor in the order they were made (out has room for both).
  void move_folded_to(std::vector<EngineEvent>& out);

  std::vector<EngineEvent> list_;
  bool folding_ = false;
  std::optional<EngineEvent> folded_play_state_, folded_anchor_;
  bool anchor_first_ = false;  // the kept anchor was made before the kept play state
  std::uint64_t folded_ = 0;
};

}  // namespace native_audio
