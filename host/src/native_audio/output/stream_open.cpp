/*
 * Builds the render callback for a newly opened output stream and moves the engine onto that
 * stream. The back end calls make_render with the device's rate and channel count; it prepares the
 * source table, matrices and voices with no engine lock held, swaps them in within one locked
 * section, and passes on what was displaced afterwards. The watchdog stage is updated along the
 * way, and the applied configuration returns to the owner through refs.applied. Failures of a
 * running stream go to on_error, while close_stream keeps exceptions from stop() away from its
 * caller.
 */
#include "native_audio/output/stream_open.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "native_audio/engine/resampler.h"

namespace native_audio {

using owner_watchdog::DeviceCallStage;

MonitorMatrices AppliedOutput::matrices_for(const SourceLayout& layout, std::size_t source_channels) const {
  return MonitorMatrices::build(layout, source_channels, device_layout, channels, resolution);
}

std::size_t Master::channels() const {
  // A whole master without a buffer counts as zero channels.
  if (auto* w = std::get_if<WholeMaster>(&kind)) return w->buffer ? w->buffer->channels.size() : 0;
  return std::get<StreamedMaster>(kind).channels;
}

std::pair<std::size_t, std::size_t> front_pair_from(const OutputLayoutReads& reads, std::size_t channels) {
  if (reads.preferred_stereo) {
    const auto [l, r] = *reads.preferred_stereo;
    // Turns 1-based channel numbers into indexes: (3, 4) gives (2, 3) on a four-channel device but
    // falls back to (0, 1) on a stereo one.
    if (l != 0 && r != 0 && l <= channels && r <= channels && l != r) return {l - 1, r - 1};
  }
  return {0, 1};
}

bool latency_acceptable(std::optional<double> latency) {
  return latency && std::isfinite(*latency) && !(*latency < 0.0);
}

namespace {

struct Derived {
  std::uint64_t gen = 0, epoch = 0;
  std::unique_ptr<SegSource> table;
};

// The committed source re-derived at the device rate; none (with a log line) when that fails.
std::optional<Derived> rederive(const Master& m, std::uint32_t rate, std::vector<std::string>& log) {
  if (auto* s = std::get_if<StreamedMaster>(&m.kind)) {
    auto plan = SegmentPlan::make(s->rate, rate, s->frames);
    if (!plan) {
      log.push_back("reopen stream plan failed: " + plan.error());
      return std::nullopt;
    }
    // A reopen keeps the source's gen, so the new epoch is what lets make_render see this table as
    // newer than the one in the engine.
    Derived d{m.gen, streamsrc::next_table_epoch(), nullptr};
    // Only sizes and the rate are passed, no samples; the lower bounds of 1 keep a zero channel
    // count or segment length out of the table.
    d.table = std::make_unique<SegSource>(SegSource::streamed(std::max<std::size_t>(s->channels, 1),
                                                              plan->total_dev_frames,
                                                              std::max<std::uint64_t>(plan->dev_seg_frames, 1),
                                                              d.epoch, rate));
    return d;
  }
  const SharedBuffer& src = std::get<WholeMaster>(m.kind).buffer;
  if (!src) {
    log.push_back("reopen resample failed: no samples");
    return std::nullopt;
  }
  // Converts from the committed buffer, not from the engine's current table, so repeated rate
  // changes do not compound resampling loss.
  auto converted = resample_planar(src->channels, src->rate, rate);
  if (!converted) {
    log.push_back("reopen resample failed: " + converted.error());
    return std::nullopt;
  }
  auto buf = std::make_shared<SourceBuffer>();
  buf->channels = std::move(*converted);
  buf->rate = rate;
  Derived d{m.gen, streamsrc::next_table_epoch(), nullptr};
  d.table = std::make_unique<SegSource>(SegSource::fully_resident(std::move(buf), d.epoch));
  return d;
}

void retire_table(TransportEngine& e, std::unique_ptr<SegSource> table) {
  if (!table) return;
  // Occupied slots are retired one by one before the table that held them, so nothing is freed at
  // this point.
  for (auto& slot : table->slots)
    if (slot) e.retire(std::move(slot));
  e.retire(std::move(table));
}

}  // namespace

OpenCallables open_stream(OpenRefs refs, std::function<void()> on_died, DiagEmit diag) {
  OpenCallables out;
  out.make_render = [refs = std::move(refs)](std::uint32_t rate, std::size_t channels) -> RenderCallback {
    auto& beacon = *refs.beacon;
    auto& log = *refs.log;
    beacon.set_stage(DeviceCallStage::Deriving);

    std::optional<Derived> derived;
    SourceLayout source_layout = SourceLayout::absent();
    // Without a master these defaults still let the matrices be built, so a stream can open before
    // any source is committed.
    std::size_t source_channels = 2;
    if (refs.master) {
      derived = rederive(*refs.master, rate, log);
      source_layout = refs.master->layout;
      source_channels = refs.master->channels();
    }

    // Only the two probes run under this stage, which separates a hung device query from slow
    // derivation.
    beacon.set_stage(DeviceCallStage::Querying);
    const std::optional<double> latency = refs.latency_probe ? refs.latency_probe() : std::nullopt;
    const OutputLayoutReads reads = refs.layout_probe ? refs.layout_probe() : OutputLayoutReads{};
    beacon.set_stage(DeviceCallStage::Deriving);

    AppliedOutput applied;
    applied.channels = channels;
    applied.rate = rate;
    if (reads.record) applied.device_layout = layout::parse_coreaudio_layout(*reads.record, channels);
    const auto [fl, fr] = front_pair_from(reads, channels);
    applied.resolution = layout::resolve_output(applied.device_layout, refs.surround, fl, fr, channels);

    auto matrices = std::make_shared<const MonitorMatrices>(applied.matrices_for(source_layout, source_channels));
    const std::size_t width = applied.resolution.active_count;
    // Voices and buffers are allocated before locking, so the locked section only has to move them
    // in. The voices are as wide as the resolved active channels, which can differ from the
    // device's channel count.
    StretchVoice voice = StretchVoice::new_wide_with_split(rate, width);
    StretchVoice outgoing = StretchVoice::new_wide_with_split(rate, width);
    std::vector<float> block(std::max<std::size_t>(channels, 1) * kBlockFrames, 0.0f);
    std::vector<float> scratch(std::max<std::size_t>(source_channels, 64), 0.0f);
    const std::uint64_t mono_us = refs.elapsed_us ? refs.elapsed_us() : 0;

    std::vector<Retired> dispose;
    std::vector<EngineEvent> events;
    std::uint64_t device_gen = 0;
    std::optional<TransportEngine::Replaced> replaced;
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(refs.engine->mutex);
      TransportEngine& e = refs.engine->engine;
      e.park_for_reopen();
      e.release_retiring_src();
      replaced.emplace(e.reconfigure_output(rate, channels, matrices, std::move(voice), std::move(outgoing),
                                      std::move(block), std::move(scratch)));
      e.retire(std::move(replaced->matrices));
      // The new generation stamps the latency below, and both old latency values are cleared
      // because they belong to the previous stream.
      device_gen = ++e.device_gen;
      e.latency_queried.reset();
      e.latency_observed.reset();
      if (latency_acceptable(latency)) e.latency_queried = LatencySlot{*latency, device_gen, mono_us, 0};

      std::unique_ptr<SegSource> current = e.take_table();
      if (!derived) {
        // With no source, or one that could not be derived, the old table goes too, as it was made
        // for the previous stream.
        retire_table(e, std::move(current));
      } else if (current && !(derived->gen > e.gen || (derived->gen == e.gen && derived->epoch > current->epoch))) {
        // Reached when (gen, epoch) does not advance: against a current (5, 9), the pairs (5, 10)
        // and (6, 1) pass, while (5, 9) and (4, 20) are refused. Both tables are then retired and
        // the engine is left without one.
        std::fprintf(stderr, "[native-audio] reconfigure refused a non-advancing table pair\n");
        auto& f = e.feedback();
        f.last_table_refusal_gen.store(derived->gen, std::memory_order_relaxed);
        // Packs the gen from bit 36 up, the low 28 bits of the epoch at bits 8 to 35, and a code
        // in the low byte: gen 1 with epoch 2 gives 68719477251. The field above holds the gen in
        // full.
        f.last_table_refusal.store(derived->gen << 36 | (derived->epoch & 0xFFFFFFF) << 8 | 3,
                                   std::memory_order_relaxed);
        // Counted last, so a reader that sees the new count with acquire ordering also sees the
        // two values stored before it.
        f.table_refusals.fetch_add(1, std::memory_order_seq_cst);
        retire_table(e, std::move(current));
        e.retire(std::move(derived->table));
      } else {
        retire_table(e, std::move(current));
        e.set_table(std::move(derived->table), derived->gen);
      }
      const double duration = e.duration();
      // The new duration may be shorter: a rest_pos of 12.5 against a duration of 10.0 becomes
      // 10.0.
      e.rest_pos = std::clamp(e.rest_pos, 0.0, duration);
      events = e.events().take_all();
      dispose.swap(e.dispose_list());
      // The swap left the engine a list without capacity; reserving again lets it take up to
      // kDisposeCapacity items without allocating.
      e.dispose_list().reserve(TransportEngine::kDisposeCapacity);
    }
    const auto held_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    // The figure includes the wait for the mutex, as t0 is taken before locking.
    if (refs.reconfigure_lock_us) refs.reconfigure_lock_us->store(held_us.count(), std::memory_order_relaxed);
    replaced.reset();  // the old voices and buffers are freed here, outside the lock

    // Delivered after unlocking; whatever the queue does not take is destroyed with the local
    // list.
    for (auto& item : dispose)
      if (refs.dispose) refs.dispose->try_push(item);
    for (auto& ev : events)
      if (refs.events) refs.events->push(std::move(ev));

    if (refs.applied) {
      OpenApplied a{applied, device_gen, std::nullopt};
      // An absent epoch tells the owner that no table was derived.
      if (derived) a.epoch = derived->epoch;
      *refs.applied = a;
    }

    RenderEnv env;
    env.events = refs.events;
    env.dispose = refs.dispose;
    env.elapsed_us = refs.elapsed_us;
    env.started = refs.started_flag;
    env.engine = refs.engine;
    env.commands = refs.commands;
    env.playing_flag = refs.playing_flag;
    env.transport_state = refs.transport_state;
    env.counters = refs.counters;
    env.channels = std::max<std::size_t>(channels, 1);
    env.rate = rate;
    auto step = std::make_shared<RenderStep>(std::move(env));
    // This stage stays set after the return and covers the back end's remaining work until the
    // owner ends the call.
    beacon.set_stage(DeviceCallStage::Building);
    // Captures only step, because the raw pointers in refs are valid for the one open and the
    // callback lives longer.
    return [step](float* buffer, std::size_t samples, std::optional<double> latency_s,
                  std::optional<double> latency_after_drop_s) {
      return RenderResult{(*step)(buffer, samples, latency_s, latency_after_drop_s)};
    };
  };
  out.on_error = [on_died = std::move(on_died), diag = std::move(diag)](const std::string& text) {
    std::fprintf(stderr, "[native-audio] stream error: %s\n", text.c_str());
    diag("native_audio.stream_died", diagnostics::LEVEL_WARN, "output stream died - the owner reopens",
         {{"error", diagnostics::global::scrub(text)}});
    // The handler reopens nothing itself; it only notifies, and the owner does the work on its own
    // thread.
    if (on_died) on_died();
  };
  return out;
}

void close_stream(std::unique_ptr<OutputStream> stream, DiagEmit diag) {
  if (!stream) return;
  try {
    // Called apart from the destructor because an exception from stop() can be caught here,
    // whereas one escaping a noexcept destructor would end the process.
    stream->stop();
    stream.reset();
  } catch (...) {
    // The pointer still owns the stream after stop() throws, so it is destroyed here before the
    // failure is reported.
    stream.reset();
    std::fprintf(stderr, "[native-audio] backend stream teardown PANICKED; owner survived and will reopen\n");
    diag("native_audio.stream_close_panic", diagnostics::LEVEL_ERROR,
         "backend stream teardown panicked - owner survived, reopening", {});
  }
}

}  // namespace native_audio
