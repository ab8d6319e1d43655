// The process-wide audio runtime: the channels and shared cells between the render step, the
// stream owner, the watchdogs and the commands, and the five long-lived threads
// ("native-audio-dispose", "-delivery", "-owner-watchdog", "-events", "-stream"). Made on the
// first command that needs audio; in the program it lives until the process exits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "native_audio/output/delivery_watchdog.h"
#include "native_audio/output/device_call_watchdog.h"
#include "native_audio/output/owner_state.h"
#include "native_audio/output/stream_owner.h"

namespace native_audio {

// What the shell gives the runtime.
struct RuntimeEnv {
  // Sends one front-end event (name, JSON payload text); failures are the shell's to ignore.
  std::function<void(std::string_view name, const std::string& json)> emit;
  std::function<std::shared_ptr<OutputBackend>()> make_backend;
  LayoutProbe read_output_layout;
  LatencyProbe read_output_latency;
  // The surround preference to start from (read when the runtime starts).
  std::function<bool()> desired_surround;
  // Run by each streaming fill thread as it starts: the system's audio priority for it.
  std::function<void()> raise_fill_thread;
  // Test seam: answers true for a thread name whose start should fail.
  std::function<bool(std::string_view thread)> refuse_thread;
};

struct Handle {
  std::shared_ptr<CmdQueue> cmd_tx;
  ChannelPtr<Ctl> ctl_tx;
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<std::atomic<std::uint32_t>> device_rate;
  std::shared_ptr<std::atomic<bool>> playing_flag;
  std::shared_ptr<std::atomic<std::uint8_t>> transport_state;
  std::shared_ptr<std::atomic<std::uint64_t>> device_gen;
  std::shared_ptr<DeliveryCounters> counters;
  std::shared_ptr<std::atomic<std::uint64_t>> reconfigure_lock_us;
  OwnerSlots slots;
  std::shared_ptr<Slot<TableRefusalState>> table_refusal_slot;
  std::shared_ptr<std::mutex> unresponsive_mu;
  std::shared_ptr<std::optional<owner_watchdog::EngineUnresponsiveState>> unresponsive;
  std::shared_ptr<std::atomic<std::uint64_t>> beacon_word;
  owner_watchdog::Thresholds watchdog_config;
  bool delivery_reporter_started = false;
  std::shared_ptr<EngineCell> engine;
  std::shared_ptr<EngineFeedback> feedback;
  std::shared_ptr<AnalysisSlot> analysis_slot;

  // Microseconds since started_at: the engine clock.
  std::uint64_t elapsed_us() const;
};

class Runtime {
 public:
  Handle handle;
  std::atomic<bool> engine_gone{false};

  ~Runtime();
  // Stops and joins the threads (tests; the program never tears the runtime down).
  void shutdown();

 private:
  friend std::expected<std::shared_ptr<Runtime>, std::string> start_runtime(const RuntimeEnv& env);
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  ChannelPtr<int> wake_;
  std::vector<std::thread> threads_;
};

// Builds a runtime and starts its threads; on a failure half way the threads already started are
// stopped before the error text is returned.
std::expected<std::shared_ptr<Runtime>, std::string> start_runtime(const RuntimeEnv& env);

// The once-initialised holder of the runtime. Concurrent first uses start it once.
class RuntimeSlot {
 public:
  std::expected<std::shared_ptr<Runtime>, std::string> get(const RuntimeEnv& env);
  std::shared_ptr<Runtime> if_started();
  // Runs f under the holder's lock with the runtime (or null) — the surround preference uses it so
  // a start at the same moment either sees the new preference or receives the message.
  void with_lock(const std::function<void(Runtime*)>& f);

 private:
  std::mutex mu_;
  std::shared_ptr<Runtime> rt_;
};

RuntimeSlot& RUNTIME();

bool soak_mode_from_env();

}  // namespace native_audio
