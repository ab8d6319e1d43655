// Watches the stream owner's calls into the audio device. The owner marks each call on a beacon
// word (call number x 256 + stage); the watchdog thread polls it and reports a call that is slow
// (2 s), one that makes the engine unresponsive (5 s outside "deriving"), and its return.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "native_audio/engine/engine_events.h"
#include "native_audio/engine/event_queue.h"
#include "native_audio/engine/lockfree_queue.h"
#include "native_audio/output/channel.h"

namespace native_audio::owner_watchdog {

enum class DeviceCallStage : std::uint8_t { Entered = 1, Deriving = 2, Building = 3, Closing = 4, Querying = 5 };

std::string_view stage_name(std::uint8_t stage);
bool word_is_idle(std::uint64_t word);

struct EngineUnresponsiveState {
  std::string stage;
  std::uint64_t call = 0;
  std::uint64_t elapsed_ms = 0;
  bool operator==(const EngineUnresponsiveState&) const = default;
};
std::string unresponsive_to_json(const EngineUnresponsiveState& s);


struct Thresholds {
  std::uint64_t poll_ms = 250, slow_ms = 2000, unresponsive_ms = 5000;
  std::uint64_t slow_polls() const;
  std::uint64_t unresponsive_polls() const;
};

// Owner's half.
class BeaconOwner {
 public:
  BeaconOwner(std::shared_ptr<std::atomic<std::uint64_t>> word, ChannelPtr<int> wake)
      : word_(std::move(word)), wake_(std::move(wake)) {}
  ~BeaconOwner();
  BeaconOwner(const BeaconOwner&) = delete;
  BeaconOwner& operator=(const BeaconOwner&) = delete;
  // A new call in `stage`; wakes the watchdog.
  void begin(DeviceCallStage stage);
  // Same call, another stage; no wake-up.
  void set_stage(DeviceCallStage stage);
  void end();
  std::uint64_t word() const { return word_->load(std::memory_order_acquire); }
  const std::shared_ptr<std::atomic<std::uint64_t>>& shared_word() const { return word_; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> word_;
  ChannelPtr<int> wake_;
  std::atomic<std::uint64_t> next_call_{1};
};

struct BeaconWatcher {
  std::shared_ptr<std::atomic<std::uint64_t>> word;
  ChannelPtr<int> wake;
};

struct Beacon {
  std::shared_ptr<BeaconOwner> owner;
  BeaconWatcher watcher;
  static Beacon make();
};

enum class VerdictKind { Slow, Unresponsive, Update, Recovery };
struct Verdict {
  VerdictKind kind;
  std::string stage;
  std::uint64_t call = 0;
  std::uint64_t elapsed_ms = 0;
  bool operator==(const Verdict&) const = default;
};

// The watchdog's judgement, without threads or time: fed the beacon word after a wake-up
// (full_poll false) or after a whole quiet poll period (full_poll true).
class CallTracker {
 public:
  explicit CallTracker(Thresholds t = {}) : t_(t) {}
  std::vector<Verdict> observe(std::uint64_t word, bool full_poll);
  // The watchdog ends: a recovery for a flagged call.
  std::vector<Verdict> finish();
  bool idle() const { return mode_ == Mode::Idle; }

 private:
  enum class Mode { Idle, Watching, Flagged };
  Verdict recovery() const;
  Thresholds t_;
  Mode mode_ = Mode::Idle;
  std::uint64_t call_ = 0;
  std::uint8_t stage_ = 0;
  std::uint64_t deriving_polls_ = 0, other_polls_ = 0;
  bool slow_reported_ = false;
};

struct WatchdogSinks {
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<std::mutex> slot_mu;
  std::shared_ptr<std::optional<EngineUnresponsiveState>> slot;
};

void apply_all(const WatchdogSinks& sinks, const std::vector<Verdict>& verdicts);

// Runs until the wake channel is closed.
void watchdog_loop(BeaconWatcher watcher, WatchdogSinks sinks, Thresholds t);

// Starts "native-audio-owner-watchdog"; the error text when the thread cannot start.
std::expected<std::thread, std::string> spawn_device_call_watchdog(BeaconWatcher watcher, WatchdogSinks sinks,
                                                                   Thresholds t);

}  // namespace native_audio::owner_watchdog
