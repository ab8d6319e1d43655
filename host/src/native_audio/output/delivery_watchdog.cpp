/*
 * Watches whether audio really reaches the device while the transport says it is playing, and
 * reports when the two part ways. A thread calls Reporter::step once per window; it takes a
 * Snapshot of the shared counters, compares it with the previous one through classify_window and
 * feeds the class to DivergenceTracker, which turns runs of bad windows into start and end edges.
 * Edges and engine table refusals update shared slots and send events, while diagnostic records of
 * them may be capped. Totals build up in the Reporter and go out as periodic health records. start
 * must run before the first step, because it sets the snapshot and refusal count that later ones
 * are compared with.
 */
#include "native_audio/output/delivery_watchdog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "diagnostics/thread_name.h"

namespace native_audio {

// The divergence text goes in without escaping, which works because record_edge fills it with the
// plain words from class_kind.
std::string delivery_state_json(const DeliveryState& s) {
  return "{\"divergence\":\"" + s.divergence + "\",\"device_gen\":" + std::to_string(s.device_gen) +
         ",\"source_gen\":" + std::to_string(s.source_gen) + ",\"elapsed_ms\":" + std::to_string(s.elapsed_ms) + "}";
}

// The reason is not escaped either, so the texts in refusal_reason_text must stay free of quotes
// and backslashes.
std::string table_refusal_json(const TableRefusalState& s) {
  return "{\"gen\":" + std::to_string(s.gen) + ",\"epoch\":" + std::to_string(s.epoch) + ",\"reason\":\"" + s.reason +
         "\"}";
}

namespace watchdog {

namespace {
// Subtraction that stops at zero. If a counter has gone back, say from 5 to 3, the difference is 0
// and not a huge unsigned number.
std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::string fmt(const char* f, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}
}  // namespace

// The counters are read one after another while audio keeps running, so they may be a callback
// apart. The two peaks are left out because reading them also resets them, which step does once
// per window.
Snapshot Snapshot::take(const SoakShared& s, std::uint64_t t_us) {
  Snapshot n;
  n.t_us = t_us;
  const DeliveryCounters& c = *s.counters;
  n.frames = c.frames.load(std::memory_order_relaxed);
  n.playing_frames = c.playing_frames.load(std::memory_order_relaxed);
  n.callbacks = c.callbacks.load(std::memory_order_relaxed);
  n.contended = c.contended.load(std::memory_order_relaxed);
  n.overruns = c.overruns.load(std::memory_order_relaxed);
  n.overrun_worst_us = c.overrun_worst_us.load(std::memory_order_relaxed);
  n.device_gen = s.device_gen->load(std::memory_order_acquire);
  n.gen = c.gen.load(std::memory_order_relaxed);
  n.epoch = c.epoch.load(std::memory_order_relaxed);
  return n;
}

bool is_divergent(WindowClass c) { return c == WindowClass::Stalled || c == WindowClass::Silent; }

// Classes that are not divergent give an empty string; the tracker asks for a name only after
// is_divergent has said yes.
std::string_view class_kind(WindowClass c) {
  switch (c) {
    case WindowClass::Stalled: return "stalled";
    case WindowClass::Silent: return "silent";
    default: return "";
  }
}

// The order of the tests matters. A change of device or source comes first, since differences
// across it would mix two runs, and missing output or a stopped transport must be ruled out before
// few frames can count as a stall.
WindowClass classify_window(const WindowInputs& w) {
  if (w.cur.device_gen != w.prev.device_gen || w.cur.gen != w.prev.gen) return WindowClass::GenerationChange;
  if (w.device_rate == 0) return WindowClass::NoOutput;
  if (!w.playing) return WindowClass::NotPlaying;
  const double window_s = static_cast<double>(sub0(w.cur.t_us, w.prev.t_us)) / 1e6;
  const std::uint64_t frames = sub0(w.cur.frames, w.prev.frames);
  const std::uint64_t playing_frames = sub0(w.cur.playing_frames, w.prev.playing_frames);
  // Less than a tenth of the expected frames is a stall. For a 1 s window at 48000 Hz, 4799 frames
  // are stalled and 4800 are not.
  if (static_cast<double>(frames) < window_s * w.device_rate * 0.1) return WindowClass::Stalled;
  // Playback covered less than half of the delivered frames, so silence proves little. With 24000
  // frames of which 10000 were playing, 24000 is above 20000 and the window is partly playing.
  if (frames > 2 * playing_frames) return WindowClass::PartlyPlaying;
  if (w.output_peak >= 1e-6f) return WindowClass::Healthy;
  // Silence counts as a problem when the content was audible and the volume was up. Quiet content
  // or a volume near zero explains a silent output by itself.
  if (w.content_peak > 0.001f && w.volume > 0.01f) return WindowClass::Silent;
  const std::uint64_t callbacks = sub0(w.cur.callbacks, w.prev.callbacks);
  const std::uint64_t contended = sub0(w.cur.contended, w.prev.contended);
  // Reached when content or volume looked too low to blame the output. If at least half of the
  // callbacks were contended the window still counts as silent: 50 of 100 is enough, 49 is not.
  // The test for zero callbacks keeps 0 >= 0 from matching.
  if (callbacks > 0 && 2 * contended >= callbacks) return WindowClass::Silent;
  return WindowClass::Healthy;
}

// It takes two divergent windows in a row to open a divergence, but its start is then dated back
// to the beginning of the first. If windows 0-1 s and 1-2 s are stalled and 2-3 s is healthy, the
// second window yields a start at 0 and the third an end at 2, so the duration is 2 s.
Edge DivergenceTracker::step(WindowClass c, std::uint64_t prev_t, std::uint64_t t, std::uint64_t device_gen,
                             std::uint64_t gen) {
  if (is_divergent(c)) {
    if (div_) {
      div_->last = t;
      return {};
    }
    if (!cand_) {
      cand_ = Candidate{std::string(class_kind(c)), prev_t};
      return {};
    }
    // The kind comes from the first bad window and stays, even if the second or a later one falls
    // in the other divergent class.
    div_ = Divergence{cand_->kind, cand_->start, t};
    cand_.reset();
    return StartEdge{div_->kind, div_->start, device_gen, gen};
  }
  // One good window drops a lone candidate, so a single bad window leaves no trace in the edges.
  cand_.reset();
  if (!div_) return {};
  EndEdge e;
  e.kind = div_->kind;
  e.start_us = div_->start;
  // prev_t is the start of the current good window and so the end of the last bad one; the good
  // window is not counted in the duration.
  e.end_us = std::max(div_->start, prev_t);
  e.duration_s = static_cast<double>(e.end_us - e.start_us) / 1e6;
  switch (c) {
    case WindowClass::GenerationChange: e.reason = "generation_change"; break;
    case WindowClass::NoOutput:
    case WindowClass::NotPlaying: e.reason = "transport_stopped"; break;
    default: e.reason = "recovered"; break;
  }
  div_.reset();
  return e;
}

// Measured up to the end of the latest divergent window, not up to the present moment.
std::optional<std::pair<std::string, double>> DivergenceTracker::ongoing() const {
  if (!div_) return std::nullopt;
  return std::make_pair(div_->kind, static_cast<double>(sub0(div_->last, div_->start)) / 1e6);
}

// With a cap of 3, calls 1 to 3 give Record, call 4 gives Notice and later ones Skip, so the
// reader of the log is told once that records are being left out.
RecordCap::Decision RecordCap::next() {
  if (unlimited_) return Decision::Record;
  ++seen_;
  if (seen_ <= cap_) return Decision::Record;
  if (seen_ == cap_ + 1) return Decision::Notice;
  return Decision::Skip;
}

std::string_view refusal_reason_text(std::uint64_t code) {
  switch (code) {
    case 1: return "non-advancing (gen, epoch) pair";
    case 2: return "table rate disagrees with the device";
    case 3: return "non-advancing pair at reconfigure";
    default: return "unknown";
  }
}

// The low 8 bits hold the reason and the next 28 the epoch; higher bits are ignored, since the
// generation is passed separately in full. A word of 0x0502 gives epoch 5 and reason 2.
DecodedRefusal decode_refusal(std::uint64_t word, std::uint64_t full_gen) {
  DecodedRefusal d;
  d.gen = full_gen;
  d.epoch = (word >> 8) & ((std::uint64_t{1} << 28) - 1);
  d.reason = std::string(refusal_reason_text(word & 0xFF));
  return d;
}

std::string fmt_dur(double x) {
  // Written as a negated test so that NaN is turned into 0 along with negative values; converting
  // NaN to an integer would be undefined.
  if (!(x > 0)) x = 0;
  const auto whole = static_cast<std::uint64_t>(x);
  const std::uint64_t h = whole / 3600;
  const std::uint64_t m = (whole % 3600) / 60;
  const double s = x - static_cast<double>(h * 3600 + m * 60);
  // Minutes and seconds are padded once a larger unit stands before them: 3725.5 becomes
  // 1h02m05.5s.
  if (h > 0) return fmt("%lluh%02llum%04.1fs", (unsigned long long)h, (unsigned long long)m, s);
  if (m > 0) return fmt("%llum%04.1fs", (unsigned long long)m, s);
  return fmt("%.1fs", s);
}

// ---------------------------------------------------------------------------------------------

Reporter::Reporter(SoakShared shared, bool soak, DiagEmit diag)
    : s_(std::move(shared)), soak_(soak), diag_(std::move(diag)), edge_cap_(soak), refusal_cap_(soak) {}

// Without an event queue events are dropped, while the slots and diagnostics still work.
void Reporter::send(EngineEvent e) {
  if (s_.events) s_.events->push(std::move(e));
}

void Reporter::start(std::uint64_t t_us) {
  const char* mode = soak_ ? "soak" : "production";
  if (soak_)
    std::fprintf(stderr, "[native-audio][delivery] watchdog ON (soak, window %llu ms, health every %d s)\n",
                 (unsigned long long)kWindowMs, 30);
  diag_("native_audio.soak_start", diagnostics::LEVEL_INFO, "native delivery watchdog started",
        {{"mode", mode},
         {"window_ms", kWindowMs},
         {"health_every", soak_ ? kSoakHealthEvery : kProductionHealthEvery},
         {"debounce_windows", kDebounceWindows}});
  // Refusals counted before the watchdog started become the baseline and are not reported as new.
  refusal_baseline_ = s_.feedback->table_refusals.load(std::memory_order_acquire);
  prev_ = Snapshot::take(s_, t_us);
  start_us_ = t_us;
}

void Reporter::refusals() {
  // The count is read with acquire before the details, so details written ahead of a release
  // update of the count are visible here.
  const std::uint64_t count = s_.feedback->table_refusals.load(std::memory_order_acquire);
  if (count > refusal_baseline_) {
    // Only the latest refusal can be decoded. If the count went from 2 to 5 within a window, the
    // record describes the last one and since_last is 3; the cap is charged once for the whole
    // batch.
    const DecodedRefusal d = decode_refusal(s_.feedback->last_table_refusal.load(std::memory_order_relaxed),
                                            s_.feedback->last_table_refusal_gen.load(std::memory_order_relaxed));
    auto decision = refusal_cap_.next();
    if (decision == RecordCap::Decision::Notice) {
      diag_("native_audio.table_events_capped", diagnostics::LEVEL_WARN,
            "further engine table-refusal records will not be recorded this session",
            {{"mode", "production"}, {"cap", kProductionCap}});
    } else if (decision == RecordCap::Decision::Record) {
      if (soak_)
        std::fprintf(stderr, "[native-audio][delivery] the engine REFUSED a committed table (gen %llu epoch %llu): %s - total %llu\n",
                     (unsigned long long)d.gen, (unsigned long long)d.epoch, d.reason.c_str(), (unsigned long long)count);
      diag_("native_audio.engine_table_refused", diagnostics::LEVEL_ERROR,
            "the engine refused a source the owner had already committed",
            {{"reason", d.reason}, {"gen", d.gen}, {"epoch", d.epoch}, {"total", count},
             {"since_last", count - refusal_baseline_}});
    }
    // Slot and event are updated whatever the cap decided, so the current state stays right after
    // records have stopped.
    s_.table_refusal_slot->set(TableRefusalState{d.gen, d.epoch, d.reason});
    send(TableRefusedEvent{true, d.gen, d.epoch, d.reason});
    refusal_baseline_ = count;
  }
  // A later (gen, epoch) in the engine clears the record.
  const std::uint64_t gen = s_.counters->gen.load(std::memory_order_relaxed);
  const std::uint64_t epoch = s_.counters->epoch.load(std::memory_order_relaxed);
  auto cleared = s_.table_refusal_slot->with([&](std::optional<TableRefusalState>& v) -> std::optional<TableRefusalState> {
    if (!v) return std::nullopt;
    // After a refusal of gen 7, epoch 3, the engine reaching (7, 4) or (8, 1) clears the record,
    // while (7, 3) or anything earlier keeps it.
    if (gen > v->gen || (gen == v->gen && epoch > v->epoch)) {
      // A copy is handed out before the reset, so the event can name the cleared refusal and is
      // sent after the slot call has returned.
      auto out = v;
      v.reset();
      return out;
    }
    return std::nullopt;
  });
  if (cleared) send(TableRefusedEvent{false, cleared->gen, cleared->epoch, ""});
}

void Reporter::record_edge(const Edge& edge, const WindowInputs& w) {
  // A window without an edge returns before the cap is asked, so only real edges use it up. The
  // start and the end of one divergence count as two.
  if (std::holds_alternative<std::monostate>(edge)) return;
  const auto decision = edge_cap_.next();
  if (decision == RecordCap::Decision::Notice) {
    diag_("native_audio.delivery_events_capped", diagnostics::LEVEL_WARN,
          "further delivery divergence edges will not be recorded this session",
          {{"mode", "production"}, {"cap", kProductionCap}});
  }
  // This gates log output alone. The slot and the event further down are updated for each edge,
  // recorded or not.
  const bool record = decision == RecordCap::Decision::Record;
  const std::uint64_t frames = sub0(w.cur.frames, w.prev.frames);
  const std::uint64_t callbacks = sub0(w.cur.callbacks, w.prev.callbacks);
  const std::uint64_t contended = sub0(w.cur.contended, w.prev.contended);
  if (auto* s = std::get_if<StartEdge>(&edge)) {
    if (record) {
      if (soak_)
        std::fprintf(stderr,
                     "[native-audio][delivery] DIVERGENCE (%s) at t=%.1fs: output_peak=%.2e content_peak=%.2e vol=%.2f "
                     "frames=%llu contended=%llu/%llu device_gen=%llu source_gen=%llu\n",
                     s->kind.c_str(), s->start_us / 1e6, w.output_peak, w.content_peak, w.volume,
                     (unsigned long long)frames, (unsigned long long)contended, (unsigned long long)callbacks,
                     (unsigned long long)s->device_gen, (unsigned long long)s->source_gen);
      const double window_s = static_cast<double>(sub0(w.cur.t_us, w.prev.t_us)) / 1e6;
      diag_("native_audio.delivery_divergence", diagnostics::LEVEL_WARN, "delivery diverged from transport intent",
            {{"kind", s->kind},
             {"at_ms", s->start_us / 1000},
             {"device_gen", s->device_gen},
             {"source_gen", s->source_gen},
             {"output_peak", static_cast<double>(w.output_peak)},
             {"content_peak", static_cast<double>(w.content_peak)},
             {"volume", static_cast<double>(w.volume)},
             {"frames", frames},
             {"expected_frames", static_cast<std::uint64_t>(window_s * w.device_rate)},
             {"contended", contended},
             {"callbacks", callbacks}});
    }
    // The slot holds the divergence from its start edge until its end edge; the elapsed time is 0
    // here and is not advanced by later windows.
    s_.delivery_slot->set(DeliveryState{s->kind, s->device_gen, s->source_gen, 0});
    send(DeliveryEvent{s->kind, true, s->device_gen, s->source_gen, 0});
  } else if (auto* e = std::get_if<EndEdge>(&edge)) {
    if (record) {
      if (soak_)
        std::fprintf(stderr, "[native-audio][delivery] divergence (%s) ended after %.1fs (%s)\n", e->kind.c_str(),
                     e->duration_s, e->reason.c_str());
      diag_("native_audio.delivery_recovered", diagnostics::LEVEL_WARN, "delivery divergence ended",
            {{"kind", e->kind},
             {"started_ms", e->start_us / 1000},
             {"ended_ms", e->end_us / 1000},
             {"duration_s", e->duration_s},
             {"reason", e->reason}});
    }
    s_.delivery_slot->set(std::nullopt);
    // The end event carries zeros for both generations and the length in milliseconds, so 2.5 s is
    // sent as 2500.
    send(DeliveryEvent{e->kind, false, 0, 0, static_cast<std::uint64_t>(e->duration_s * 1000)});
  }
}

void Reporter::health(const WindowInputs& w, std::uint64_t window_no) {
  const std::uint64_t period = soak_ ? kSoakHealthEvery : kProductionHealthEvery;
  if (window_no % period != 0) return;
  // A divergence still running is added to local copies. Adding it to the members would count it
  // twice, because step adds its full duration when it ends.
  double total = div_total_s_, worst = div_worst_s_;
  std::string worst_kind = div_worst_kind_;
  if (auto on = tracker_.ongoing()) {
    total += on->second;
    if (on->second > worst || worst_kind.empty()) {
      worst = on->second;
      worst_kind = on->first;
    }
  }
  const bool diverging = tracker_.diverging();
  Summary sum{static_cast<std::uint64_t>(playing_s_), div_count_, stalled_, silent_, contended_, overruns_, diverging};
  // Outside soak mode a summary equal to the last one is not recorded again, so an idle player
  // does not fill the log. Played time is compared in whole seconds.
  if (!soak_ && last_summary_ && *last_summary_ == sum) return;
  last_summary_ = sum;
  const double runtime_s = static_cast<double>(sub0(w.cur.t_us, start_us_)) / 1e6;
  // With nothing played yet the uptime is 100, which also avoids dividing by zero. 90 healthy
  // seconds out of 120 played give 75.
  const double uptime = playing_s_ <= 0 ? 100.0 : std::min(100.0, healthy_playing_s_ / playing_s_ * 100.0);
  if (soak_) {
    const std::string worst_text = worst_kind.empty() ? "-" : fmt_dur(worst) + " " + worst_kind;
    std::fprintf(stderr,
                 "[native-audio][delivery] up %s | played %s | delivery uptime %.2f%% | divergences %llu (total %s, worst "
                 "%s) | expired %llu stalled %llu silent %llu contended %llu%s\n",
                 fmt_dur(runtime_s).c_str(), fmt_dur(playing_s_).c_str(), uptime, (unsigned long long)div_count_,
                 fmt_dur(total).c_str(), worst_text.c_str(), (unsigned long long)expired_, (unsigned long long)stalled_,
                 (unsigned long long)silent_, (unsigned long long)contended_, diverging ? " | DIVERGING NOW" : "");
  }
  diag_("native_audio.delivery_health", diagnostics::LEVEL_INFO, "native delivery health",
        {{"table_superseded", s_.feedback->declined_installs.load(std::memory_order_relaxed)},
         {"runtime_s", runtime_s},
         {"playing_s", playing_s_},
         {"healthy_playing_s", healthy_playing_s_},
         {"uptime_pct", uptime},
         {"div_count", div_count_},
         {"div_total_s", total},
         {"div_worst_s", worst},
         {"div_worst_kind", worst_kind.empty() ? diagnostics::FieldValue::null() : diagnostics::FieldValue(worst_kind)},
         {"windows", windows_},
         {"expired_gen_windows", expired_},
         {"stalled_windows", stalled_},
         {"silent_windows", silent_},
         {"contended", contended_},
         {"overruns", overruns_},
         {"overrun_worst_us", overrun_worst_us_},
         {"diverging", diverging},
         {"playing", w.playing},
         {"device_rate", w.device_rate},
         {"window_output_peak", static_cast<double>(w.output_peak)},
         {"window_content_peak", static_cast<double>(w.content_peak)}});
}

// Handles one window, from the previous snapshot to this one. Calls must come one at a time and in
// time order, since each one consumes the peaks and moves prev_ forward.
void Reporter::step(std::uint64_t t_us) {
  WindowInputs w;
  w.prev = prev_;
  w.cur = Snapshot::take(s_, t_us);
  refusals();
  DeliveryCounters& c = *s_.counters;
  // Reading a peak also sets it back to zero, so it covers a single window. The atomics hold the
  // bits of a float, and all-zero bits are 0.0.
  w.output_peak = std::bit_cast<float>(c.output_peak.exchange(0, std::memory_order_relaxed));
  w.content_peak = std::bit_cast<float>(c.content_peak.exchange(0, std::memory_order_relaxed));
  w.volume = load_f32(c.volume);
  w.playing = s_.playing_flag->load(std::memory_order_acquire);
  w.device_rate = s_.device_rate->load(std::memory_order_acquire);
  const WindowClass cls = classify_window(w);
  ++windows_;

  // The floor of 1 keeps the divisions below valid when no device rate is known.
  const double rate = std::max<double>(w.device_rate, 1);
  const double playing_frames = static_cast<double>(sub0(w.cur.playing_frames, w.prev.playing_frames));
  switch (cls) {
    case WindowClass::PartlyPlaying:
    case WindowClass::Healthy:
      playing_s_ += playing_frames / rate;
      healthy_playing_s_ += playing_frames / rate;
      break;
    case WindowClass::GenerationChange: ++expired_; break;
    case WindowClass::Stalled:
      ++stalled_;
      // A stalled window delivers almost no frames, so counting frames would hide the lost time.
      // The length of the window is added instead, which lowers the uptime because the healthy
      // total does not grow.
      playing_s_ += static_cast<double>(sub0(w.cur.t_us, w.prev.t_us)) / 1e6;
      break;
    case WindowClass::Silent:
      ++silent_;
      playing_s_ += playing_frames / rate;
      break;
    // Windows without output or with the transport stopped add no played time, so pauses do not
    // affect the uptime.
    default: break;
  }

  const Edge edge = tracker_.step(cls, w.prev.t_us, w.cur.t_us, w.cur.device_gen, w.cur.gen);
  if (std::holds_alternative<StartEdge>(edge)) ++div_count_;
  if (auto* e = std::get_if<EndEdge>(&edge)) {
    div_total_s_ += e->duration_s;
    // The test for an empty kind lets the first finished divergence set the name even if its
    // duration is zero.
    if (e->duration_s > div_worst_s_ || div_worst_kind_.empty()) {
      div_worst_s_ = e->duration_s;
      div_worst_kind_ = e->kind;
    }
  }
  record_edge(edge, w);

  contended_ += sub0(w.cur.contended, w.prev.contended);
  overruns_ += sub0(w.cur.overruns, w.prev.overruns);
  // This counter is not reset when read, so the larger of the two is kept in case the shared value
  // goes back.
  overrun_worst_us_ = std::max(overrun_worst_us_, c.overrun_worst_us.load(std::memory_order_relaxed));
  health(w, windows_);
  // Done last, so the next window starts exactly where this one ended and no frames fall between
  // them.
  prev_ = w.cur;
}

// The caller owns the returned thread and has to raise stop and join it, since destroying a
// joinable std::thread ends the process. If no thread can be created the failure is reported and
// nullopt returned, so audio can go on without the watchdog.
std::optional<std::thread> spawn_delivery_reporter(SoakShared shared, bool soak,
                                                   std::shared_ptr<std::atomic<bool>> stop) {
  try {
    return std::thread([shared = std::move(shared), soak, stop]() mutable {
      diagnostics::set_current_thread_name("native-audio-delivery");
      // Copied out before shared is moved into the Reporter. Times are microseconds since this
      // point.
      const auto origin = shared.started_at;
      auto now_us = [origin] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - origin).count());
      };
      Reporter r(std::move(shared), soak);
      r.start(now_us());
      while (!stop->load(std::memory_order_acquire)) {
        // Sleep the window in short steps so a stop request is seen promptly.
        for (int i = 0; i < 10 && !stop->load(std::memory_order_acquire); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs / 10));
        // Checked again after the sleep, so a stop request does not lead to a shortened window
        // being judged.
        if (stop->load(std::memory_order_acquire)) break;
        r.step(now_us());
      }
    });
  } catch (const std::system_error& e) {
    const char* mode = soak ? "soak" : "production";
    std::fprintf(stderr, "[native-audio][delivery] reporter thread failed to start: %s\n", e.what());
    diagnostics::global::emit("native_audio.delivery_reporter_failed", diagnostics::LEVEL_ERROR,
                              "native delivery watchdog could not start", {{"mode", mode}, {"error", std::string(e.what())}});
    return std::nullopt;
  }
}

}  // namespace watchdog
}  // namespace native_audio
