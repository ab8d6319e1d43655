// The producers of a waveform analysis besides the fill: the sweep that reads the rest of a
// streamed source on its own (giving way to playback), and the pass over a whole decoded buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "native_audio/engine/engine_feedback.h"
#include "native_audio/engine/segment_table.h"
#include "native_audio/loading/analysis.h"
#include "native_audio/loading/byte_source.h"
#include "native_audio/loading/diag_sink.h"
#include "native_audio/loading/stream_probe.h"

namespace native_audio {

// The geometry of a streamed file's sample data.
struct StreamGeometry {
  std::size_t channels = 0;
  std::uint64_t data_offset = 0, data_len = 0, frames = 0;
  std::uint32_t rate = 0, block_align = 0;
  SampleEncoding encoding = SampleEncoding::I16;
  static StreamGeometry of(const StreamSpec& s) {
    return {s.channels, s.data_offset, s.data_len, s.frames, s.rate, s.block_align, s.encoding};
  }
};

// What the sweep watches to give way while playback waits for a missing segment.
struct SweepYield {
  std::shared_ptr<std::atomic<std::uint8_t>> transport_state;  // 2: playing but held at a hole
  std::shared_ptr<EngineFeedback> feedback;                    // hb_gen: the generation playing
};

struct SweepConfig {
  std::uint64_t backoff_step_ms = 100;
  std::uint64_t backoff_max_ms = 2000;
  std::uint64_t read_bytes = 4u << 20;
  double start_s = 24.0;
  std::uint64_t idle_ms = 300;
  std::chrono::milliseconds park{50};
  // Seams for tests: the clock and the park (a sleep that may end early).
  MonoClock clock;
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct SweepOutcome {
  enum class Kind { Complete, Cancelled, Failed } kind = Kind::Complete;
  std::string text;
};

namespace analysis {

// Reads every frame not yet covered, starting `start_s` in and wrapping to the start once the fill
// stops making progress. `stop` ends it like the accumulator's own cancel (a replaced source).
SweepOutcome run_sweep(Accumulator& acc, const StreamGeometry& geo, ByteSource& reader, const SweepYield* yield,
                       const SweepConfig& cfg, const std::atomic<bool>* stop = nullptr);

// Absorbs a whole decoded buffer one second at a time.
void whole_absorb(Accumulator& acc, const SourceBuffer& buffer, const std::atomic<bool>* stop = nullptr);

// Thread "native-audio-analysis-sweep": one reader from the factory, the sweep, then its report.
// A thread that cannot start marks the analysis failed.
void spawn_sweeper(SharedAccumulator acc, StreamGeometry geo, ByteSourceFactory factory,
                   std::optional<SweepYield> yield, std::shared_ptr<std::atomic<bool>> stop, DiagSink diag = recorder_sink());
// Thread "native-audio-analysis-whole".
void spawn_whole_absorb(SharedAccumulator acc, SharedBuffer buffer, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace analysis
}  // namespace native_audio
