/*
 * Remembers the worst recent lateness as a value and a time, and computes its decay only when
 * asked.
 */
#include "native_audio/output/drop_margin.h"

#include <algorithm>
#include <cmath>

namespace native_audio {

// The cap is raised to at least the base, and a half-life of 0 becomes 1 to avoid dividing by
// zero.
DropMargin::DropMargin(std::uint64_t base_us, std::uint64_t cap_us, std::uint64_t half_life_us)
    : base_us_(base_us), cap_us_(std::max(cap_us, base_us)), half_life_us_(std::max<std::uint64_t>(half_life_us, 1)) {}

std::uint64_t DropMargin::late_us(std::uint64_t now_us) const {
  if (late_us_ == 0) return 0;
  const std::uint64_t age = now_us > late_at_us_ ? now_us - late_at_us_ : 0;
  const double kept = static_cast<double>(late_us_) *
                      std::exp2(-static_cast<double>(age) / static_cast<double>(half_life_us_));
  return static_cast<std::uint64_t>(kept);
}

void DropMargin::saw_late(std::uint64_t now_us, std::uint64_t late_us) {
  const std::uint64_t kept = this->late_us(now_us);
  // A smaller lateness is ignored until the remembered one has decayed to its size.
  if (late_us >= kept) {
    late_us_ = late_us;
    late_at_us_ = now_us;
  }
}

void DropMargin::request_at(std::uint64_t now_us) {
  if (requested_ && now_us > request_at_us_) {
    const std::uint64_t interval = now_us - request_at_us_;
    // A request 30 ms after the last, with 10 ms written between, is 20 ms late.
    if (interval > written_since_request_us_) saw_late(now_us, interval - written_since_request_us_);
  }
  requested_ = true;
  request_at_us_ = now_us;
  written_since_request_us_ = 0;
}

std::uint64_t DropMargin::keep_us(std::uint64_t now_us) const {
  return std::min(cap_us_, base_us_ + 2 * late_us(now_us));
}

}  // namespace native_audio
