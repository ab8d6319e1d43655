/*
 * Keeps the owner's record of faults, stalls and streams that die early, and mirrors it outward. A
 * change to a fault or stall goes into the owner's own field, then into the slot that queries
 * read, and where it matters to the event queue. Reports from a fill worker pass through
 * current_incarnation first, so a worker already replaced cannot alter the state of the present
 * source. Stream deaths are counted across reopens, and a run of them ends in a fault through the
 * same record_fault path.
 */
#include "native_audio/output/owner_state.h"

#include <cstdio>
#include <thread>

namespace native_audio {

// Without a queue the event is dropped, so callers need no null check of their own.
void push_event(EventQueue* events, EngineEvent e) {
  if (events) events->push(std::move(e));
}

bool send_cmd(CmdQueue& queue, Cmd message) { return queue.push(std::move(message)); }

void OwnerState::record_fault(Slot<FaultRecord>& slot, EventQueue* events, std::uint64_t gen, std::string code,
                              std::string detail) {
  // The first fault stands until clear_fault: later ones change neither the slot nor the event
  // queue, so the original cause is what gets reported.
  if (fault) return;
  fault = FaultRecord{gen, std::move(code), std::move(detail)};
  slot.set(*fault);
  push_event(events, FaultEvent{gen, fault->code, fault->detail});
}

void OwnerState::clear_fault(Slot<FaultRecord>& slot) {
  fault.reset();
  slot.set(std::nullopt);
}

void OwnerState::clear_stall(Slot<StallRecord>& slot, EventQueue* events, Instant now) {
  // Taken out before the reset because the closing event below still needs its generation, start
  // time and streak.
  std::optional<StallRecord> s = std::move(stall);
  stall.reset();
  slot.set(std::nullopt);
  // The slot is emptied in either case, but the closing event is sent only if a stall was open, so
  // repeated recoveries stay silent.
  if (!s) return;
  const auto elapsed = now > s->since ? std::chrono::duration_cast<std::chrono::milliseconds>(now - s->since).count() : 0;
  push_event(events, StallEvent{s->gen, false, static_cast<std::uint64_t>(elapsed), s->streak, s->error});
}

namespace {
// The generation alone is not enough, as the epoch must also match the present fill; without a
// fill, fill_epoch is not considered at all.
bool current_incarnation(const OwnerState& st, bool has_fill, std::uint64_t fill_epoch, std::uint64_t gen,
                         std::uint64_t epoch) {
  return st.master && st.master->gen == gen && has_fill && fill_epoch == epoch;
}
}  // namespace

void OwnerState::handle_fill_fault(bool has_fill, std::uint64_t fill_epoch, Slot<FaultRecord>& fault_slot,
                                   Slot<StallRecord>& stall_slot, EventQueue* events, std::uint64_t gen,
                                   std::uint64_t epoch, const std::string& error, Instant now) {
  if (!current_incarnation(*this, has_fill, fill_epoch, gen, epoch)) {
    std::fprintf(stderr, "[native-audio] fill fault REFUSED (gen %llu, epoch %llu): not the current fill incarnation - %s\n",
                 (unsigned long long)gen, (unsigned long long)epoch, error.c_str());
    return;
  }
  // The fault is published before the stall is withdrawn, so a reader of both slots does not find
  // a moment with neither while the source is failing.
  record_fault(fault_slot, events, gen, "fill_failed", error);
  clear_stall(stall_slot, events, now);
}

void OwnerState::handle_fill_reads(bool has_fill, std::uint64_t fill_epoch, Slot<StallRecord>& stall_slot,
                                   EventQueue* events, std::uint64_t gen, std::uint64_t epoch, const FillReads& report,
                                   Instant now) {
  if (!current_incarnation(*this, has_fill, fill_epoch, gen, epoch)) {
    std::fprintf(stderr,
                 "[native-audio] fill read-health report REFUSED (gen %llu, epoch %llu): not the current fill incarnation - %s\n",
                 (unsigned long long)gen, (unsigned long long)epoch, fill_reads_debug(report).c_str());
    return;
  }
  if (std::holds_alternative<FillRecovered>(report)) {
    clear_stall(stall_slot, events, now);
    return;
  }
  const auto& f = std::get<FillFailing>(report);
  // Each failing report replaces the last record and sends its own event, so the streak and
  // elapsed time seen outside follow the worker's newest report.
  stall = StallRecord{f.error, f.since, gen, f.segment, f.streak};
  stall_slot.set(*stall);
  const auto elapsed = now > f.since ? std::chrono::duration_cast<std::chrono::milliseconds>(now - f.since).count() : 0;
  push_event(events, StallEvent{gen, true, static_cast<std::uint64_t>(elapsed), f.streak, f.error});
}

void OwnerState::judge_stream_death(Slot<FaultRecord>& fault_slot, EventQueue* events, const DiagEmit& diag) {
  // Taking the flag means one stream is judged once: a second call before another stream is armed
  // returns without counting.
  auto flag = std::move(started_flag);
  started_flag.reset();
  if (!flag) return;
  if (flag->load(std::memory_order_acquire)) {
    // A stream that did render proves the device can start, so the run of early deaths is broken.
    pre_callback_deaths = 0;
    return;
  }
  ++pre_callback_deaths;
  std::fprintf(stderr,
               "[native-audio] stream died BEFORE its first render callback (consecutive: %u) - the queued-start failure class\n",
               pre_callback_deaths);
  diag("native_audio.stream_died_before_start", diagnostics::LEVEL_WARN,
       "an opened output stream died before its first render callback", {{"consecutive", pre_callback_deaths}});
  // Deaths one and two are only reported; the third in a row becomes a fault. It needs a committed
  // source, whose generation the fault carries. Further deaths still count, but record_fault keeps
  // the fault already standing.
  if (pre_callback_deaths > 2 && master) {
    diag("native_audio.stream_start_terminal", diagnostics::LEVEL_ERROR,
         "repeated pre-callback stream deaths - terminal verdict for the committed source",
         {{"consecutive", pre_callback_deaths}, {"gen", master->gen}});
    record_fault(fault_slot, events, master->gen, "stream_start_failed",
                 "the output stream died before its first render callback " + std::to_string(pre_callback_deaths) +
                     " consecutive times: the device opens but never starts, so this source cannot sound");
  }
}

// For a stream replaced rather than dead. One that had rendered clears the count; one that had not
// leaves it as it was, so a replacement neither adds to the run nor hides it. Dropping the flag
// keeps a late death notice for the old stream from being counted.
void OwnerState::note_replaced_stream() {
  if (started_flag && started_flag->load(std::memory_order_acquire)) pre_callback_deaths = 0;
  started_flag.reset();
}

// Both generations must still match, so a divergence seen before a reopen or a new commit is no
// longer acted on; an empty slot gives false.
bool divergence_still_current(const Slot<DeliveryState>& slot, std::uint64_t device_gen, std::uint64_t source_gen) {
  auto d = slot.get();
  return d && d->device_gen == device_gen && d->source_gen == source_gen;
}

}  // namespace native_audio
