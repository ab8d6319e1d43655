// The stream owner: the only code that opens, closes and reconfigures the output and commits
// sources. It opens at start, then serves Ctl messages; every open attempt ends in the commit
// phases' settlement (Live or Dead). Dead waits for demand, a device change, a forced reopen, a
// stream error or its retry deadline; device changes wait while the transport plays.
//
// Time and the message source are injected (OwnerInbox, now()) so the policy runs under a fake
// clock in tests.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "native_audio/output/channel.h"
#include "native_audio/output/commit_phases.h"
#include "native_audio/output/device_call_watchdog.h"
#include "native_audio/output/output_backend.h"

namespace native_audio {

struct RetryPolicy {
  std::array<std::uint64_t, 6> busy_schedule_ms{1000, 2000, 4000, 8000, 16000, 32000};
  std::uint64_t busy_cap_ms = 60000;
  std::uint64_t other_once_ms = 1500;
};

struct RetryDecision {
  std::uint32_t busy_attempts = 0;
  std::optional<std::chrono::milliseconds> delay;  // none: wait for a message
};
// The retry after a failed open of `kind`, given the busy attempts so far and the attempt's cause.
RetryDecision retry_for(const RetryPolicy& policy, OpenErrorKind kind, std::uint32_t busy_attempts,
                        ReopenCause cause);

// Where the owner's messages come from.
class OwnerInbox {
 public:
  virtual ~OwnerInbox() = default;
  // Waits for a message until the deadline (none: without limit).
  virtual RecvStatus recv(Ctl& out, std::optional<Instant> deadline) = 0;
  virtual RecvStatus try_recv(Ctl& out) = 0;
};

class ChannelInbox final : public OwnerInbox {
 public:
  explicit ChannelInbox(ChannelPtr<Ctl> ch) : ch_(std::move(ch)) {}
  RecvStatus recv(Ctl& out, std::optional<Instant> deadline) override {
    return deadline ? ch_->recv_until(out, *deadline) : ch_->recv(out);
  }
  RecvStatus try_recv(Ctl& out) override { return ch_->try_recv(out); }

 private:
  ChannelPtr<Ctl> ch_;
};

struct OwnerShared {
  RetryPolicy policy;
  std::shared_ptr<CmdQueue> cmd;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<OwnerInbox> inbox;
  std::function<void(Ctl)> send_ctl;  // for the callbacks the owner hands out
  std::shared_ptr<DisposeQueue> dispose;
  std::shared_ptr<owner_watchdog::BeaconOwner> beacon;
  std::function<std::uint64_t()> elapsed_us;  // the engine clock
  std::function<void(const std::string&)> emit_stream_status;
  std::shared_ptr<OutputBackend> backend;
  std::shared_ptr<EngineCell> engine;
  std::shared_ptr<CmdReceiver> commands;
  std::shared_ptr<std::atomic<std::uint32_t>> device_rate = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<bool>> playing_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint8_t>> transport_state = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> device_gen = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> reconfigure_lock_us = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<DeliveryCounters> counters = std::make_shared<DeliveryCounters>();
  std::shared_ptr<EngineFeedback> feedback = std::make_shared<EngineFeedback>();
  std::shared_ptr<AnalysisSlot> analysis_slot = std::make_shared<AnalysisSlot>();
  std::function<void(const AnalysisProgress&)> on_analysis;
  std::function<void()> raise_fill_thread;  // gives each fill thread its audio priority
  OwnerSlots slots;
  LayoutProbe read_output_layout;
  LatencyProbe read_output_latency;
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
  DiagEmit diag = global_diag();
  bool surround = false;
  // The deferral's wait between looks at the transport.
  std::chrono::milliseconds defer_step{200};
};

// Runs until the inbox reports the end (the runtime never ends it; tests do).
void stream_owner_loop(OwnerShared& shared);

}  // namespace native_audio
