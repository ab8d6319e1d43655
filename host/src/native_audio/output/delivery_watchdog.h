// Compares what the render step delivered with what the transport intends, in 500 ms windows.
// Two divergent windows in a row declare a divergence ("stalled" or "silent"); the first sound
// window ends it. Publishes the divergence and the engine's table refusals in their slots, sends
// "delivery" / "table_refused" events and records edges, refusals and a periodic health summary.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "native_audio/engine/engine_events.h"
#include "native_audio/engine/event_queue.h"
#include "native_audio/engine/engine_feedback.h"
#include "native_audio/engine/lockfree_queue.h"
#include "native_audio/output/diag_emit.h"

namespace native_audio {

struct DeliveryState {
  std::string divergence;  // "stalled" or "silent"
  std::uint64_t device_gen = 0, source_gen = 0, elapsed_ms = 0;
  bool operator==(const DeliveryState&) const = default;
};
std::string delivery_state_json(const DeliveryState& s);

struct TableRefusalState {
  std::uint64_t gen = 0, epoch = 0;
  std::string reason;
  bool operator==(const TableRefusalState&) const = default;
};
std::string table_refusal_json(const TableRefusalState& s);

// A value behind its own lock; readers copy it out, writers replace it.
template <typename T>
class Slot {
 public:
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(std::optional<T> v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

namespace watchdog {

inline constexpr std::uint64_t kWindowMs = 500;
inline constexpr std::uint32_t kDebounceWindows = 2;
inline constexpr std::uint64_t kSoakHealthEvery = 60;
inline constexpr std::uint64_t kProductionHealthEvery = 1800;
inline constexpr std::uint32_t kProductionCap = 20;

struct SoakShared {
  std::shared_ptr<EventQueue> events;
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<DeliveryCounters> counters;
  std::shared_ptr<std::atomic<bool>> playing_flag;
  std::shared_ptr<std::atomic<std::uint32_t>> device_rate;
  std::shared_ptr<std::atomic<std::uint64_t>> device_gen;
  std::shared_ptr<EngineFeedback> feedback;
  std::shared_ptr<Slot<DeliveryState>> delivery_slot;
  std::shared_ptr<Slot<TableRefusalState>> table_refusal_slot;
};

struct Snapshot {
  std::uint64_t t_us = 0;
  std::uint64_t frames = 0, playing_frames = 0, callbacks = 0, contended = 0, overruns = 0, overrun_worst_us = 0;
  std::uint64_t device_gen = 0, gen = 0, epoch = 0;
  static Snapshot take(const SoakShared& s, std::uint64_t t_us);
};

enum class WindowClass { GenerationChange, NoOutput, NotPlaying, Stalled, PartlyPlaying, Healthy, Silent };
bool is_divergent(WindowClass c);
std::string_view class_kind(WindowClass c);  // "stalled" / "silent" for the divergent classes

struct WindowInputs {
  Snapshot prev, cur;
  std::uint32_t device_rate = 0;
  bool playing = false;
  float output_peak = 0, content_peak = 0, volume = 1;
};
WindowClass classify_window(const WindowInputs& w);

struct StartEdge {
  std::string kind;
  std::uint64_t start_us = 0, device_gen = 0, source_gen = 0;
};
struct EndEdge {
  std::string kind;
  std::uint64_t start_us = 0, end_us = 0;
  double duration_s = 0;
  std::string reason;
};
using Edge = std::variant<std::monostate, StartEdge, EndEdge>;

// The debounce: a candidate on the first divergent window, a divergence on the second.
class DivergenceTracker {
 public:
  Edge step(WindowClass c, std::uint64_t prev_t_us, std::uint64_t t_us, std::uint64_t device_gen, std::uint64_t gen);
  bool diverging() const { return div_.has_value(); }
  // The ongoing divergence's kind and length up to its last divergent window.
  std::optional<std::pair<std::string, double>> ongoing() const;

 private:
  struct Candidate { std::string kind; std::uint64_t start; };
  struct Divergence { std::string kind; std::uint64_t start, last; };
  std::optional<Candidate> cand_;
  std::optional<Divergence> div_;
};

// Production mode records the first `cap` items, then one notice, then nothing.
class RecordCap {
 public:
  enum class Decision { Record, Notice, Skip };
  explicit RecordCap(bool unlimited, std::uint32_t cap = kProductionCap) : unlimited_(unlimited), cap_(cap) {}
  Decision next();

 private:
  bool unlimited_;
  std::uint32_t cap_;
  std::uint64_t seen_ = 0;
};

struct DecodedRefusal {
  std::uint64_t gen = 0, epoch = 0;
  std::string reason;
};
// Epoch and reason from the refusal word, the generation whole from its own record.
DecodedRefusal decode_refusal(std::uint64_t word, std::uint64_t full_gen);
std::string_view refusal_reason_text(std::uint64_t code);

std::string fmt_dur(double seconds);

// One reporter; step() runs one window at engine-clock time t_us (the loop supplies real time).
class Reporter {
 public:
  Reporter(SoakShared shared, bool soak, DiagEmit diag = global_diag());
  void start(std::uint64_t t_us);
  void step(std::uint64_t t_us);

 private:
  void refusals();
  void record_edge(const Edge& edge, const WindowInputs& w);
  void health(const WindowInputs& w, std::uint64_t window_no);
  void send(EngineEvent e);

  SoakShared s_;
  bool soak_;
  DiagEmit diag_;
  Snapshot prev_;
  std::uint64_t start_us_ = 0;
  std::uint64_t refusal_baseline_ = 0;
  RecordCap edge_cap_, refusal_cap_;
  DivergenceTracker tracker_;
  std::uint64_t windows_ = 0;
  double playing_s_ = 0, healthy_playing_s_ = 0;
  std::uint64_t expired_ = 0, stalled_ = 0, silent_ = 0, div_count_ = 0;
  double div_total_s_ = 0, div_worst_s_ = 0;
  std::string div_worst_kind_;
  std::uint64_t contended_ = 0, overruns_ = 0, overrun_worst_us_ = 0;
  struct Summary {
    std::uint64_t playing_whole_s, div_count, stalled, silent, contended, overruns;
    bool diverging;
    bool operator==(const Summary&) const = default;
  };
  std::optional<Summary> last_summary_;
};

// Starts "native-audio-delivery"; stops when `stop` is set. None when the thread cannot start.
std::optional<std::thread> spawn_delivery_reporter(SoakShared shared, bool soak,
                                                   std::shared_ptr<std::atomic<bool>> stop);

}  // namespace watchdog
}  // namespace native_audio
