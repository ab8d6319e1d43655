// A device-free rig around the render step: queues, an engine, a fake clock and helpers that
// render and measure what a listener would hear.
#pragma once

#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "native_audio/engine/render_step.h"

namespace native_audio::testing {

// Puts the same sine in each channel. The phase is worked out afresh from the frame index in
// double precision, so no rounding error builds up over a long buffer. It starts at phase 0, so
// frame 0 is 0.0.
inline SharedBuffer sine_buffer(std::size_t channels, std::uint32_t rate, double seconds, double hz, float amp = 0.5f) {
  auto b = std::make_shared<SourceBuffer>();
  b->rate = rate;
  const auto n = static_cast<std::size_t>(std::llround(seconds * rate));
  b->channels.assign(channels, std::vector<float>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const float v = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    for (auto& c : b->channels) c[i] = v;
  }
  return b;
}

// A constant level makes a change between neighbouring output samples the engine's own doing,
// which suits tests of fades and clicks.
inline SharedBuffer dc_buffer(std::size_t channels, std::uint32_t rate, double seconds, float value) {
  auto b = std::make_shared<SourceBuffer>();
  b->rate = rate;
  b->channels.assign(channels, std::vector<float>(static_cast<std::size_t>(std::llround(seconds * rate)), value));
  return b;
}

inline NativeParams plain_params() { return NativeParams{}; }

// The queues, counters, flags and clock are shared pointers because the render environment holds
// them too. Commands only take effect when the step next runs, so a test sends, renders and then
// checks.
struct Harness {
  std::shared_ptr<CmdQueue> cmds = std::make_shared<CmdQueue>();
  std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>(4096);
  std::shared_ptr<DisposeQueue> dispose = std::make_shared<DisposeQueue>(4096);
  std::shared_ptr<EngineCell> cell;
  std::shared_ptr<DeliveryCounters> counters = std::make_shared<DeliveryCounters>();
  std::shared_ptr<std::atomic<bool>> playing = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint8_t>> state = std::make_shared<std::atomic<std::uint8_t>>(0);
  // Moved on only by render(); a direct call to the step leaves the time where it was.
  std::shared_ptr<std::uint64_t> clock_us = std::make_shared<std::uint64_t>(0);
  std::unique_ptr<RenderStep> step;
  std::size_t channels;
  std::uint32_t rate;
  std::optional<Positions> positions;
  // Starts at 2^32, so next_seq() first gives 2^32 + 1. Once a command has been accepted, a test
  // can use a small number such as 1 as a stale sequence.
  std::uint64_t seq_counter = (std::uint64_t{1} << 32);

  // `surround`: the device has the standard positions for its channel count and surround is on.
  explicit Harness(std::uint32_t device_rate = 48000, std::size_t device_channels = 2, std::size_t source_channels = 2,
                   std::size_t event_ring = 4096, bool surround = false)
      : events(std::make_shared<EventQueue>(event_ring)), channels(device_channels), rate(device_rate) {
    // Must be set before matrices_for() runs, which reads it. Without surround it stays empty and
    // the matrices are built with no device positions.
    if (surround) positions = layout::standard_channel_order(device_channels);
    auto mats = matrices_for(source_channels);
    cell = std::make_shared<EngineCell>(TransportEngine(device_rate, device_channels, mats));
    RenderEnv env;
    env.events = events;
    env.dispose = dispose;
    auto clk = clock_us;
    env.elapsed_us = [clk] { return *clk; };
    env.started = std::make_shared<std::atomic<bool>>(false);
    env.engine = cell;
    env.commands = std::make_shared<CmdReceiver>(cmds);
    env.playing_flag = playing;
    env.transport_state = state;
    env.counters = counters;
    env.channels = device_channels;
    env.rate = device_rate;
    step = std::make_unique<RenderStep>(std::move(env));
  }

  TransportEngine& engine() { return cell->engine; }

  // ASSERT_TRUE returns from this helper only: a failed push marks the test as failed, but the
  // test body runs on.
  void send(Cmd c) { ASSERT_TRUE(cmds->push(std::move(c))); }
  std::uint64_t next_seq() { return ++seq_counter; }

  SharedMatrices matrices_for(std::size_t source_channels) const {
    const auto R = layout::resolve_output(positions, positions.has_value(), 0, 1, channels);
    return std::make_shared<const MonitorMatrices>(
        MonitorMatrices::build(SourceLayout::absent(), source_channels, positions, channels, R));
  }
  // The matrices follow the buffer's own channel count. With no epoch given, a fresh one is drawn;
  // tests of epoch order pass their own.
  void install(SharedBuffer b, std::uint64_t gen = 1, std::optional<std::uint64_t> epoch = std::nullopt) {
    send(make_install_resident(gen, epoch.value_or(streamsrc::next_table_epoch()), b, matrices_for(b->channels.size())));
  }
  // A streamed source: a table of empty segments, filled and emptied as a fill worker would.
  struct Streamed {
    SharedBuffer whole;
    std::uint64_t seg_frames = 0, epoch = 0, gen = 1;
    // The test's own record, changed when a message is sent; it doesn't show whether the engine
    // accepted it.
    std::vector<bool> resident;
  };
  Streamed install_streamed(SharedBuffer whole, std::uint64_t seg_frames, std::uint64_t gen = 1) {
    Streamed s{whole, seg_frames, streamsrc::next_table_epoch(), gen, {}};
    const std::uint64_t total = whole->frames();
    // Rounds up, so a short last segment still counts: 100 frames in segments of 40 give 3.
    s.resident.assign((total + seg_frames - 1) / seg_frames, false);
    send(make_install_table(gen, whole->channels.size(), total, seg_frames, s.epoch, whole->rate,
                            matrices_for(whole->channels.size())));
    return s;
  }
  void fill_segment(Streamed& s, std::size_t index) {
    auto b = std::make_shared<SourceBuffer>();
    b->rate = s.whole->rate;
    // The last segment stops at the end of the audio: with 100 frames in segments of 40, index 2
    // covers frames 80 to 100 and is 20 long.
    const std::uint64_t from = index * s.seg_frames, to = std::min<std::uint64_t>(from + s.seg_frames, s.whole->frames());
    for (const auto& c : s.whole->channels)
      b->channels.emplace_back(c.begin() + static_cast<std::ptrdiff_t>(from), c.begin() + static_cast<std::ptrdiff_t>(to));
    send(cmd::InstallSegment{std::move(b), s.gen, s.epoch, index});
    s.resident[index] = true;
  }
  void evict_segment(Streamed& s, std::size_t index) {
    send(cmd::EvictSegment{s.gen, s.epoch, index});
    s.resident[index] = false;
  }
  // Keeps segments [first, first + count) resident and no others, as the fill window moves.
  void keep_window(Streamed& s, std::size_t first, std::size_t count) {
    // Only differences from the record are sent, so moving the window along by one segment costs
    // one fill and one eviction.
    for (std::size_t i = 0; i < s.resident.size(); ++i) {
      const bool want = i >= first && i < first + count;
      if (want && !s.resident[i]) fill_segment(s, i);
      if (!want && s.resident[i]) evict_segment(s, i);
    }
  }

  // Each transport helper takes a new sequence number, because the engine refuses one it has
  // already passed; gen must match the installed table.
  void play(double pos, NativeParams p = {}, std::uint64_t gen = 1) { send(cmd::Play{p, next_seq(), gen, pos}); }
  void sync(NativeParams p, std::uint64_t gen = 1) { send(cmd::Sync{p, next_seq(), gen}); }
  void stop(NativeParams p = {}, std::uint64_t gen = 1) { send(cmd::Stop{p, next_seq(), gen}); }

  // Renders `frames` device frames in callbacks of `period` frames; returns the interleaved output.
  std::vector<float> render(std::size_t frames, std::size_t period = 256) {
    std::vector<float> out;
    out.reserve(frames * channels);
    std::vector<float> buf(period * channels);
    std::size_t done = 0;
    while (done < frames) {
      // The last callback may be shorter: 24000 frames at a period of 256 make 93 full callbacks
      // and one of 192.
      const std::size_t n = std::min(period, frames - done);
      (*step)(buf.data(), n * channels, std::nullopt);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n * channels));
      // The clock moves after the callback, so the step sees the time at which its buffer began.
      // The division drops the fraction: 256 frames at 48000 Hz add 5333 us.
      done += n;
      *clock_us += n * 1000000ull / rate;
    }
    return out;
  }
  std::vector<EngineEvent> drain_events() {
    std::vector<EngineEvent> out;
    while (auto e = events->try_pop()) out.push_back(std::move(*e));
    return out;
  }
  // GCC 12 wrongly takes the dropped values' shared pointers for maybe uninitialised here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::size_t drain_dispose() {
    // Each popped value is destroyed within the loop, so its hold on a buffer ends here, on the
    // test's side.
    std::size_t n = 0;
    while (auto r = dispose->try_pop()) ++n;
    return n;
  }
#pragma GCC diagnostic pop
};

inline std::vector<float> channel_of(const std::vector<float>& interleaved, std::size_t channels, std::size_t ch) {
  std::vector<float> out;
  for (std::size_t i = ch; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

// Frequency from interpolated upward zero crossings between two sample indices.
inline double measure_hz(const std::vector<float>& x, std::size_t from, std::size_t to, double rate) {
  std::vector<double> crossings;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i < x.size(); ++i) {
    // Places the crossing between the two samples by straight line: -0.25 then 0.75 gives a
    // quarter of a sample after i - 1.
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) crossings.push_back(static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]));
  }
  if (crossings.size() < 3) return 0.0;
  // N crossings bound N - 1 periods: 11 crossings spread over 1200 samples at 48000 Hz give 400
  // Hz.
  return static_cast<double>(crossings.size() - 1) * rate / (crossings.back() - crossings.front());
}

// First and one-past-last sample whose level exceeds the threshold.
inline std::pair<std::size_t, std::size_t> sounding_span(const std::vector<float>& x, float threshold) {
  // If no sample exceeds the threshold the result is {x.size(), 0}, with first past last, which
  // marks silence.
  std::size_t first = x.size(), last = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > threshold) {
      first = std::min(first, i);
      last = i + 1;
    }
  }
  return {first, last};
}

inline double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(std::max<std::size_t>(to - from, 1)));
}

// Largest deviation from the sine recurrence x[n+1] = 2cos(w)x[n] - x[n-1]: a click shows as a spike.
inline double max_sine_residual(const std::vector<float>& x, std::size_t from, std::size_t to, double hz, double rate) {
  // The recurrence holds for any amplitude and phase, so only the frequency is needed. A sudden
  // offset of 0.1 in the signal leaves a residual of 0.1 at its first sample.
  const double k = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
  double worst = 0;
  for (std::size_t i = std::max<std::size_t>(from, 1); i + 1 < to && i + 1 < x.size(); ++i)
    worst = std::max(worst, std::fabs(x[i + 1] - k * x[i] + x[i - 1]));
  return worst;
}

inline double max_step(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double worst = 0;
  for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i < x.size(); ++i)
    worst = std::max(worst, static_cast<double>(std::fabs(x[i] - x[i - 1])));
  return worst;
}

}  // namespace native_audio::testing
