/*
 * Decides what happens to a request to install a source while the output stream is live or being
 * reopened. In the live phase a commit is brought to the device rate and sent to the engine at
 * once; during a reopen one request is staged, and settle() commits or refuses it once the outcome
 * of the open is known. The pair newest_gen and cancelled is carried through each phase change
 * here, so a request overtaken or cancelled before a reopen is still refused after it.
 */
#include "native_audio/commit_phases.h"

#include <cstdio>

#include "native_audio/resampler.h"

namespace native_audio {

std::atomic<std::uint64_t> SETTLEMENT_BACKSTOP_HITS{0};

void reply_commit(const CommitReply& reply, CommitResult result) {
  if (reply) reply->send(std::move(result));  // a loader that stopped waiting drops it
}

// Not a pure check: a newer gen is recorded as newest and clears the cancel flag. An equal gen
// that is not cancelled passes and changes nothing, which lets a staged request be checked again
// at settlement. With newest 5 and no cancel, gen 4 is refused, 5 passes, and 6 passes and becomes
// newest.
std::optional<refusal::Superseded> supersession(std::uint64_t& newest, bool& cancelled, std::uint64_t gen) {
  if (gen < newest) return refusal::Superseded{newest, cancelled};
  if (gen == newest && cancelled) return refusal::Superseded{newest, true};
  if (gen > newest) {
    newest = gen;
    cancelled = false;
  }
  return std::nullopt;
}

void apply_cancel(std::uint64_t& newest, bool& cancelled, std::uint64_t k) {
  // A cancel may arrive ahead of its commit. With newest 4, cancelling 6 makes commits 5 and 6
  // refused while 7 is accepted; cancelling 3 does nothing.
  if (k >= newest) {
    newest = k;
    cancelled = true;
  }
}

namespace {

void common_end(OwnerState& st, CommitSinks& sinks, std::uint64_t gen) {
  st.clear_fault(*sinks.slots->fault);
  st.clear_stall(*sinks.slots->stall, sinks.events, sinks.now());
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

CommitResult commit_whole(LivePhase& live, OwnerState& st, CommitSinks& sinks, std::uint64_t gen, WholePayload p) {
  if (auto s = supersession(live.newest_gen, live.cancelled, gen)) return std::unexpected(CommitRefusal{*s});
  if (!p.buffer) return std::unexpected(CommitRefusal{refusal::ResampleFailed{"no samples"}});
  SharedBuffer device_buf;
  // The ready-made conversion is used only if it matches the current device rate, which may differ
  // from the rate it was prepared for.
  if (p.resampled && p.resampled->rate == st.device_rate) {
    device_buf = p.resampled;
  } else {
    auto converted = resample_planar(p.buffer->channels, p.buffer->rate, st.device_rate);
    // Returning here leaves the running fill and st.master as they were, though the gen has
    // already been claimed as newest.
    if (!converted) return std::unexpected(CommitRefusal{refusal::ResampleFailed{converted.error()}});
    auto b = std::make_shared<SourceBuffer>();
    b->channels = std::move(*converted);
    b->rate = st.device_rate;
    device_buf = std::move(b);
  }
  const std::size_t channels = p.buffer->channels.size();
  auto matrices = std::make_shared<const MonitorMatrices>(
      st.applied ? st.applied->matrices_for(p.layout, channels) : MonitorMatrices::fold(channels));
  if (live.fill) live.fill->stop_now();
  live.fill.reset();
  // The master keeps the source-rate buffer, not the device-rate copy that goes to the engine.
  st.master = Master{gen, p.layout, WholeMaster{p.buffer}};
  const std::uint64_t epoch = streamsrc::next_table_epoch();
  if (!send_cmd(*sinks.cmd, make_install_resident(gen, epoch, std::move(device_buf), std::move(matrices))))
    return std::unexpected(CommitRefusal{refusal::EngineGone{}});
  // Reached only after the install command was sent, so a refused commit leaves earlier faults and
  // stalls standing.
  common_end(st, sinks, gen);
  return CommitOk{gen, st.device_rate};
}

}  // namespace

CommitResult commit_live(LivePhase& live, OwnerState& st, CommitSinks& sinks, std::uint64_t gen,
                         CommitPayload payload) {
  return std::visit([&](auto& p) { return commit_whole(live, st, sinks, gen, std::move(p)); }, payload);
}

// Stops a running fill and keeps only the two request-identity values; the new phase starts with
// nothing staged.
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

void stage_commit(ReopeningPhase& r, std::uint64_t gen, CommitPayload payload, CommitReply reply) {
  if (auto s = supersession(r.newest_gen, r.cancelled, gen)) {
    reply_commit(reply, std::unexpected(CommitRefusal{*s}));
    return;
  }
  // The old request is taken out first and answered last, once the new one is in its place. If 7
  // is staged and 8 arrives, 7 is told it was superseded by 8; staging 7 twice also displaces the
  // first.
  std::optional<StagedCommit> displaced = std::move(r.staged);
  r.staged = StagedCommit{std::move(reply), std::move(payload), gen};
  if (displaced)
    reply_commit(displaced->reply, std::unexpected(CommitRefusal{refusal::Superseded{r.newest_gen, r.cancelled}}));
}

void on_cancel(ReopeningPhase& r, std::uint64_t k) {
  apply_cancel(r.newest_gen, r.cancelled, k);
  // With 5 staged, cancelling 5 or 9 evicts it and answers its loader now, while cancelling 4
  // changes nothing and leaves it staged.
  if (r.staged && (r.staged->gen != r.newest_gen || r.cancelled)) {
    auto staged = std::move(*r.staged);
    r.staged.reset();
    reply_commit(staged.reply, std::unexpected(CommitRefusal{refusal::Superseded{r.newest_gen, r.cancelled}}));
  }
}

Phase settle(ReopeningPhase r, const OpenOutcome& outcome, OwnerState& st, CommitSinks& sinks) {
  auto& slots = *sinks.slots;
  if (auto* fail = std::get_if<OpenFailure>(&outcome)) {
    std::fprintf(stderr, "[native-audio] stream open failed: %s\n", fail->text.c_str());
    for (auto& p : r.parked_probes) p->send(false);
    if (st.master) st.record_fault(*slots.fault, sinks.events, st.master->gen, "stream_open_failed", fail->text);
    // The JSON is put together by hand, so the free-form error text has to go through json_quote.
    std::string status = "{\"state\":\"error\",\"error\":" + json_quote(fail->text) + ",\"code\":\"" +
                         std::string(open_error_kind_name(fail->kind)) + "\"";
    if (st.retry_deadline) {
      const auto now = sinks.now();
      // A deadline already passed is reported as 0 rather than a negative wait; one 250 ms ahead
      // gives 250.
      const auto ms = *st.retry_deadline > now
                          ? std::chrono::duration_cast<std::chrono::milliseconds>(*st.retry_deadline - now).count()
                          : 0;
      status += ",\"retry_in_ms\":" + std::to_string(ms);
    }
    status += "}";
    if (sinks.emit_stream_status) sinks.emit_stream_status(status);
    if (r.staged) {
      auto staged = std::move(*r.staged);
      // An overtaken or cancelled request is told so; one that is still current is told there is
      // no live stream.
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
  // The applied configuration and rate must be in place before the staged commit below, because
  // commit_whole reads both to choose the conversion and the matrices.
  st.applied = ok.applied;
  st.device_rate = ok.applied.rate;
  LivePhase live;
  if (st.master) {
    if (std::holds_alternative<WholeMaster>(st.master->kind)) {
      if (!ok.derived)
        st.record_fault(*slots.fault, sinks.events, st.master->gen, "stream_open_failed",
                        "reopen derived no monitor source");
    } else {
      st.clear_stall(*slots.stall, sinks.events, sinks.now());
      if (!ok.derived)
        st.record_fault(*slots.fault, sinks.events, st.master->gen, "stream_open_failed",
                        "reopen derived no segment table");
      else
        st.record_fault(*slots.fault, sinks.events, st.master->gen, "fill_failed",
                        "reopen fill worker could not start: streamed sources have no fill worker in this build");
    }
  }
  for (auto& p : r.parked_probes) p->send(true);
  if (sinks.emit_stream_status)
    sinks.emit_stream_status("{\"state\":\"open\",\"sample_rate\":" + std::to_string(ok.applied.rate) + "}");
  // Copied before the staged commit, whose supersession check runs against these values.
  live.newest_gen = r.newest_gen;
  live.cancelled = r.cancelled;
  if (r.staged) {
    auto staged = std::move(*r.staged);
    CommitResult res = commit_live(live, st, sinks, staged.gen, std::move(staged.payload));
    // stage_commit and on_cancel already answer overtaken and cancelled requests, so this refusal
    // means one of them did not do its part. It is counted and logged, and the loader still gets
    // the refusal as its reply.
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
