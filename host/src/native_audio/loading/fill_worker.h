// One thread per committed streamed source and table epoch that keeps the segments around the play
// head resident in the engine: it follows the engine's feedback, evicts what is no longer wanted,
// and reads, decodes, converts and installs one missing segment per pass. Transient read failures
// are held and retried; a changed source, a decode or conversion failure, a plan inconsistency or
// repeated install refusals end it with a reported exit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "native_audio/engine/engine_feedback.h"
#include "native_audio/engine/engine_messages.h"
#include "native_audio/engine/segment_table.h"
#include "native_audio/loading/analysis.h"
#include "native_audio/loading/analysis_sweep.h"
#include "native_audio/loading/byte_source.h"
#include "native_audio/loading/diag_sink.h"
#include "native_audio/loading/fill_window.h"

namespace native_audio::streamsrc {

struct FillConfig {
  std::uint64_t hold_step_ms = 100;
  std::uint64_t hold_max_ms = 2000;
  std::uint32_t report_every = 40;  // failed reads between two reports of one streak
  std::uint32_t max_refusal_rounds = 12;
};

// Read health, reported to the stream owner: the first and every report_every-th failed read of a
// streak, then its end.
struct ReadsFailing {
  std::chrono::steady_clock::time_point since;
  std::uint32_t streak = 0;
  std::string error;
  std::uint64_t segment = 0;
};
struct ReadsRecovered {
  std::uint32_t streak = 0;
};
using ReadHealth = std::variant<ReadsFailing, ReadsRecovered>;

namespace fill_exit {
struct Cancelled {};
struct EngineGone {};
struct SourceChanged { std::string text; };
struct DecodeFailed { std::string text; };
struct ConvertFailed { std::string text; };
struct PlanViolation { std::string text; };
struct InstallsRefused {
  std::uint32_t rounds = 0;
  std::string reason;
};
}  // namespace fill_exit
using FillExit = std::variant<fill_exit::Cancelled, fill_exit::EngineGone, fill_exit::SourceChanged, fill_exit::DecodeFailed,
                              fill_exit::ConvertFailed, fill_exit::PlanViolation, fill_exit::InstallsRefused>;
// The exit as shown in reports, e.g. SourceChanged("source changed: ...").
std::string fill_exit_debug(const FillExit& e);
bool fill_exit_reported(const FillExit& e);

// A sleep that the owner can cut short (pokes and stops).
class Parker {
 public:
  void park_for(std::chrono::milliseconds d);
  void unpark();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool token_ = false;
};

struct FillInputs {
  std::uint64_t gen = 0, epoch = 0;
  StreamGeometry geometry;
  SegmentPlan plan;
  std::unique_ptr<ByteSource> reader;
  std::function<bool(Cmd)> send;  // false once the engine channel is closed
  std::shared_ptr<EngineFeedback> feedback;
  std::shared_ptr<std::atomic<bool>> stop;
  std::function<void(ReadHealth)> on_reads;
  std::function<void(std::string)> on_fault;  // called once for a reported exit
  SharedAccumulator accumulator;              // when the streamed analysis is attached
  std::function<void()> on_thread_start;      // first thing on the fill thread (its priority)
  DiagSink diag = recorder_sink();
  // Seams for tests.
  MonoClock clock;
  std::function<void(std::chrono::milliseconds)> sleep;
};

FillExit run_fill(FillInputs& in, const FillConfig& cfg = {});

struct FillHandle {
  std::shared_ptr<std::atomic<bool>> stop;
  std::function<void()> unpark;
};

// Starts thread "native-audio-fill-<label>" ("commit" or "reopen"). It is never joined: it ends at
// its next check after the stop flag is set.
std::expected<FillHandle, std::string> spawn_fill(const std::string& label, FillInputs in);

bool fill_trace_enabled();

}  // namespace native_audio::streamsrc
