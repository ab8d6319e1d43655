// The stream owner's private state and its handlers of fill reports, faults and stream deaths.
// Everything here runs on the owner thread; the slots are how the front end's queries see it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "native_audio/output/delivery_watchdog.h"
#include "native_audio/output/diag_emit.h"
#include "native_audio/output/owner_messages.h"
#include "native_audio/output/output_backend.h"
#include "native_audio/engine/render_step.h"
#include "native_audio/output/stream_open.h"

namespace native_audio {

struct OwnerSlots {
  std::shared_ptr<Slot<FaultRecord>> fault = std::make_shared<Slot<FaultRecord>>();
  std::shared_ptr<Slot<StallRecord>> stall = std::make_shared<Slot<StallRecord>>();
  std::shared_ptr<Slot<OpenError>> open_error = std::make_shared<Slot<OpenError>>();
  std::shared_ptr<Slot<DeliveryState>> delivery = std::make_shared<Slot<DeliveryState>>();
};

struct OwnerState {
  std::optional<Master> master;
  std::optional<FaultRecord> fault;
  std::optional<StallRecord> stall;
  std::optional<Instant> retry_deadline;
  std::uint32_t busy_attempts = 0;
  std::shared_ptr<std::atomic<bool>> started_flag;
  std::uint32_t pre_callback_deaths = 0;
  bool surround = false;
  ReopenCause cause = ReopenCause::Initial;
  std::optional<AppliedOutput> applied;
  std::uint32_t device_rate = 0;
  analysis::Registry analyses;  // recent streamed analyses, reused when a file is committed again

  // The first fault stands until cleared; later ones are dropped.
  void record_fault(Slot<FaultRecord>& slot, EventQueue* events, std::uint64_t gen, std::string code,
                    std::string detail);
  void clear_fault(Slot<FaultRecord>& slot);
  void clear_stall(Slot<StallRecord>& slot, EventQueue* events, Instant now);
  void handle_fill_fault(bool has_fill, std::uint64_t fill_epoch, Slot<FaultRecord>& fault_slot,
                         Slot<StallRecord>& stall_slot, EventQueue* events, std::uint64_t gen, std::uint64_t epoch,
                         const std::string& error, Instant now);
  void handle_fill_reads(bool has_fill, std::uint64_t fill_epoch, Slot<StallRecord>& stall_slot, EventQueue* events,
                         std::uint64_t gen, std::uint64_t epoch, const FillReads& report, Instant now);
  // The open stream died: counts deaths before the first callback; the third in a row with a
  // committed source is terminal for it.
  void judge_stream_death(Slot<FaultRecord>& fault_slot, EventQueue* events, const DiagEmit& diag);
  // Before a reopen for a device change, preference or forced reopen: a stream that called back
  // ends the run of pre-callback deaths.
  void note_replaced_stream();
};

bool divergence_still_current(const Slot<DeliveryState>& slot, std::uint64_t device_gen, std::uint64_t source_gen);

// Pushes an engine message, waiting briefly while the queue is full. False when it is closed.
bool send_cmd(CmdQueue& queue, Cmd message);
void push_event(EventQueue* events, EngineEvent e);

}  // namespace native_audio
