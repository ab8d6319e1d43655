// How much of what the device still holds queued a drop leaves alone: the frames the device may
// take before the rewrite reaches it. A fixed margin holds only while the device and our I/O thread
// keep time; on a starved machine either may go tens of milliseconds without running, and a device
// that read past the point where the rewrite starts plays the fresh render from its middle, a cut
// where a crossfade was meant. So the margin grows with the lateness seen lately (a request that
// came late, a render call that took long), and shrinks back slowly once the machine keeps time.
// Pure arithmetic on the times given: no clock, no lock, no allocation (the I/O thread calls it).
#pragma once

#include <cstdint>

namespace native_audio {

class DropMargin {
 public:
  // `base_us`: the margin on a machine that keeps time. The lateness remembered halves every
  // `half_life_us`; the margin never exceeds `cap_us`.
  DropMargin(std::uint64_t base_us, std::uint64_t cap_us, std::uint64_t half_life_us);

  // A lateness of `late_us` seen at `now_us`.
  void saw_late(std::uint64_t now_us, std::uint64_t late_us);

  // A request from the device reached us at `now_us`. The device asks as it plays, so the time
  // since the last request beyond the sound written since (wrote) is lateness: the device's, or
  // ours in answering.
  void request_at(std::uint64_t now_us);
  // Sound given to the device.
  void wrote(std::uint64_t written_us) { written_since_request_us_ += written_us; }

  // The margin to keep at `now_us`: the base and twice the lateness remembered, so that the next
  // stall as long as the worst lately still leaves the base.
  std::uint64_t keep_us(std::uint64_t now_us) const;

  // The lateness remembered at `now_us`.
  std::uint64_t late_us(std::uint64_t now_us) const;

 private:
  std::uint64_t base_us_, cap_us_, half_life_us_;
  std::uint64_t late_us_ = 0, late_at_us_ = 0;
  bool requested_ = false;
  std::uint64_t request_at_us_ = 0, written_since_request_us_ = 0;
};

}  // namespace native_audio
