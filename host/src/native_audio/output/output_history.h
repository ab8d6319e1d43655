// What a device back end wrote most recently, by absolute frame index, so that audio already queued
// on the device can be dropped without a click: the back end moves its write position back to a
// frame still queued, and the first frames it writes there crossfade from what was queued at those
// frames into the fresh render. Pure bookkeeping: the storage is sized once, at construction, and
// nothing after that allocates, locks or makes a system call (the device's I/O thread calls it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace native_audio {

class OutputHistory {
 public:
  // Keeps the last `capacity_frames` frames of `channels` interleaved channels; a drop crossfades
  // over `crossfade_frames` frames. Allocates.
  OutputHistory(std::size_t channels, std::size_t capacity_frames, std::size_t crossfade_frames);

  // Frames written so far: the absolute index of the next frame.
  std::uint64_t written() const { return written_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t crossfade_frames() const { return crossfade_; }

  // Where fresh audio may start when `queued` frames (what was written and not yet taken by the
  // device) are dropped, keeping the first `keep` of them, which may be taken while the drop is on
  // its way: the absolute frame, or nothing when too little would be dropped to cross from it (less
  // than a crossfade) or nothing is queued. The point is never older than what the history holds.
  std::optional<std::uint64_t> drop_point(std::uint64_t queued, std::uint64_t keep) const;

  // The write position moves back to `at` (a drop_point answer); the next crossfade_frames frames
  // written cross from what was written there before into what is written now.
  void drop_to(std::uint64_t at);

  // Records `frames` interleaved frames about to be written at written(), first mixing into them
  // what is left of a crossfade from a drop.
  void write(float* data, std::size_t frames);

 private:
  std::size_t channels_, capacity_, crossfade_;
  std::vector<float> ring_;  // frame f at (f % capacity_) * channels_
  std::uint64_t written_ = 0;
  std::uint64_t fade_from_ = 0;  // first frame of the armed crossfade
  std::uint64_t fade_end_ = 0;   // frames at or past this are written as they come
};

}  // namespace native_audio
