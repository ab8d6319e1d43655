/*
 * Runs the loop that owns the output stream, taking control messages from an inbox and opening,
 * closing and reopening the stream in answer. Messages are handled according to whether the phase
 * is Live or Dead. A reopen folds queued messages into one attempt, closes the old stream, runs
 * the open sequence and lets settle choose the next phase. In Dead, a retry deadline can wake the
 * loop without a message. During playback, device and preference changes wait until the engine is
 * at rest, the stream dies or a forced reopen is accepted.
 */
#include "native_audio/output/stream_owner.h"

#include <cstdio>

namespace native_audio {

using owner_watchdog::DeviceCallStage;

// Chooses the wait before the next attempt; no delay means nothing is scheduled and the owner
// waits for a message. Busy failures walk the schedule: with steps of 100 and 300 ms and a cap of
// 1000, the first three failures in a row wait 100, 300 and 1000 ms.
RetryDecision retry_for(const RetryPolicy& policy, OpenErrorKind kind, std::uint32_t busy_attempts,
                        ReopenCause cause) {
  RetryDecision d;
  switch (kind) {
    case OpenErrorKind::DeviceBusy: {
      // Stops at the maximum, since wrapping to zero would start the schedule again.
      d.busy_attempts = busy_attempts == UINT32_MAX ? busy_attempts : busy_attempts + 1;
      const std::uint32_t a = d.busy_attempts;
      d.delay = std::chrono::milliseconds(a >= 1 && a <= policy.busy_schedule_ms.size() ? policy.busy_schedule_ms[a - 1]
                                                                                         : policy.busy_cap_ms);
      break;
    }
    case OpenErrorKind::DeviceGone:
    case OpenErrorKind::FormatRefused: d.busy_attempts = 0; break;
    case OpenErrorKind::Other:
      d.busy_attempts = 0;
      // Gives a single retry: that retry runs with the cause Scheduled, so failing the same way
      // again sets no delay unless another device change has arrived.
      if (cause == ReopenCause::DeviceChange) d.delay = std::chrono::milliseconds(policy.other_once_ms);
      break;
  }
  return d;
}

namespace {

// Holds the state of one owner loop. phase_ decides how a message is answered, st_ carries what
// must survive a reopen, such as the committed source and the busy count, and sinks_ bundles the
// outputs lent to the commit and settle functions.
class Owner {
 public:
  explicit Owner(OwnerShared& s) : s_(s) {
    st_.surround = s.surround;
    sinks_.cmd = s.cmd;
    // Borrowed, like slots below, so the shared block must outlive this object.
    sinks_.events = s.events.get();
    sinks_.slots = &s_.slots;
    sinks_.emit_stream_status = s.emit_stream_status;
    sinks_.now = s.now;
    sinks_.diag = s.diag;
    sinks_.feedback = s.feedback;
    sinks_.transport_state = s.transport_state;
    sinks_.send_ctl = s.send_ctl;
    sinks_.on_analysis = s.on_analysis;
    sinks_.analysis_slot = s.analysis_slot;
    sinks_.raise_fill_thread = s.raise_fill_thread;
  }

  void run() {
    if (s_.backend) s_.backend->prepare_owner_thread();
    st_.cause = ReopenCause::Initial;
    // The first open runs before any message is read, so commits sent early wait in the inbox
    // until it settles.
    phase_ = settle(ReopeningPhase{}, open_sequence(), st_, sinks_);
    for (;;) {
      Ctl m;
      const bool dead = std::holds_alternative<DeadPhase>(phase_);
      // Only Dead waits with a deadline; in Live the receive has no time limit.
      const std::optional<Instant> deadline = dead ? st_.retry_deadline : std::nullopt;
      const RecvStatus status = s_.inbox->recv(m, deadline);
      if (status == RecvStatus::Closed) break;
      if (status == RecvStatus::Timeout) {
        if (!dead) continue;
        // The open sequence clears or replaces the deadline whatever its result, so an expired one
        // does not fire twice.
        st_.cause = ReopenCause::Scheduled;
        reopen(std::nullopt);
        continue;
      }
      // False means the inbox closed during a deferral; both ways out of the loop reach the close
      // below.
      if (!handle(std::move(m))) break;
    }
    close_current();
  }

 private:
  // ---- the open sequence -----------------------------------------------------------------
  void park_engine() {
    std::lock_guard lock(s_.engine->mutex);
    TransportEngine& e = s_.engine->engine;
    e.park_for_reopen();
    // make_render drains this list too, but an open can fail before calling it, and the events
    // would then stay in the engine.
    for (auto& ev : e.events().take_all()) push_event(s_.events.get(), std::move(ev));
  }

  // Makes one attempt to open the stream and records the result in st_ and the slots. The beacon
  // starts first, so waiting for the engine lock is watched as well, and the playing flag and
  // transport state are cleared before the back end is called, so a slow or failed open does not
  // leave the old stream's values showing.
  OpenOutcome open_sequence() {
    s_.beacon->begin(DeviceCallStage::Entered);
    park_engine();
    s_.playing_flag->store(false);
    s_.transport_state->store(0);
    // A new flag for each open, so a late callback from an old stream cannot mark the new one as
    // started.
    auto started = std::make_shared<std::atomic<bool>>(false);

    std::vector<std::string> log;
    std::optional<OpenApplied> applied;
    OpenRefs refs;
    refs.beacon = s_.beacon.get();
    // Points into st_, which stays put because the open runs to its end on this thread.
    refs.master = st_.master ? &*st_.master : nullptr;
    refs.log = &log;
    refs.latency_probe = s_.read_output_latency;
    refs.layout_probe = s_.read_output_layout;
    refs.surround = st_.surround;
    refs.elapsed_us = s_.elapsed_us;
    refs.engine = s_.engine;
    refs.reconfigure_lock_us = s_.reconfigure_lock_us;
    refs.dispose = s_.dispose;
    refs.events = s_.events;
    refs.applied = &applied;
    refs.commands = s_.commands;
    refs.started_flag = started;
    refs.playing_flag = s_.playing_flag;
    refs.transport_state = s_.transport_state;
    refs.counters = s_.counters;
    auto send_ctl = s_.send_ctl;
    // send_ctl is captured by value because the error callback lives on in the stream after this
    // function returns.
    OpenCallables calls = open_stream(std::move(refs), [send_ctl] { if (send_ctl) send_ctl(ctl::StreamDied{}); }, s_.diag);
    bool called = false;
    // The flag is captured by reference, so make_render may only be called before open returns.
    MakeRender make_render = [&called, inner = std::move(calls.make_render)](std::uint32_t rate, std::size_t ch) {
      called = true;
      return inner(rate, ch);
    };

    std::variant<std::unique_ptr<OutputStream>, OpenError> result =
        s_.backend ? s_.backend->open(std::move(make_render), std::move(calls.on_error))
                   : std::variant<std::unique_ptr<OutputStream>, OpenError>(OpenError::classify("no output backend"));
    for (const auto& line : log) std::fprintf(stderr, "[native-audio] %s\n", line.c_str());
    // A stream that never asked for its render callback has no link to the engine, so it is closed
    // and reported as a failure. This also guarantees that applied is set on the success path.
    if (std::holds_alternative<std::unique_ptr<OutputStream>>(result) && !called) {
      close_stream(std::move(std::get<std::unique_ptr<OutputStream>>(result)), s_.diag);
      result = OpenError{"backend returned Ok without calling make_render (contract breach)", OpenErrorKind::Other};
    }
    s_.beacon->end();

    if (auto* err = std::get_if<OpenError>(&result)) {
      st_.started_flag.reset();
      s_.slots.open_error->set(*err);
      // Takes the count before this failure and returns it with this one included; the caller's
      // copy is updated on the next line.
      const RetryDecision d = retry_for(s_.policy, err->kind, st_.busy_attempts, st_.cause);
      st_.busy_attempts = d.busy_attempts;
      const Instant now = s_.now();
      // A failure without a delay also clears any earlier deadline.
      st_.retry_deadline = d.delay ? std::optional<Instant>(now + *d.delay) : std::nullopt;
      diagnostics::Fields f{{"code", std::string(open_error_kind_name(err->kind))},
                            {"error", diagnostics::global::scrub(err->message)},
                            {"retry_attempt", err->kind == OpenErrorKind::DeviceBusy ? st_.busy_attempts : 0u},
                            {"cause", std::string(cause_text(st_.cause))}};
      if (d.delay) f.emplace("retry_in_ms", static_cast<std::uint64_t>(d.delay->count()));
      // Only the first busy failure in a row is a warning; the scheduled repeats are logged at
      // info level.
      const bool quiet = err->kind == OpenErrorKind::DeviceBusy && st_.busy_attempts > 1;
      s_.diag("native_audio.stream_open_failed", quiet ? diagnostics::LEVEL_INFO : diagnostics::LEVEL_WARN,
              "the output stream failed to open - the owner settles Dead until demand, a device change, or a scheduled "
              "retry reopens it",
              std::move(f));
      return OpenFailure{err->message, err->kind};
    }

    // The old stream must already be closed, otherwise this assignment would destroy it outside
    // the exception handling in close_stream.
    stream_ = std::move(std::get<std::unique_ptr<OutputStream>>(result));
    // Success ends the busy run, so a later busy failure starts again at the first delay.
    st_.busy_attempts = 0;
    st_.retry_deadline.reset();
    s_.slots.open_error->set(std::nullopt);
    st_.started_flag = started;
    const OpenApplied& a = *applied;  // make_render ran, so it is set
    s_.device_rate->store(a.output.rate);
    s_.device_gen->store(a.device_gen);
    const std::string layout = layout::device_layout_summary(a.output.device_layout);
    const std::string pair =
        std::to_string(a.output.resolution.front_left) + "-" + std::to_string(a.output.resolution.front_right);
    s_.diag("native_audio.stream_opened", diagnostics::LEVEL_INFO, "output stream opened",
            {{"rate", a.output.rate},
             {"channels", a.output.channels},
             {"layout", layout},
             {"stereo_pair", pair},
             {"surround", a.output.resolution.surround_active},
             {"voice_width", a.output.resolution.active_count},
             {"cause", std::string(cause_text(st_.cause))}});
    std::fprintf(stderr, "[native-audio] output config applied: rate=%u channels=%zu layout=%s stereo_pair=%s surround=%s width=%zu\n",
                 a.output.rate, a.output.channels, layout.c_str(), pair.c_str(),
                 a.output.resolution.surround_active ? "on" : "off", a.output.resolution.active_count);
    // The last value is true only if a committed source was derived for this device; the stream
    // can open with it false, for instance after a failed resample.
    return OpenSuccess{a.output, a.epoch, st_.master.has_value() && a.epoch.has_value()};
  }

  void close_current() {
    if (!stream_) return;
    s_.beacon->begin(DeviceCallStage::Closing);
    // Moving the stream out leaves stream_ null, so a second call does nothing.
    close_stream(std::move(stream_), s_.diag);
    s_.beacon->end();
  }

  // ---- reopen ----------------------------------------------------------------------------
  void refused_fill_line(const char* what, std::uint64_t gen, std::uint64_t epoch, const char* where,
                         const std::string& detail) {
    std::fprintf(stderr, "[native-audio] %s REFUSED (gen %llu, epoch %llu): no fill incarnation exists in %s - %s\n", what,
                 (unsigned long long)gen, (unsigned long long)epoch, where, detail.c_str());
  }

  void stage_or_park(ReopeningPhase& r, Ctl m) {
    // Folds a message into the coming reopen instead of starting another. Causes and preferences
    // go into st_, where the open sequence reads them; commits and liveness replies are kept in r,
    // which is later handed to settle.
    std::visit(
        [&](auto& msg) {
          using T = std::decay_t<decltype(msg)>;
          if constexpr (std::is_same_v<T, ctl::DeviceChanged>) {
            st_.cause = ReopenCause::DeviceChange;
          } else if constexpr (std::is_same_v<T, ctl::SurroundPref>) {
            st_.surround = msg.enabled;
            // A device change outranks a preference in either order of arrival, because retry_for
            // grants its extra retry only to that cause.
            if (st_.cause != ReopenCause::DeviceChange) st_.cause = ReopenCause::Preference;
          } else if constexpr (std::is_same_v<T, ctl::Commit>) {
            stage_commit(r, msg.request_id, std::move(msg.payload), std::move(msg.reply));
          } else if constexpr (std::is_same_v<T, ctl::CancelLoad>) {
            on_cancel(r, msg.request_id);
          } else if constexpr (std::is_same_v<T, ctl::Liveness>) {
            r.parked_probes.push_back(std::move(msg.reply));
          } else if constexpr (std::is_same_v<T, ctl::FillFault>) {
            refused_fill_line("fill fault", msg.gen, msg.epoch, "Reopening", msg.error);
          } else if constexpr (std::is_same_v<T, ctl::FillReadsReport>) {
            refused_fill_line("fill read-health report", msg.gen, msg.epoch, "Reopening", fill_reads_debug(msg.report));
          }
          // ForceReopen, StreamDied, Poke: dropped; the reopen under way covers them.
        },
        m);
  }

  void reopen(std::optional<Ctl> trigger) {
    // phase_ is moved from until settle assigns it again, so handlers must not use their LivePhase
    // or DeadPhase reference after calling reopen.
    ReopeningPhase r = commit_to_reopen(std::move(phase_));
    // The trigger goes in ahead of the queued messages, which keeps the order of arrival. Draining
    // the inbox before the open means five waiting device changes cost one open; anything that
    // arrives later is read after settling.
    if (trigger) stage_or_park(r, std::move(*trigger));
    Ctl queued;
    while (s_.inbox->try_recv(queued) == RecvStatus::Value) stage_or_park(r, std::move(queued));
    close_current();
    const OpenOutcome outcome = open_sequence();
    phase_ = settle(std::move(r), outcome, st_, sinks_);
  }

  // ---- the device-change deferral ----------------------------------------------------------
  void record_force_reopen_refused(const ctl::ForceReopen& f) {
    s_.diag("native_audio.force_reopen_refused", diagnostics::LEVEL_WARN,
            "a forced reopen arrived for a divergence that is no longer current - refusing, so the SONVEX-119 "
            "exemption is never spent on healthy audio",
            {{"device_gen", f.device_gen}, {"source_gen", f.source_gen}});
  }

  // Messages answered the same way while live, whether or not a device-change reopen is being
  // deferred: commits, cancels, liveness probes, fill reports and pokes.
  template <class T>
  void answer_live(LivePhase& live, T& msg) {
    if constexpr (std::is_same_v<T, ctl::Commit>) {
      reply_commit(msg.reply, commit_live(live, st_, sinks_, msg.request_id, std::move(msg.payload)));
    } else if constexpr (std::is_same_v<T, ctl::CancelLoad>) {
      apply_cancel(live.newest_gen, live.cancelled, msg.request_id);
    } else if constexpr (std::is_same_v<T, ctl::Liveness>) {
      msg.reply->send(true);
    } else if constexpr (std::is_same_v<T, ctl::FillFault>) {
      // Without a fill the epoch is passed as 0, and has_fill is what tells the handler to
      // disregard it.
      st_.handle_fill_fault(live.fill.has_value(), live.fill ? live.fill->epoch : 0, *s_.slots.fault,
                            *s_.slots.stall, s_.events.get(), msg.gen, msg.epoch, msg.error, s_.now());
    } else if constexpr (std::is_same_v<T, ctl::FillReadsReport>) {
      st_.handle_fill_reads(live.fill.has_value(), live.fill ? live.fill->epoch : 0, *s_.slots.stall,
                            s_.events.get(), msg.gen, msg.epoch, msg.report, s_.now());
    } else if constexpr (std::is_same_v<T, ctl::Poke>) {
      if (live.fill && live.fill->unpark) live.fill->unpark();
    }
  }

  // False when the inbox ended while waiting.
  bool defer_device_change(LivePhase& live) {
    // Keeps serving messages until the engine can be parked for the reopen. The atomic transport
    // state is a cheap first test; when it does not ask for a wait, the engine's own flags decide
    // under its lock.
    bool deferring = true;
    for (;;) {
      bool wait = deferring && s_.transport_state->load() == 1;
      if (!wait) {
        std::unique_lock lock(s_.engine->mutex);
        TransportEngine& e = s_.engine->engine;
        // Playing while held counts as rest. The test and the parking share one hold of the mutex,
        // so playback cannot start between them.
        if (deferring && e.playing && !e.held) {
          wait = true;
        } else {
          e.park_for_reopen();
          for (auto& ev : e.events().take_all()) push_event(s_.events.get(), std::move(ev));
          lock.unlock();
          s_.playing_flag->store(false);
          s_.transport_state->store(0);
          return true;
        }
      }
      Ctl m;
      // The limited wait makes the loop look at the transport again even when no message arrives.
      const RecvStatus status = s_.inbox->recv(m, s_.now() + s_.defer_step);
      if (status == RecvStatus::Closed) return false;
      if (status == RecvStatus::Timeout) continue;
      bool end_now = false;
      std::visit(
          [&](auto& msg) {
            using T = std::decay_t<decltype(msg)>;
            if constexpr (std::is_same_v<T, ctl::DeviceChanged>) {
              st_.cause = ReopenCause::DeviceChange;
            } else if constexpr (std::is_same_v<T, ctl::ForceReopen>) {
              if (divergence_still_current(*s_.slots.delivery, msg.device_gen, msg.source_gen)) {
                s_.diag("native_audio.force_reopen", diagnostics::LEVEL_INFO,
                        "reopening the output stream on request, ending the SONVEX-119 deferral", {});
                // Leaves the loop after the visit without changing the cause, since the reopen
                // still answers the change that was being deferred.
                end_now = true;
              } else {
                record_force_reopen_refused(msg);
              }
            } else if constexpr (std::is_same_v<T, ctl::StreamDied>) {
              st_.judge_stream_death(*s_.slots.fault, s_.events.get(), s_.diag);
              // A dead stream has no playback left to protect, so the next pass parks the engine
              // whatever its flags say.
              deferring = false;
            } else if constexpr (std::is_same_v<T, ctl::SurroundPref>) {
              // Only stored, as the pending reopen will apply it; switching back to the old value
              // does not cancel that reopen.
              st_.surround = msg.enabled;
            } else {
              answer_live(live, msg);
            }
          },
          m);
      if (end_now) {
        // The forced reopen parks the engine like any other.
        park_engine();
        s_.playing_flag->store(false);
        s_.transport_state->store(0);
        return true;
      }
    }
  }

  // ---- the receive loop ---------------------------------------------------------------------
  // False when the owner should stop.
  bool handle(Ctl m) {
    if (auto* live = std::get_if<LivePhase>(&phase_)) return handle_live(*live, std::move(m));
    // std::get throws if the phase is neither Live nor Dead, so settle has to leave one of the
    // two.
    return handle_dead(std::get<DeadPhase>(phase_), std::move(m));
  }

  bool handle_live(LivePhase& live, Ctl m) {
    return std::visit(
        [&](auto& msg) -> bool {
          using T = std::decay_t<decltype(msg)>;
          if constexpr (std::is_same_v<T, ctl::DeviceChanged>) {
            st_.cause = ReopenCause::DeviceChange;
            // live still refers to phase_ here, so commits and cancels answered during the wait
            // change the phase that the reopen then takes over.
            if (!defer_device_change(live)) return false;
            // Comes before reopen because the open sequence replaces started_flag, which belongs
            // to the stream being replaced.
            st_.note_replaced_stream();
            reopen(std::nullopt);
          } else if constexpr (std::is_same_v<T, ctl::ForceReopen>) {
            // The generations must match the current divergence, so a late request about an
            // earlier device or source does not interrupt playback. An accepted one reopens at
            // once, even while playing.
            if (divergence_still_current(*s_.slots.delivery, msg.device_gen, msg.source_gen)) {
              s_.diag("native_audio.force_reopen", diagnostics::LEVEL_INFO,
                      "reopening the output stream on request, exempt from the SONVEX-119 deferral", {});
              st_.cause = ReopenCause::Forced;
              st_.note_replaced_stream();
              reopen(std::nullopt);
            } else {
              record_force_reopen_refused(msg);
            }
          } else if constexpr (std::is_same_v<T, ctl::StreamDied>) {
            // Judged before the reopen for the same reason, while started_flag still belongs to
            // the stream that died.
            st_.judge_stream_death(*s_.slots.fault, s_.events.get(), s_.diag);
            st_.cause = ReopenCause::StreamDeath;
            reopen(std::nullopt);
          } else if constexpr (std::is_same_v<T, ctl::SurroundPref>) {
            // Repeating the current preference costs no reopen.
            if (msg.enabled != st_.surround) {
              st_.surround = msg.enabled;
              st_.cause = ReopenCause::Preference;
              if (!defer_device_change(live)) return false;
              st_.note_replaced_stream();
              reopen(std::nullopt);
            }
          } else {
            answer_live(live, msg);
          }
          return true;
        },
        m);
  }

  bool handle_dead(DeadPhase& dead, Ctl m) {
    return std::visit(
        [&](auto& msg) -> bool {
          using T = std::decay_t<decltype(msg)>;
          if constexpr (std::is_same_v<T, ctl::DeviceChanged>) {
            st_.cause = ReopenCause::DeviceChange;
            reopen(std::nullopt);
          } else if constexpr (std::is_same_v<T, ctl::ForceReopen>) {
            // With no stream open there is no playback to interrupt, so the request needs neither
            // the divergence check nor a deferral.
            st_.cause = ReopenCause::Forced;
            reopen(std::nullopt);
          } else if constexpr (std::is_same_v<T, ctl::StreamDied>) {
            st_.cause = ReopenCause::StreamDeath;
            reopen(std::nullopt);
          } else if constexpr (std::is_same_v<T, ctl::Commit> || std::is_same_v<T, ctl::Liveness>) {
            st_.cause = ReopenCause::Demand;
            // The message travels as the trigger, so its reply is carried into the reopen instead
            // of being answered before the attempt.
            reopen(Ctl{std::move(msg)});
          } else if constexpr (std::is_same_v<T, ctl::CancelLoad>) {
            apply_cancel(dead.newest_gen, dead.cancelled, msg.request_id);
          } else if constexpr (std::is_same_v<T, ctl::FillFault>) {
            refused_fill_line("fill fault", msg.gen, msg.epoch, "Dead", msg.error);
          } else if constexpr (std::is_same_v<T, ctl::FillReadsReport>) {
            refused_fill_line("fill read-health report", msg.gen, msg.epoch, "Dead", fill_reads_debug(msg.report));
          } else if constexpr (std::is_same_v<T, ctl::SurroundPref>) {
            // Kept for the next open; a preference alone does not wake a dead output.
            st_.surround = msg.enabled;
          }
          return true;
        },
        m);
  }

  OwnerShared& s_;
  OwnerState st_;
  CommitSinks sinks_;
  Phase phase_ = DeadPhase{};
  // Null in Dead, and from the close of one stream until the next successful open.
  std::unique_ptr<OutputStream> stream_;
};

}  // namespace

// Blocks the calling thread until the inbox closes, and returns with the stream closed.
void stream_owner_loop(OwnerShared& shared) {
  Owner owner(shared);
  owner.run();
}

}  // namespace native_audio
