// Gain ramps and the time map that tells a stretched voice which source position sounds when.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

namespace native_audio {

struct GainRamp {
  double t0 = 0, g0 = 1, t1 = 0, g1 = 1;

  static constexpr GainRamp unity() { return {0, 1, 0, 1}; }
  double at(double t) const {
    if (t <= t0 || t0 >= t1) return g0;
    if (t >= t1) return g1;
    return g0 + (g1 - g0) * (t - t0) / (t1 - t0);
  }
};

struct MapSegment {
  double src_pos = 0;
  double wall = 0;
  double rate = 1.0;
  double semitones = 0;
  double tonality_hz = 8000;
  double loop_start = 0;
  double loop_end = 0;
  bool running = false;
  // Set once the voice has moved this entry back by whole loops: positions before the loop start
  // are then the loop's tail, not a lead-in.
  bool wrapped = false;

  bool loops() const { return loop_end > loop_start; }
  // Position at engine time t (read backwards before `wall`), wrapped into the loop once past its end.
  double position_at(double t) const {
    if (!running) return src_pos;
    double p = src_pos + rate * (t - wall);
    if (loops() && (p >= loop_end || (wrapped && p < loop_start))) {
      const double len = loop_end - loop_start;
      double m = std::fmod(p - loop_start, len);
      if (m < 0) m += len;
      p = loop_start + m;
    }
    return p;
  }
  // Position continued without loop wrap (used when editing the map).
  double continued_at(double t) const { return running ? src_pos + rate * (t - wall) : src_pos; }
};

struct SegmentEdit {
  std::optional<double> src_pos, wall, at, rate, semitones, loop_start, loop_end;
  std::optional<bool> running;
};

// Ordered by wall, never empty. Fixed capacity so edits on the audio thread never allocate.
class TimeMap {
 public:
  static constexpr std::size_t kCapacity = 16;

  TimeMap() { reset(); }
  void reset() {
    n_ = 1;
    e_[0] = MapSegment{};
  }
  std::size_t size() const { return n_; }
  const MapSegment& operator[](std::size_t i) const { return e_[i]; }
  MapSegment& front() { return e_[0]; }
  const MapSegment& front() const { return e_[0]; }

  // The last entry whose wall is not after t, or the first when all are later.
  const MapSegment& current_at(double t) const {
    std::size_t k = 0;
    for (std::size_t i = 0; i < n_; ++i)
      if (e_[i].wall <= t) k = i;
    return e_[k];
  }
  double position_at(double t) const { return current_at(t).position_at(t); }

  // Drops leading entries that a time t has passed.
  void advance_to(double t) {
    while (n_ >= 2 && t >= e_[1].wall) pop_front();
  }

  void schedule(const SegmentEdit& edit, double now) {
    const double at = edit.at.value_or(now);
    MapSegment base = e_[n_ - 1];
    if (at <= e_[n_ - 1].wall) {
      while (n_ > 0 && e_[n_ - 1].wall >= at) {
        base = e_[n_ - 1];
        --n_;
      }
    }
    MapSegment next;
    next.wall = edit.wall.value_or(at);
    next.src_pos = edit.src_pos ? *edit.src_pos : base.continued_at(next.wall);
    next.rate = edit.rate.value_or(base.rate);
    next.semitones = edit.semitones.value_or(base.semitones);
    next.loop_start = edit.loop_start.value_or(base.loop_start);
    next.loop_end = edit.loop_end.value_or(base.loop_end);
    next.running = edit.running.value_or(base.running);
    next.tonality_hz = base.tonality_hz;
    if (n_ == kCapacity) pop_front();
    e_[n_++] = next;
    while (n_ >= 2 && at >= e_[1].wall) pop_front();
  }

 private:
  void pop_front() {
    for (std::size_t i = 1; i < n_; ++i) e_[i - 1] = e_[i];
    --n_;
  }
  std::array<MapSegment, kCapacity> e_{};
  std::size_t n_ = 1;
};

}  // namespace native_audio
