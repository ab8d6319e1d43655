/*
 * Turns the owner's beacon word into verdicts on device calls and acts on them. BeaconOwner stores
 * one atomic word and wakes the watchdog when a call begins; watchdog_loop reads the word,
 * CallTracker judges it, and apply_all updates the shared slot, queues events and logs. Time is
 * counted in whole quiet poll periods, not read from a clock, so a reported duration is what was
 * observed rather than the exact length of the call.
 */
#include "native_audio/output/device_call_watchdog.h"

#include <cstdio>

#include "diagnostics/global.h"
#include "diagnostics/thread_name.h"

namespace native_audio::owner_watchdog {

std::string_view stage_name(std::uint8_t stage) {
  switch (stage) {
    case 1: return "entered";
    case 2: return "deriving";
    case 3: return "building";
    case 4: return "closing";
    case 5: return "querying";
    default: return "idle";
  }
}

// A word counts as a call only with a known stage in the low byte and a call number above it. The
// value 3, which set_stage() would leave after end(), has a stage but no call and is idle too.
bool word_is_idle(std::uint64_t word) {
  const std::uint8_t stage = static_cast<std::uint8_t>(word & 0xFF);
  return word < 256 || stage < 1 || stage > 5;
}

std::string unresponsive_to_json(const EngineUnresponsiveState& s) {
  return "{\"call\":" + std::to_string(s.call) + ",\"stage\":\"" + s.stage +
         "\",\"elapsed_ms\":" + std::to_string(s.elapsed_ms) + "}";
}

// Rounds up so that a threshold is not reached early: with 250 ms polls, 2000 ms is 8 polls and
// 5000 ms is 20; with 300 ms polls, 2000 ms becomes 7 polls, or 2100 ms.
static std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
std::uint64_t Thresholds::slow_polls() const { return ceil_div(slow_ms, std::max<std::uint64_t>(poll_ms, 1)); }
std::uint64_t Thresholds::unresponsive_polls() const {
  return ceil_div(unresponsive_ms, std::max<std::uint64_t>(poll_ms, 1));
}

// ---------------------------------------------------------------------------------------------
// Beacon.

BeaconOwner::~BeaconOwner() {
  // The owner is gone: the watchdog reports a flagged call as returned and ends.
  if (wake_) wake_->close();
}

// Call 3 in Building gives 3 * 256 + 3 = 771. The word is stored before the wake-up is sent; in
// the other order the watchdog could wake, read the idle word and sleep through the call.
void BeaconOwner::begin(DeviceCallStage stage) {
  const std::uint64_t call = next_call_.fetch_add(1, std::memory_order_relaxed);
  word_->store(call * 256 + static_cast<std::uint8_t>(stage), std::memory_order_release);
  if (wake_) wake_->send(1);
}

// The load and the store are separate steps, so begin(), set_stage() and end() must not run
// concurrently. The call number stays, which keeps the tracker's poll counts running across the
// change.
void BeaconOwner::set_stage(DeviceCallStage stage) {
  const std::uint64_t w = word_->load(std::memory_order_relaxed);
  word_->store((w & ~std::uint64_t{0xFF}) | static_cast<std::uint8_t>(stage), std::memory_order_release);
}

// No wake-up is needed: a watchdog that is timing the call sees the zero at its next poll.
void BeaconOwner::end() { word_->store(0, std::memory_order_release); }

Beacon Beacon::make() {
  auto word = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto wake = make_channel<int>();
  Beacon b;
  b.owner = std::make_shared<BeaconOwner>(word, wake);
  b.watcher = BeaconWatcher{word, wake};
  return b;
}

// ---------------------------------------------------------------------------------------------
// Tracker.

Verdict CallTracker::recovery() const {
  // Describes the call tracked so far, so it must run before call_ and the counters are
  // overwritten.
  return Verdict{VerdictKind::Recovery, std::string(stage_name(stage_)), call_, other_polls_ * t_.poll_ms};
}

std::vector<Verdict> CallTracker::observe(std::uint64_t word, bool full_poll) {
  std::vector<Verdict> out;
  if (word_is_idle(word)) {
    if (mode_ == Mode::Flagged) out.push_back(recovery());
    mode_ = Mode::Idle;
    return out;
  }
  const std::uint64_t call = word >> 8;
  const std::uint8_t stage = static_cast<std::uint8_t>(word & 0xFF);
  // A new number means the earlier call returned, even if the idle word between them went unseen.
  // This first sight adds no poll, because no full period of the call has been observed yet.
  if (mode_ == Mode::Idle || call != call_) {
    if (mode_ == Mode::Flagged) out.push_back(recovery());
    call_ = call;
    deriving_polls_ = other_polls_ = 0;
    slow_reported_ = false;
    mode_ = Mode::Watching;
  } else if (full_poll) {
    // Deriving time counts towards Slow but not towards Unresponsive. With the default thresholds,
    // 12 deriving polls and 19 others are long past the slow mark of 8, yet only the 20th other
    // poll flags the call.
    if (stage == static_cast<std::uint8_t>(DeviceCallStage::Deriving)) ++deriving_polls_;
    else ++other_polls_;
    const std::string name(stage_name(stage));
    if (!slow_reported_ && deriving_polls_ + other_polls_ >= t_.slow_polls()) {
      out.push_back({VerdictKind::Slow, name, call_, (deriving_polls_ + other_polls_) * t_.poll_ms});
      slow_reported_ = true;
    }
    // A flagged call yields an Update on each full poll, during Deriving too, although its
    // elapsed_ms then stands still.
    if (mode_ == Mode::Flagged) {
      out.push_back({VerdictKind::Update, name, call_, other_polls_ * t_.poll_ms});
    } else if (other_polls_ >= t_.unresponsive_polls()) {
      out.push_back({VerdictKind::Unresponsive, name, call_, other_polls_ * t_.poll_ms});
      mode_ = Mode::Flagged;
    }
  }
  // Kept for recovery(), since the idle word that ends a call no longer carries its stage.
  stage_ = stage;
  return out;
}

std::vector<Verdict> CallTracker::finish() {
  std::vector<Verdict> out;
  if (mode_ == Mode::Flagged) out.push_back(recovery());
  mode_ = Mode::Idle;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Effects.

void apply_all(const WatchdogSinks& sinks, const std::vector<Verdict>& verdicts) {
  for (const Verdict& v : verdicts) {
    diagnostics::Fields fields{{"call", v.call}, {"stage", v.stage}, {"elapsed_ms", v.elapsed_ms}};
    auto set_slot = [&](std::optional<EngineUnresponsiveState> value) {
      // The mutex stands for the pair: when slot_mu is set, slot must be set as well.
      if (!sinks.slot_mu) return;
      std::lock_guard lock(*sinks.slot_mu);
      *sinks.slot = std::move(value);
    };
    auto send = [&](bool unresponsive) {
      if (!sinks.events) return;
      EngineEvent e = EngineUnresponsiveEvent{unresponsive, v.call, v.stage, v.elapsed_ms};
      sinks.events->push(std::move(e));
    };
    switch (v.kind) {
      case VerdictKind::Slow:
        std::fprintf(stderr, "[native-audio][owner-watchdog] device call %llu slow: %llu ms observed, stage %s\n",
                     static_cast<unsigned long long>(v.call), static_cast<unsigned long long>(v.elapsed_ms),
                     v.stage.c_str());
        diagnostics::global::emit("native_audio.device_call_slow", diagnostics::LEVEL_WARN,
                                  "a device call on the stream owner thread is taking a long time", fields);
        break;
      case VerdictKind::Unresponsive:
        // The slot is filled before the event is queued, so a listener that reads the slot on that
        // event finds it updated.
        set_slot(EngineUnresponsiveState{v.stage, v.call, v.elapsed_ms});
        send(true);
        std::fprintf(stderr,
                     "[native-audio][owner-watchdog] ENGINE UNRESPONSIVE: device call %llu has not returned (%llu ms "
                     "observed in stage %s)\n",
                     static_cast<unsigned long long>(v.call), static_cast<unsigned long long>(v.elapsed_ms),
                     v.stage.c_str());
        diagnostics::global::emit(
            "native_audio.engine_unresponsive", diagnostics::LEVEL_ERROR,
            "the stream owner thread is wedged inside a device call; loads are refused until it returns", fields);
        break;
      case VerdictKind::Update:
        // Only the slot is refreshed; an event here would repeat every poll period.
        set_slot(EngineUnresponsiveState{v.stage, v.call, v.elapsed_ms});
        break;
      case VerdictKind::Recovery:
        set_slot(std::nullopt);
        send(false);
        std::fprintf(stderr,
                     "[native-audio][owner-watchdog] engine responsive again: device call %llu returned after %llu ms "
                     "observed in stage %s\n",
                     static_cast<unsigned long long>(v.call), static_cast<unsigned long long>(v.elapsed_ms),
                     v.stage.c_str());
        diagnostics::global::emit("native_audio.engine_responsive_again", diagnostics::LEVEL_WARN,
                                  "the device call the owner was wedged in has returned", fields);
        break;
    }
  }
}

void watchdog_loop(BeaconWatcher watcher, WatchdogSinks sinks, Thresholds t) {
  CallTracker tracker(t);
  int token = 0;
  for (;;) {
    // With no call to time, the thread blocks until begin() sends a token. Only its arrival
    // matters, not its value.
    if (tracker.idle()) {
      if (watcher.wake->recv(token) == RecvStatus::Closed) break;
      apply_all(sinks, tracker.observe(watcher.word->load(std::memory_order_acquire), false));
      continue;
    }
    const RecvStatus st = watcher.wake->recv_for(token, std::chrono::milliseconds(t.poll_ms));
    if (st == RecvStatus::Closed) break;
    // Only a timeout is a full quiet period; a token cuts the wait short, and counting it would
    // overstate the elapsed time.
    apply_all(sinks, tracker.observe(watcher.word->load(std::memory_order_acquire), st == RecvStatus::Timeout));
  }
  // Clears the slot and reports recovery if the owner went away while a call was still flagged.
  apply_all(sinks, tracker.finish());
}

std::expected<std::thread, std::string> spawn_device_call_watchdog(BeaconWatcher watcher, WatchdogSinks sinks,
                                                                   Thresholds t) {
  try {
    return std::thread([watcher = std::move(watcher), sinks = std::move(sinks), t]() mutable {
      diagnostics::set_current_thread_name("native-audio-owner-watchdog");
      watchdog_loop(std::move(watcher), std::move(sinks), t);
    });
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "[native-audio][owner-watchdog] thread failed to start: %s\n", e.what());
    diagnostics::global::emit("native_audio.owner_watchdog_failed", diagnostics::LEVEL_ERROR,
                              "the device-call watchdog could not start; native audio does not start without it",
                              {{"error", std::string(e.what())}});
    return std::unexpected("device-call watchdog thread failed to start: " + std::string(e.what()));
  }
}

}  // namespace native_audio::owner_watchdog
