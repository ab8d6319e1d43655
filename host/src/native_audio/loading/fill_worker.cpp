/*
 * Runs the loop that keeps an engine's segment table filled, and starts it on a detached thread.
 * Each pass checks for refused installs, reads the play position from the shared feedback atomics,
 * evicts, and then handles at most one missing segment from read to install before looking again.
 * What is resident is the worker's own record, updated when a command is sent and discarded when
 * the engine refuses one. The thread owns its inputs, while the stop flag and the parker are
 * shared with the handle given to the owner.
 */
#include "native_audio/loading/fill_worker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "diagnostics/thread_name.h"
#include "native_audio/loading/header_validators.h"

namespace native_audio::streamsrc {
namespace {

using ms = std::chrono::milliseconds;
using ull = unsigned long long;

const char* refusal_reason(std::uint64_t r) {
  switch (r) {
    case 1: return "source generation moved on";
    case 2: return "table epoch moved on";
    case 3: return "segment index outside the table";
    case 4: return "segment rate/length disagrees with the table";
    default: return "unknown";
  }
}

// Only the exact value 1 turns the trace on.
bool trace_env() {
  const char* v = std::getenv("SONVEX_NATIVE_AUDIO_FILL_TRACE");
  return v && std::strcmp(v, "1") == 0;
}

// Packs the low 32 bits of both numbers into one word, so one atomic load tells whose refusal it
// is: gen 3, epoch 2 gives 0x300000002.
std::uint64_t identity(std::uint64_t gen, std::uint64_t epoch) { return (gen << 32) | (epoch & 0xFFFFFFFFull); }

}  // namespace

bool fill_trace_enabled() {
  // Read once and kept for the life of the process, whereas run_fill reads the environment again
  // at each start.
  static const bool on = trace_env();
  return on;
}

// Each alternative returns from its own branch and there is no fallback, so a new exit type needs
// a branch here.
std::string fill_exit_debug(const FillExit& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, fill_exit::Cancelled>) return "Cancelled";
        if constexpr (std::is_same_v<T, fill_exit::EngineGone>) return "EngineGone";
        if constexpr (std::is_same_v<T, fill_exit::SourceChanged>) return "SourceChanged(" + debug_quoted(x.text) + ")";
        if constexpr (std::is_same_v<T, fill_exit::DecodeFailed>) return "DecodeFailed(" + debug_quoted(x.text) + ")";
        if constexpr (std::is_same_v<T, fill_exit::ConvertFailed>) return "ConvertFailed(" + debug_quoted(x.text) + ")";
        if constexpr (std::is_same_v<T, fill_exit::PlanViolation>) return "PlanViolation(" + debug_quoted(x.text) + ")";
        if constexpr (std::is_same_v<T, fill_exit::InstallsRefused>)
          return "InstallsRefused { rounds: " + std::to_string(x.rounds) + ", reason: " + debug_quoted(x.reason) + " }";
      },
      e);
}

// Being cancelled or losing the engine is an ordinary end. A newly added exit type counts as
// reported unless it is excluded here.
bool fill_exit_reported(const FillExit& e) {
  return !std::holds_alternative<fill_exit::Cancelled>(e) && !std::holds_alternative<fill_exit::EngineGone>(e);
}

// An unpark that came before the call leaves the token set, so the wait returns at once and the
// poke is not lost. Several unparks before one park count as one.
void Parker::park_for(ms d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return token_; });
  // Cleared after a timeout as well, so each token cuts short at most one wait.
  token_ = false;
}

void Parker::unpark() {
  {
    // Setting the token under the mutex keeps a poke from slipping in between the waiter's test of
    // the token and its going to sleep.
    std::lock_guard lock(mu_);
    token_ = true;
  }
  cv_.notify_all();
}

// Runs on the calling thread until an exit. Whatever may have changed meanwhile, such as a seek,
// is picked up because every pass derives the wanted list anew.
FillExit run_fill(FillInputs& in, const FillConfig& cfg) {
  const auto now = [&] { return in.clock ? in.clock() : std::chrono::steady_clock::now(); };
  const auto sleep = [&](ms d) {
    if (in.sleep)
      in.sleep(d);
    else
      std::this_thread::sleep_for(d);
  };
  const auto stopped = [&] { return in.stop && in.stop->load(std::memory_order_acquire); };
  const auto diag = [&](std::string_view ev, std::uint8_t level, std::string_view msg, diagnostics::Fields f) {
    if (in.diag) in.diag(ev, level, msg, std::move(f));
  };
  // The hold grows linearly up to a ceiling: with the defaults 100 ms for n = 1, 500 ms for 5, and
  // 2000 ms from 20 on.
  const auto hold = [&](std::uint32_t n) {
    return ms(std::min<std::uint64_t>(cfg.hold_step_ms * n, cfg.hold_max_ms));
  };
  EngineFeedback& fb = *in.feedback;
  const SegmentPlan& plan = in.plan;
  const StreamGeometry& geo = in.geometry;
  const std::uint64_t me = identity(in.gen, in.epoch);

  // Holds indices whose install was sent, not confirmed. A later refusal shows up only through the
  // feedback counters.
  std::unordered_set<std::uint64_t> resident;
  std::uint32_t streak = 0, rounds = 0;
  std::chrono::steady_clock::time_point since{};
  // Refusals already on record for this same gen and epoch are not charged to this run. Otherwise
  // counting starts at 0, so the first refusal that carries this identity is noticed.
  std::uint64_t refusals_seen =
      fb.last_seg_refusal.load(std::memory_order_acquire) == me ? fb.seg_refusals.load(std::memory_order_acquire) : 0;
  const bool trace = trace_env();
  // Set back by ten seconds so that the first satisfied pass prints its trace without waiting.
  auto last_trace = now() - std::chrono::seconds(10);
  if (stopped()) return fill_exit::Cancelled{};

  while (!stopped()) {
    // 1. The engine refused one of our installs: its view of the table is unknown, start over.
    const std::uint64_t refusals = fb.seg_refusals.load(std::memory_order_acquire);
    // The counter alone does not say whose install was refused, so the identity must match too.
    if (fb.last_seg_refusal.load(std::memory_order_acquire) == me && refusals > refusals_seen) {
      // Rounds are never reset, so the limit applies to the worker's whole run and not to refusals
      // in a row.
      if (rounds < UINT32_MAX) ++rounds;
      // With the record empty, every wanted segment counts as missing and is sent again, and no
      // evictions go out for segments that may not be there.
      resident.clear();
      const std::string reason = refusal_reason(fb.last_seg_refusal_reason.load(std::memory_order_acquire));
      std::fprintf(stderr,
                   "[native-audio][fill] install REFUSED by the engine (gen %llu epoch %llu, round %u): %s - "
                   "re-deriving the resident set\n",
                   ull(in.gen), ull(in.epoch), rounds, reason.c_str());
      diag("native_audio.fill_install_refused", 40, "engine refused a fill install; re-deriving the resident set",
           {{"gen", in.gen}, {"epoch", in.epoch}, {"round", rounds}, {"reason", reason}});
      // Checked before the hold: with the default of 12, eleven rounds wait and the twelfth ends
      // the worker.
      if (rounds >= cfg.max_refusal_rounds) return fill_exit::InstallsRefused{rounds, reason};
      sleep(hold(rounds));
      // Refusals of installs sent before this round that arrive during the hold belong to it.
      refusals_seen = fb.seg_refusals.load(std::memory_order_acquire);
      continue;
    }

    // 2. What the play head wants.
    PlayView view;
    // The four values are loaded one by one and may stem from different moments. A mixed view
    // lasts for one pass only.
    view.play_frame = fb.play_frame.load(std::memory_order_acquire);
    view.loop_start = fb.loop_start_frame.load(std::memory_order_acquire);
    view.loop_end = fb.loop_end_frame.load(std::memory_order_acquire);
    view.speed = fb.speed.load(std::memory_order_acquire);
    const auto wanted = wanted_segments(plan, geo.channels, view);

    // 3. Evict the rest.
    for (auto it = resident.begin(); it != resident.end();) {
      if (std::find(wanted.begin(), wanted.end(), *it) != wanted.end()) {
        ++it;
        continue;
      }
      if (!in.send(cmd::EvictSegment{in.gen, in.epoch, *it})) return fill_exit::EngineGone{};
      it = resident.erase(it);
    }

    // 4. The first missing one, or rest.
    const auto missing = std::find_if(wanted.begin(), wanted.end(), [&](std::uint64_t i) { return !resident.count(i); });
    if (missing == wanted.end()) {
      if (stopped()) return fill_exit::Cancelled{};
      if (trace && now() - last_trace >= std::chrono::seconds(1)) {
        last_trace = now();
        std::vector<std::uint64_t> first(wanted.begin(), wanted.begin() + std::min<std::size_t>(wanted.size(), 8));
        // Sorted because a wrapping loop and the entries behind leave the list out of numeric
        // order.
        std::sort(first.begin(), first.end());
        std::string firsts;
        for (auto i : first) firsts += (firsts.empty() ? "" : ",") + std::to_string(i);
        std::fprintf(stderr,
                     "[native-audio][fill-trace] ENGINE-HB beat=%llu playing_gen=%llu last_stop=%llu\n"
                     "[native-audio][fill-trace] HOLD held=%llu voice=%s\n"
                     "[native-audio][fill-trace] SATISFIED gen=%llu epoch=%llu pos_frames=%llu pos_s=%.3f rate=%u "
                     "want=%zu first=[%s] installed=%zu n_segs=%llu seg_out=%llu total_out=%llu avail_run=%llu "
                     "resident=%llu total_frames=%llu\n",
                     ull(fb.beat.load()), ull(fb.hb_gen.load()), ull(fb.last_stop.load()), ull(fb.hold_held.load()),
                     fb.hold_stretch.load() ? "stretch" : "direct", ull(in.gen), ull(in.epoch), ull(view.play_frame),
                     static_cast<double>(view.play_frame) / std::max<std::uint32_t>(plan.device_rate, 1),
                     plan.device_rate, wanted.size(), firsts.c_str(), resident.size(), ull(plan.seg_count),
                     ull(plan.dev_seg_frames), ull(plan.total_dev_frames), ull(fb.avail_run.load()),
                     ull(fb.resident.load()), ull(fb.total_frames.load()));
      }
      // Nothing is missing, so the feedback is polled again after 30 ms, or sooner if the owner
      // unparks the worker.
      sleep(ms(30));
      continue;
    }
    const std::uint64_t i = *missing;

    // 5. Its bytes.
    auto w = segment_bytes(plan, geo.data_offset, geo.data_len, geo.block_align, i);
    if (!w) {
      // A stop that is already set wins over the error, here and at the later failures, so a
      // stream being torn down does not report a fault.
      if (stopped()) return fill_exit::Cancelled{};
      return fill_exit::PlanViolation{w.error()};
    }

    // 6. Read.
    const auto started = now();
    auto bytes = in.reader->read_range(w->offset, w->length);
    if (!bytes) {
      // Retrying cannot help when the source itself has changed, so this ends the worker, while
      // other read errors are held and tried again without limit.
      if (is_source_changed(bytes.error())) {
        if (stopped()) return fill_exit::Cancelled{};
        return fill_exit::SourceChanged{bytes.error()};
      }
      if (streak < UINT32_MAX) ++streak;
      // The streak is dated from the start of its first failed read, so the time spent in that
      // read counts towards the outage.
      if (streak == 1) since = started;
      std::fprintf(stderr, "[native-audio][fill] range read failed (seg %llu, streak %u): %s\n", ull(i), streak,
                   bytes.error().c_str());
      // The first failure of a streak and every report_every-th reach the record and the owner, so a
      // long outage does not become a stream of stall events for the page.
      if (streak == 1 || streak % cfg.report_every == 0) {
        diag("native_audio.fill_read_failing", 40, "streaming range reads failing; holding and retrying",
             {{"gen", in.gen}, {"epoch", in.epoch}, {"segment", i}, {"streak", streak}, {"error", bytes.error()}});
        if (in.on_reads) in.on_reads(ReadsFailing{since, streak, bytes.error(), i});
      }
      // The next pass starts from the top and may pick another segment if the play head moved; the
      // streak counts on across segments.
      sleep(hold(streak));
      continue;
    }
    // The first failure of a streak is reported above, so a recovery notice always follows a
    // failure notice.
    if (streak > 0) {
      diag("native_audio.fill_read_recovered", 30, "streaming range reads recovered",
           {{"gen", in.gen}, {"epoch", in.epoch}, {"segment", i}, {"streak", streak}});
      if (in.on_reads) in.on_reads(ReadsRecovered{streak});
      streak = 0;
    }

    // 7. Decode.
    auto decoded = decode_pcm_planar(*bytes, geo.encoding, geo.channels);
    if (!decoded) {
      if (stopped()) return fill_exit::Cancelled{};
      return fill_exit::DecodeFailed{"seg " + std::to_string(i) + ": " + decoded.error()};
    }

    // 8. The analysis takes the segment's own frames.
    if (in.accumulator)
      in.accumulator->absorb(i * plan.seg_frames, *decoded, decoded->size(), w->before, w->src_frames, false);

    // 9. Convert to the device rate.
    auto converted = convert_segment(*decoded, plan, *w);
    if (!converted) {
      if (stopped()) return fill_exit::Cancelled{};
      return fill_exit::ConvertFailed{"seg " + std::to_string(i) + ": " + converted.error()};
    }

    // 10. Install.
    auto block = std::make_shared<SourceBuffer>();
    block->channels = std::move(*converted);
    block->rate = plan.device_rate;
    // The gen and epoch travel with the block so that the engine can refuse it if its table has
    // moved on. A stop set since the top of the loop does not hold this send back.
    if (!in.send(cmd::InstallSegment{std::move(block), in.gen, in.epoch, i})) return fill_exit::EngineGone{};
    // Recorded only after the send succeeded; without this the next pass would read and install
    // the same segment again.
    resident.insert(i);
  }
  return fill_exit::Cancelled{};
}

std::expected<FillHandle, std::string> spawn_fill(const std::string& label, FillInputs in) {
  // The worker and the returned handle must share one flag, so it is created here when the caller
  // brings none.
  auto stop = in.stop ? in.stop : std::make_shared<std::atomic<bool>>(false);
  in.stop = stop;
  auto parker = std::make_shared<Parker>();
  // An injected sleep takes the parker's place, and unpark then no longer shortens the holds.
  if (!in.sleep) in.sleep = [parker](ms d) { parker->park_for(d); };
  const std::string name = "native-audio-fill-" + label;
  try {
    // The thread is detached, so the closure takes over the inputs, reader included, and nothing
    // may refer to the caller's stack.
    std::thread([name, in = std::move(in)]() mutable {
      diagnostics::set_current_thread_name(name);
      if (in.on_thread_start) in.on_thread_start();
      const FillExit e = run_fill(in);
      if (!fill_exit_reported(e)) return;  // the fault sink goes unused
      const std::string reason = fill_exit_debug(e);
      std::fprintf(stderr,
                   "[native-audio][fill] worker EXITED (gen %llu epoch %llu): %s - the engine holds at the "
                   "resident-window wall until a reload\n",
                   ull(in.gen), ull(in.epoch), reason.c_str());
      if (in.diag)
        in.diag("native_audio.fill_exited", 50, "streaming fill worker exited; playback holds at the resident-window wall",
                {{"gen", in.gen}, {"epoch", in.epoch}, {"reason", reason}});
      if (in.on_fault) in.on_fault(reason);
    }).detach();
  } catch (const std::system_error& e) {
    // Reached when the system cannot create the thread. The error is returned, and on_fault is not
    // called.
    return std::unexpected(std::string("fill worker thread could not start: ") + e.what());
  }
  // Set stop first and unpark afterwards. In the other order the worker may wake, find no stop,
  // and begin another hold.
  return FillHandle{stop, [parker] { parker->unpark(); }};
}

}  // namespace native_audio::streamsrc
