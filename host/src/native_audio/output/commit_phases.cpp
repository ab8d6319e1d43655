/*
 * Takes a new audio source into use and keeps commits orderly while the output stream is open,
 * being reopened or dead. commit_live runs a commit against an open stream: it refuses stale
 * requests, replaces the previous fill and analysis, and queues a table or buffer for the engine.
 * While the stream is reopened, stage_commit holds at most one commit and on_cancel can evict it;
 * settle then turns the open attempt's outcome into a live or dead phase and answers whoever is
 * still waiting. The pair newest_gen and cancelled travels through all phases, so a request
 * superseded before a reopen stays superseded after it.
 */
#include "native_audio/output/commit_phases.h"

#include <cstdio>

#include "native_audio/engine/resampler.h"
#include "native_audio/loading/analysis_sweep.h"
#include "native_audio/loading/fill_worker.h"

namespace native_audio {

// Raised in settle when a staged commit comes back as superseded after a successful open.
// stage_commit and on_cancel keep that from happening, so a count above zero means one of them no
// longer holds its rule.
std::atomic<std::uint64_t> SETTLEMENT_BACKSTOP_HITS{0};

// An empty reply is skipped, so a commit that nobody waits for needs no special case at the call
// sites.
void reply_commit(const CommitReply& reply, CommitResult result) {
  if (reply) reply->send(std::move(result));  // a loader that stopped waiting drops it
}

// Accepting a request also records it, so this is a check and an update in one. With newest 5 and
// not cancelled, gen 4 is refused, gen 5 passes again unchanged, and gen 6 passes and makes newest
// 6. If 5 was cancelled, gen 5 is refused too, while gen 6 passes and clears the flag. The update
// stays even when the commit fails later for another reason.
std::optional<refusal::Superseded> supersession(std::uint64_t& newest, bool& cancelled, std::uint64_t gen) {
  if (gen < newest) return refusal::Superseded{newest, cancelled};
  if (gen == newest && cancelled) return refusal::Superseded{newest, true};
  if (gen > newest) {
    newest = gen;
    cancelled = false;
  }
  return std::nullopt;
}

// A cancel may arrive before the commit it names. With newest 5, cancelling 7 sets newest to 7 and
// cancelled, so a later commit of 6 or 7 is refused and 8 goes through. Cancelling 4 changes
// nothing, because 5 has already replaced it.
void apply_cancel(std::uint64_t& newest, bool& cancelled, std::uint64_t k) {
  if (k >= newest) {
    newest = k;
    cancelled = true;
  }
}

namespace {

// `fill_error`: why a streamed source's fill could not start. Its fault is recorded after the
// clearing, so the page's check before adopting the source finds it.
void common_end(OwnerState& st, CommitSinks& sinks, std::uint64_t gen,
                const std::optional<std::string>& fill_error = std::nullopt) {
  st.clear_fault(*sinks.slots->fault);
  st.clear_stall(*sinks.slots->stall, sinks.events, sinks.now());
  if (fill_error)
    st.record_fault(*sinks.slots->fault, sinks.events, gen, "fill_failed",
                    "fill worker could not start: " + *fill_error);
  // The record needs the applied output's rate and layout, so nothing is logged before a first
  // successful open has filled st.applied.
  if (st.applied) {
    const auto& a = *st.applied;
    sinks.diag("native_audio.load_output_config", diagnostics::LEVEL_INFO,
               "source committed against the applied output configuration",
               {{"gen", gen},
                {"rate", a.rate},
                {"channels", a.channels},
                {"layout", layout::device_layout_summary(a.device_layout)},
                {"stereo_pair", std::to_string(a.resolution.front_left) + "-" + std::to_string(a.resolution.front_right)},
                {"source_layout", st.master ? layout::source_layout_summary(st.master->layout) : std::string("none")}});
  }
}

// The previous source's analysis stops reporting and producing; the new one reports under gen.
void hand_over_analysis(OwnerState& st, CommitSinks& sinks, std::uint64_t gen, const SharedAccumulator& next) {
  // Must run while st.master still describes the outgoing source, so both callers do it before
  // they assign the new master. When the new source shares the old accumulator this block is
  // skipped; otherwise the sweep that is still feeding it would be told to stop.
  if (st.master && st.master->analysis && st.master->analysis != next) {
    st.master->analysis->current.store(false, std::memory_order_release);
    st.master->analysis->gen.store(0, std::memory_order_release);
    if (st.master->analysis_stop) st.master->analysis_stop->store(true, std::memory_order_release);
  }
  // gen is stored before current, both with release, so a thread that sees current as true through
  // an acquire load also sees the new gen.
  next->gen.store(gen, std::memory_order_release);
  next->current.store(true, std::memory_order_release);
  if (sinks.analysis_slot) sinks.analysis_slot->publish(gen, next);
}

// The sweep can give way to playback only if it can see both the transport state and the engine
// feedback; with either one absent it gets no yield information at all.
std::optional<SweepYield> sweep_yield(const CommitSinks& sinks) {
  if (!sinks.transport_state || !sinks.feedback) return std::nullopt;
  return SweepYield{sinks.transport_state, sinks.feedback};
}

// Starts the fill of a streamed table; the error text when its thread cannot start.
std::expected<FillWorker, std::string> start_fill(const char* label, CommitSinks& sinks, std::uint64_t gen,
                                                  std::uint64_t epoch, const StreamSpec& spec, const SegmentPlan& plan,
                                                  SharedAccumulator acc) {
  // The worker runs on its own thread and can outlive this call, so the callbacks below capture
  // copies of the shared pointers and functions they need, not a reference to sinks.
  streamsrc::FillInputs in;
  in.gen = gen;
  in.epoch = epoch;
  in.geometry = StreamGeometry::of(spec);
  in.plan = plan;
  // A missing factory and a factory that returns null end the same way, as an error text before
  // any thread is started.
  in.reader = spec.reader_factory ? spec.reader_factory() : nullptr;
  if (!in.reader) return std::unexpected(std::string("no reader for the streamed source"));
  auto cmd = sinks.cmd;
  in.send = [cmd](Cmd c) { return send_cmd(*cmd, std::move(c)); };
  // Without shared feedback the worker gets a private object, so its inputs always hold a valid
  // one.
  in.feedback = sinks.feedback ? sinks.feedback : std::make_shared<EngineFeedback>();
  auto send_ctl = sinks.send_ctl;
  // Reports carry the gen and epoch this worker was started with, so one that arrives late can
  // still be matched to the table it belongs to.
  in.on_reads = [send_ctl, gen, epoch](streamsrc::ReadHealth h) {
    if (!send_ctl) return;
    FillReads r = std::holds_alternative<streamsrc::ReadsFailing>(h)
                      ? FillReads{FillFailing{std::get<streamsrc::ReadsFailing>(h).error,
                                              std::get<streamsrc::ReadsFailing>(h).since,
                                              std::get<streamsrc::ReadsFailing>(h).segment,
                                              std::get<streamsrc::ReadsFailing>(h).streak}}
                      : FillReads{FillRecovered{}};
    send_ctl(ctl::FillReadsReport{std::move(r), gen, epoch});
  };
  in.on_fault = [send_ctl, gen, epoch](std::string reason) {
    if (send_ctl) send_ctl(ctl::FillFault{std::move(reason), gen, epoch});
  };
  in.accumulator = std::move(acc);
  in.on_thread_start = sinks.raise_fill_thread;
  auto diag = sinks.diag;
  in.diag = [diag](std::string_view ev, std::uint8_t level, std::string_view msg, diagnostics::Fields f) {
    if (diag) diag(ev, level, msg, std::move(f));
  };
  auto h = streamsrc::spawn_fill(label, std::move(in));
  if (!h) return std::unexpected(h.error());
  // Only the stop flag, the epoch and the unpark function are kept. Nothing here joins the thread;
  // a worker is ended by raising its flag.
  return FillWorker{h->stop, epoch, h->unpark};
}

// Whatever can be refused because of the request itself (superseded, no description, no valid
// plan) is checked before the running fill, the analysis or st.master is touched. A bad request
// therefore leaves the current source as it was, although newest_gen may already have moved on.
CommitResult commit_streamed(LivePhase& live, OwnerState& st, CommitSinks& sinks, std::uint64_t gen,
                             StreamedPayload p) {
  if (auto s = supersession(live.newest_gen, live.cancelled, gen)) return std::unexpected(CommitRefusal{*s});
  if (!p.spec) return std::unexpected(CommitRefusal{refusal::ResampleFailed{"no stream description"}});
  const StreamSpec& spec = *p.spec;
  auto plan = SegmentPlan::make(spec.rate, st.device_rate, spec.frames);
  if (!plan) return std::unexpected(CommitRefusal{refusal::ResampleFailed{plan.error()}});
  // Before any output configuration has been applied there is no device layout to map to, so a
  // plain fold for the channel count is used.
  auto matrices = std::make_shared<const MonitorMatrices>(
      st.applied ? st.applied->matrices_for(spec.layout, spec.channels) : MonitorMatrices::fold(spec.channels));
  // The same epoch goes into the table install and into the fill worker, which ties the worker's
  // segments and reports to this table and not to an earlier one of the same gen.
  const std::uint64_t epoch = streamsrc::next_table_epoch();
  // stop_now raises a flag and returns at once, so the old worker may still run for a moment.
  // Resetting live.fill afterwards also ensures that a failed start below does not leave the old
  // worker recorded as the current one.
  if (live.fill) live.fill->stop_now();
  live.fill.reset();

  // The analysis: reused for a file version seen recently, else a new one with its sweep.
  const AnalysisSpec aspec{spec.frames, spec.channels, spec.rate, analysis_bucket_count(spec.frames, spec.rate)};
  SharedAccumulator acc;
  std::shared_ptr<std::atomic<bool>> sweep_stop;
  if (spec.etag)
    acc = st.analyses.lookup({*spec.etag, static_cast<std::uint64_t>(spec.file_id), spec.total_length, spec.frames,
                              spec.channels, spec.rate, spec.encoding});
  // The same file version is being committed again while its analysis is still the master's. The
  // existing stop flag is kept with it, so no second sweep is started and a later handover can
  // still stop the first.
  const bool same_as_master = acc && st.master && st.master->analysis == acc;
  if (same_as_master) {
    sweep_stop = st.master->analysis_stop;  // its sweep keeps running
  } else {
    // Without an etag the file version cannot be recognised, so the accumulator is neither looked
    // up nor stored and such a source is analysed anew.
    if (!acc) {
      acc = std::make_shared<Accumulator>(aspec, sinks.on_analysis);
      if (spec.etag)
        st.analyses.insert({*spec.etag, static_cast<std::uint64_t>(spec.file_id), spec.total_length, spec.frames,
                            spec.channels, spec.rate, spec.encoding},
                           acc);
    }
    // A reused analysis lost its sweep when it was replaced; a complete one needs none.
    if (acc->covered_frames() < spec.frames && !acc->cancelled.load()) {
      // A reused accumulator needs a new flag, because the one from its earlier sweep was raised
      // at handover. When no sweep is started sweep_stop stays null, which hand_over_analysis
      // allows for.
      sweep_stop = std::make_shared<std::atomic<bool>>(false);
      analysis::spawn_sweeper(acc, StreamGeometry::of(spec), spec.reader_factory, sweep_yield(sinks), sweep_stop);
    }
  }
  hand_over_analysis(st, sinks, gen, acc);
  // The stream description stays in the master because settle needs it to start another fill after
  // a reopen, when no commit payload is at hand.
  st.master = Master{gen, spec.layout, StreamedMaster{spec.channels, spec.frames, spec.rate, p.spec}, acc, sweep_stop};

  // The install is queued before the fill starts. The worker sends through the same command queue,
  // so the engine is handed the table ahead of the segments meant for it.
  if (!send_cmd(*sinks.cmd, make_install_table(gen, spec.channels, plan->total_dev_frames, plan->dev_seg_frames, epoch,
                                               st.device_rate, std::move(matrices))))
    return std::unexpected(CommitRefusal{refusal::EngineGone{}});

  // A worker that cannot start does not fail the commit. The table is already on its way to the
  // engine, so the caller gets CommitOk and the problem is passed to common_end as a fault.
  auto fill = start_fill("commit", sinks, gen, epoch, spec, *plan, acc);
  std::optional<std::string> fill_error;
  if (fill) {
    live.fill = std::move(*fill);
  } else {
    std::fprintf(stderr, "[native-audio] commit fill spawn failed: %s\n", fill.error().c_str());
    fill_error = fill.error();
  }
  common_end(st, sinks, gen, fill_error);
  return CommitOk{gen, st.device_rate};
}

// The counterpart for sources held fully in memory. As in the streamed case, a refused request or
// a failed conversion returns before the running fill or the master is changed.
CommitResult commit_whole(LivePhase& live, OwnerState& st, CommitSinks& sinks, std::uint64_t gen, WholePayload p) {
  if (auto s = supersession(live.newest_gen, live.cancelled, gen)) return std::unexpected(CommitRefusal{*s});
  if (!p.buffer) return std::unexpected(CommitRefusal{refusal::ResampleFailed{"no samples"}});
  SharedBuffer device_buf;
  // The prepared copy counts only if its rate is the device's current one. A copy made for 48000
  // Hz is passed over if the stream has since reopened at 44100 Hz, and the conversion starts
  // again from the source samples, so audio is not resampled twice.
  if (p.resampled && p.resampled->rate == st.device_rate) {
    device_buf = p.resampled;
  } else {
    auto converted = resample_planar(p.buffer->channels, p.buffer->rate, st.device_rate);
    if (!converted) return std::unexpected(CommitRefusal{refusal::ResampleFailed{converted.error()}});
    auto b = std::make_shared<SourceBuffer>();
    b->channels = std::move(*converted);
    b->rate = st.device_rate;
    device_buf = std::move(b);
  }
  const std::size_t channels = p.buffer->channels.size();
  auto matrices = std::make_shared<const MonitorMatrices>(
      st.applied ? st.applied->matrices_for(p.layout, channels) : MonitorMatrices::fold(channels));
  // The previous source may have been streamed. A resident buffer needs no worker, so live.fill
  // stays empty from here on.
  if (live.fill) live.fill->stop_now();
  live.fill.reset();
  // The analysis runs on the source-rate samples; only the engine gets the device-rate copy.
  const std::uint64_t frames = p.buffer->frames();
  auto acc = std::make_shared<Accumulator>(
      AnalysisSpec{frames, channels, p.buffer->rate, analysis_bucket_count(frames, p.buffer->rate)}, sinks.on_analysis);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  hand_over_analysis(st, sinks, gen, acc);
  analysis::spawn_whole_absorb(acc, p.buffer, stop);
  // The master keeps the source-rate buffer, not the device-rate copy, and the stop flag through
  // which the next handover can end this analysis.
  st.master = Master{gen, p.layout, WholeMaster{p.buffer}, acc, stop};
  const std::uint64_t epoch = streamsrc::next_table_epoch();
  if (!send_cmd(*sinks.cmd, make_install_resident(gen, epoch, std::move(device_buf), std::move(matrices))))
    return std::unexpected(CommitRefusal{refusal::EngineGone{}});
  common_end(st, sinks, gen);
  return CommitOk{gen, st.device_rate};
}

}  // namespace

CommitResult commit_live(LivePhase& live, OwnerState& st, CommitSinks& sinks, std::uint64_t gen,
                         CommitPayload payload) {
  if (auto* s = std::get_if<StreamedPayload>(&payload)) return commit_streamed(live, st, sinks, gen, std::move(*s));
  return commit_whole(live, st, sinks, gen, std::move(std::get<WholePayload>(payload)));
}

// The old fill is stopped because settle plans the segments again for the new device rate and
// starts its own worker. The source itself lives in OwnerState and is not affected; the new phase
// starts with nothing staged and no parked probes.
ReopeningPhase commit_to_reopen(Phase phase) {
  ReopeningPhase r;
  if (auto* live = std::get_if<LivePhase>(&phase)) {
    if (live->fill) live->fill->stop_now();
    r.newest_gen = live->newest_gen;
    r.cancelled = live->cancelled;
  } else {
    const auto& dead = std::get<DeadPhase>(phase);
    r.newest_gen = dead.newest_gen;
    r.cancelled = dead.cancelled;
  }
  return r;
}

// Afterwards the staged commit has gen equal to newest_gen and is not cancelled, which settle
// relies on. With 5 staged, a commit of 6 takes its place and 5 is answered as superseded by 6. A
// second commit of 5 also displaces the first, so no reply is left unanswered.
void stage_commit(ReopeningPhase& r, std::uint64_t gen, CommitPayload payload, CommitReply reply) {
  if (auto s = supersession(r.newest_gen, r.cancelled, gen)) {
    reply_commit(reply, std::unexpected(CommitRefusal{*s}));
    return;
  }
  std::optional<StagedCommit> displaced = std::move(r.staged);
  r.staged = StagedCommit{std::move(reply), std::move(payload), gen};
  if (displaced)
    reply_commit(displaced->reply, std::unexpected(CommitRefusal{refusal::Superseded{r.newest_gen, r.cancelled}}));
}

// With 5 staged, cancelling 5 or 6 evicts it and answers it as superseded, while cancelling 4
// leaves it alone. Evicting here keeps a cancelled commit from waiting until the open attempt
// ends.
void on_cancel(ReopeningPhase& r, std::uint64_t k) {
  apply_cancel(r.newest_gen, r.cancelled, k);
  if (r.staged && (r.staged->gen != r.newest_gen || r.cancelled)) {
    auto staged = std::move(*r.staged);
    r.staged.reset();
    reply_commit(staged.reply, std::unexpected(CommitRefusal{refusal::Superseded{r.newest_gen, r.cancelled}}));
  }
}

// Consumes the reopening phase, so both outcomes must answer the parked probes and the staged
// commit before returning; after that nobody holds their reply channels here.
Phase settle(ReopeningPhase r, const OpenOutcome& outcome, OwnerState& st, CommitSinks& sinks) {
  auto& slots = *sinks.slots;
  if (auto* fail = std::get_if<OpenFailure>(&outcome)) {
    std::fprintf(stderr, "[native-audio] stream open failed: %s\n", fail->text.c_str());
    for (auto& p : r.parked_probes) p->send(false);
    // Faults are recorded under a source's gen, so with no master the failure is reported through
    // the stream status alone.
    if (st.master) st.record_fault(*slots.fault, sinks.events, st.master->gen, "stream_open_failed", fail->text);
    std::string status = "{\"state\":\"error\",\"error\":" + json_quote(fail->text) + ",\"code\":\"" +
                         std::string(open_error_kind_name(fail->kind)) + "\"";
    // The wait is given only when a retry is scheduled. A deadline 1500 ms ahead gives 1500, and
    // one that has already passed gives 0 instead of a negative number.
    if (st.retry_deadline) {
      const auto now = sinks.now();
      const auto ms = *st.retry_deadline > now
                          ? std::chrono::duration_cast<std::chrono::milliseconds>(*st.retry_deadline - now).count()
                          : 0;
      status += ",\"retry_in_ms\":" + std::to_string(ms);
    }
    status += "}";
    if (sinks.emit_stream_status) sinks.emit_stream_status(status);
    if (r.staged) {
      auto staged = std::move(*r.staged);
      // The staged commit is checked against the newest request once more, so that a superseded
      // one is told so and does not get the answer that no stream is live.
      if (staged.gen < r.newest_gen || (staged.gen == r.newest_gen && r.cancelled)) {
        reply_commit(staged.reply, std::unexpected(CommitRefusal{refusal::Superseded{r.newest_gen, r.cancelled}}));
      } else {
        reply_commit(staged.reply, std::unexpected(CommitRefusal{refusal::NoLiveStream{}}));
        r.newest_gen = staged.gen;
        r.cancelled = false;
      }
    }
    return DeadPhase{r.newest_gen, r.cancelled};
  }

  const auto& ok = std::get<OpenSuccess>(outcome);
  // The applied output and its rate are set before anything else, because the fill plan and a
  // staged commit below are worked out against them.
  st.applied = ok.applied;
  st.device_rate = ok.applied.rate;
  LivePhase live;
  if (st.master) {
    // A resident source needs no worker: its device-rate data has to come from the reopen itself,
    // which reports that through derived.
    if (std::holds_alternative<WholeMaster>(st.master->kind)) {
      if (!ok.derived)
        st.record_fault(*slots.fault, sinks.events, st.master->gen, "stream_open_failed",
                        "reopen derived no monitor source");
    } else {
      st.clear_stall(*slots.stall, sinks.events, sinks.now());
      const auto& sm = std::get<StreamedMaster>(st.master->kind);
      // Segment sizes depend on the device rate, so the plan is made again even though the source
      // has not changed.
      auto plan = SegmentPlan::make(sm.rate, ok.applied.rate, sm.frames);
      if (!ok.derived || !ok.epoch) {
        st.record_fault(*slots.fault, sinks.events, st.master->gen, "stream_open_failed",
                        "reopen derived no segment table");
      } else if (!plan) {
        std::fprintf(stderr, "[native-audio] reopen fill plan failed: %s\n", plan.error().c_str());
        st.record_fault(*slots.fault, sinks.events, st.master->gen, "stream_open_failed",
                        "reopen fill plan failed: " + plan.error());
      } else if (sm.spec) {
        // The epoch comes from the open outcome and not from next_table_epoch, because the reopen
        // has already made the table under it. The analysis goes on in the same accumulator.
        auto fill = start_fill("reopen", sinks, st.master->gen, *ok.epoch, *sm.spec, *plan, st.master->analysis);
        if (fill) {
          live.fill = std::move(*fill);
        } else {
          std::fprintf(stderr, "[native-audio] reopen fill spawn failed: %s\n", fill.error().c_str());
          st.record_fault(*slots.fault, sinks.events, st.master->gen, "fill_failed",
                          "reopen fill worker could not start: " + fill.error());
        }
      }
    }
  }
  for (auto& p : r.parked_probes) p->send(true);
  if (sinks.emit_stream_status)
    sinks.emit_stream_status("{\"state\":\"open\",\"sample_rate\":" + std::to_string(ok.applied.rate) + "}");
  // Copied before the staged commit runs, since commit_live checks that commit against these two
  // values.
  live.newest_gen = r.newest_gen;
  live.cancelled = r.cancelled;
  if (r.staged) {
    auto staged = std::move(*r.staged);
    // Runs after the old master has been restored, so it replaces that source as any live commit
    // would, including stopping the fill started just above.
    CommitResult res = commit_live(live, st, sinks, staged.gen, std::move(staged.payload));
    // Only a superseded answer is unexpected here. A failed resample or a lost engine is an
    // ordinary refusal and goes straight to the caller.
    if (!res && std::holds_alternative<refusal::Superseded>(res.error())) {
      SETTLEMENT_BACKSTOP_HITS.fetch_add(1);
      std::fprintf(stderr,
                   "[native-audio] T4 BACKSTOP: staged request %llu refused at settlement (newest %llu, cancelled %s) - it "
                   "should have been evicted or displaced BEFORE settlement; an in-module discipline in phase has drifted\n",
                   (unsigned long long)staged.gen, (unsigned long long)live.newest_gen, live.cancelled ? "true" : "false");
      sinks.diag("native_audio.staged_commit_backstop", diagnostics::LEVEL_ERROR,
                 "a staged commit was refused by T4's identity re-check - the eviction or displacement that should have "
                 "answered it earlier did not run",
                 {{"request_id", staged.gen}, {"newest", live.newest_gen}, {"cancelled", live.cancelled}});
    }
    reply_commit(staged.reply, std::move(res));
  }
  return live;
}

}  // namespace native_audio
