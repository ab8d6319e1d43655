// The commit state machine across the life of the output stream: commits while the stream is
// open, commits and cancels that arrive while it is reopened, and what an open attempt's outcome
// does to them. Runs on the owner thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "native_audio/output/owner_state.h"

namespace native_audio {

struct FillWorker {
  std::shared_ptr<std::atomic<bool>> stop;
  std::uint64_t epoch = 0;
  std::function<void()> unpark;
  void stop_now() const {
    if (stop) stop->store(true, std::memory_order_release);
  }
};

struct LivePhase {
  std::optional<FillWorker> fill;
  std::uint64_t newest_gen = 0;
  bool cancelled = false;
};
struct DeadPhase {
  std::uint64_t newest_gen = 0;
  bool cancelled = false;
};
using Phase = std::variant<LivePhase, DeadPhase>;

struct StagedCommit {
  CommitReply reply;
  CommitPayload payload;
  std::uint64_t gen = 0;
};

struct ReopeningPhase {
  std::optional<StagedCommit> staged;
  std::vector<ChannelPtr<bool>> parked_probes;
  std::uint64_t newest_gen = 0;
  bool cancelled = false;
};

struct CommitSinks {
  std::shared_ptr<CmdQueue> cmd;
  EventQueue* events = nullptr;
  OwnerSlots* slots = nullptr;
  std::function<void(const std::string&)> emit_stream_status;
  std::function<Instant()> now;
  DiagEmit diag = global_diag();
  // Streamed sources and analyses.
  std::shared_ptr<EngineFeedback> feedback;
  std::shared_ptr<std::atomic<std::uint8_t>> transport_state;
  std::function<void(Ctl)> send_ctl;  // fill faults and read health go back to the owner
  std::function<void(const AnalysisProgress&)> on_analysis;
  std::shared_ptr<AnalysisSlot> analysis_slot;
  std::function<void()> raise_fill_thread;  // run by each fill thread as it starts
};

struct OpenSuccess {
  AppliedOutput applied;
  std::optional<std::uint64_t> epoch;
  bool derived = false;
};
struct OpenFailure {
  std::string text;
  OpenErrorKind kind = OpenErrorKind::Other;
};
using OpenOutcome = std::variant<OpenSuccess, OpenFailure>;

// Process-wide count of staged commits refused at settlement (a broken invariant, reported).
extern std::atomic<std::uint64_t> SETTLEMENT_BACKSTOP_HITS;

// gen < newest, or gen == newest and cancelled: superseded. gen > newest takes over.
std::optional<refusal::Superseded> supersession(std::uint64_t& newest, bool& cancelled, std::uint64_t gen);
void apply_cancel(std::uint64_t& newest, bool& cancelled, std::uint64_t k);

CommitResult commit_live(LivePhase& live, OwnerState& st, CommitSinks& sinks, std::uint64_t gen,
                         CommitPayload payload);
ReopeningPhase commit_to_reopen(Phase phase);
void stage_commit(ReopeningPhase& r, std::uint64_t gen, CommitPayload payload, CommitReply reply);
void on_cancel(ReopeningPhase& r, std::uint64_t k);
Phase settle(ReopeningPhase r, const OpenOutcome& outcome, OwnerState& st, CommitSinks& sinks);

void reply_commit(const CommitReply& reply, CommitResult result);

}  // namespace native_audio
