/*
 * Queues engine events in a list of fixed room; once that is full, only the newest play state and
 * anchor are kept, until the list has room for both.
 */
#include "native_audio/engine/pending_events.h"

namespace native_audio {

void PendingEvents::push(EngineEvent e) {
  if (!folding_ && list_.size() < list_.capacity()) {
    list_.push_back(std::move(e));
    return;
  }
  // Full: from here until the list drains, later events fold so they never overtake earlier ones.
  folding_ = true;
  if (std::holds_alternative<PlayStateEvent>(e)) {
    if (folded_play_state_) ++folded_;
    // Play A, anchor B, play C leaves B then C: C replaces A and now follows the kept anchor.
    anchor_first_ = folded_anchor_.has_value();
    folded_play_state_ = std::move(e);
  } else if (std::holds_alternative<AnchorEvent>(e)) {
    if (folded_anchor_) ++folded_;
    anchor_first_ = !folded_play_state_.has_value();
    folded_anchor_ = std::move(e);
  } else {
    ++folded_;  // the engine makes only anchors and play states
  }
}

void PendingEvents::move_folded_to(std::vector<EngineEvent>& out) {
  std::optional<EngineEvent>& first = anchor_first_ ? folded_anchor_ : folded_play_state_;
  std::optional<EngineEvent>& second = anchor_first_ ? folded_play_state_ : folded_anchor_;
  if (first) out.push_back(std::move(*first));
  if (second) out.push_back(std::move(*second));
  first.reset();
  second.reset();
  folding_ = false;
}

void PendingEvents::unfold() {
  // Waits for two free slots, so appending never reallocates; at 255 of 256 folding goes on.
  if (folding_ && list_.size() + 2 <= list_.capacity()) move_folded_to(list_);
}

std::vector<EngineEvent> PendingEvents::take_all() {
  std::vector<EngineEvent> out;
  // Reserved before the swap, so list_ receives this fresh room.
  out.reserve(kCapacity);
  out.swap(list_);
  move_folded_to(out);
  return out;
}

}  // namespace native_audio
