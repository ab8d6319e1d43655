/*
 * Fills an Accumulator with the frames the streamed fill has not delivered, or with a whole
 * decoded buffer, on detached threads. spawn_sweeper builds a reader and hands it to run_sweep,
 * which asks the accumulator for the next gap, reads and decodes those bytes and absorbs the
 * result, round after round; spawn_whole_absorb runs whole_absorb over samples already in memory.
 * The fill works on the same accumulator meanwhile, so the gap is looked up afresh before each
 * read. Both loops watch the accumulator's cancel flag and the optional stop flag.
 */
#include "native_audio/loading/analysis_sweep.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstdio>
#include <system_error>

#include "diagnostics/thread_name.h"
#include "wire/test_switches.h"

namespace native_audio::analysis {
namespace {

using ms = std::chrono::milliseconds;

// A `to` that is not later than `from` gives 0, since a negative count cast to unsigned would
// become a huge one. Fractions are cut off: 1.9 ms gives 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return to > from ? static_cast<std::uint64_t>(std::chrono::duration_cast<ms>(to - from).count()) : 0;
}

// Test switch: SONVEX_NATIVE_ANALYSIS_DELAY_MS holds each analysis back before it starts (at most
// 60 s), so end-to-end runs can watch the coarse waveform before the dense one replaces it whatever
// the machine's speed. The wait ends early when the source is replaced.
void injected_start_delay(const std::atomic<bool>* stop) {
  const auto requested = test_switches::test_switch_count("SONVEX_NATIVE_ANALYSIS_DELAY_MS", 60'000);
  if (!requested) return;
  const auto until = std::chrono::steady_clock::now() + ms(*requested);
  // Sleeps in 10 ms steps so that a set stop flag is noticed soon. The accumulator's own cancel is
  // not looked at until run_sweep or whole_absorb runs.
  while (std::chrono::steady_clock::now() < until && !(stop && stop->load(std::memory_order_acquire)))
    std::this_thread::sleep_for(ms(10));
}

}  // namespace

SweepOutcome run_sweep(Accumulator& acc, const StreamGeometry& geo, ByteSource& reader, const SweepYield* yield,
                       const SweepConfig& cfg, const std::atomic<bool>* stop) {
  const auto now = [&] { return cfg.clock ? cfg.clock() : std::chrono::steady_clock::now(); };
  const auto park = [&](ms d) {
    if (cfg.sleep)
      cfg.sleep(d);
    else
      std::this_thread::sleep_for(d);
  };
  const auto cancelled = [&] {
    return acc.cancelled.load(std::memory_order_acquire) || (stop && stop->load(std::memory_order_acquire));
  };
  // For failures that no retry can mend: the text goes to the accumulator as well as into the
  // outcome, so it is copied first and moved after.
  const auto fail = [&](std::string text) {
    acc.set_failed(text);
    return SweepOutcome{SweepOutcome::Kind::Failed, std::move(text)};
  };
  const SweepOutcome cancelled_out{SweepOutcome::Kind::Cancelled, {}};

  const std::uint64_t F = geo.frames;
  const std::uint64_t A = geo.block_align;
  // Whole frames per read, at least one so that each round advances. With 4 MiB and 4-byte frames
  // that is 1,048,576 frames.
  const std::uint64_t per_read = std::max<std::uint64_t>(cfg.read_bytes / std::max<std::uint64_t>(A, 1), 1);
  std::uint64_t last_covered = acc.covered_frames();
  auto t0 = now();
  if (cancelled()) return cancelled_out;

  const double start = cfg.start_s * static_cast<double>(geo.rate);
  // A start past the end is pinned to F, a negative one to 0. At 48000 Hz the default 24 s gives
  // frame 1,152,000; a file of 480,000 frames starts at F, finds no gap there and falls into the
  // wait for the fill.
  std::uint64_t cursor = start >= static_cast<double>(F) ? F : static_cast<std::uint64_t>(std::max(start, 0.0));
  bool wrapped = cursor == 0;
  std::uint32_t streak = 0;

  while (!cancelled()) {
    // Give way: not the committed source's analysis, or playback is held at a missing segment.
    for (;;) {
      bool wait = !acc.current.load(std::memory_order_acquire);
      if (!wait && yield && yield->transport_state && yield->feedback) {
        // Playback held at a hole matters only if it plays this accumulator's generation;
        // generation 0 never holds the sweep back.
        const std::uint64_t g = acc.gen.load(std::memory_order_acquire);
        wait = g != 0 && yield->transport_state->load(std::memory_order_acquire) == 2 &&
               yield->feedback->hb_gen.load(std::memory_order_acquire) == g;
      }
      if (!wait) break;
      if (cancelled()) return cancelled_out;
      park(cfg.park);
    }
    if (cancelled()) return cancelled_out;

    const auto gap = acc.first_gap(cursor);
    if (!gap) {
      const std::uint64_t covered = acc.covered_frames();
      // No gap after the cursor says nothing about the frames before it, so the sweep is complete
      // here only if it has wrapped or the covered total has reached F.
      if (!wrapped && covered < F) {
        // The fill is still delivering the frames after the cursor: wait while it makes progress.
        if (covered != last_covered) {
          last_covered = covered;
          t0 = now();
        }
        // The idle time runs from the last change seen in the covered count, the sweep's own
        // frames included. If that was at 1000 ms, the sweep parks until 1300 ms and then goes
        // back to frame 0.
        if (elapsed_ms(t0, now()) < cfg.idle_ms) {
          park(cfg.park);
          continue;
        }
        cursor = 0;
        wrapped = true;
        continue;
      }
      return SweepOutcome{SweepOutcome::Kind::Complete, {}};
    }
    const auto [g0, g1] = *gap;
    // A long gap is taken in pieces: 2,500,000 frames at 1,048,576 a read need three rounds.
    const std::uint64_t end = std::min({g0 + per_read, g1, F});
    const std::uint64_t offset = geo.data_offset + g0 * A;
    const std::uint64_t length = (end - g0) * A;
    if (geo.data_offset + geo.data_len < offset + length)
      return fail("sweep range [" + std::to_string(offset) + ", +" + std::to_string(length) +
                  ") exceeds the verified data span");

    auto bytes = reader.read_range(offset, length);
    // The source may have been replaced during the read; its bytes are then dropped, not absorbed.
    if (cancelled()) return cancelled_out;
    if (bytes) {
      streak = 0;
      acc.sweep_bytes.fetch_add(bytes->size(), std::memory_order_relaxed);
      auto planes = streamsrc::decode_pcm_planar(*bytes, geo.encoding, geo.channels);
      if (!planes) return fail("sweep decode refused at frame " + std::to_string(g0) + ": " + planes.error());
      // The fill may have delivered some of these frames during the read. absorb counts only the
      // new ones, while sweep_bytes counts all that was read.
      acc.absorb(g0, *planes, planes->size(), 0, end - g0, true);
      cursor = end;
      continue;
    }
    // Only a changed source ends the sweep here. After other failures the cursor stays put, so the
    // next round asks for the gap again and may find that the fill has closed it.
    if (is_source_changed(bytes.error())) return fail("the source changed under the analysis: " + bytes.error());
    if (streak < UINT32_MAX) ++streak;
    if (streak == 1 || streak % 40 == 0)
      std::fprintf(stderr, "[native-audio][analysis] sweep read failed (frame %llu, streak %u): %s\n",
                   static_cast<unsigned long long>(g0), streak, bytes.error().c_str());
    // The wait grows with each failure in a row: by default 300 ms after the third, 2000 ms from
    // the twentieth on. One good read resets it.
    park(ms(std::min<std::uint64_t>(cfg.backoff_step_ms * streak, cfg.backoff_max_ms)));
  }
  return cancelled_out;
}

void whole_absorb(Accumulator& acc, const SourceBuffer& buffer, const std::atomic<bool>* stop) {
  if (buffer.channels.empty()) return;
  const std::uint64_t F = buffer.channels.front().size();
  // One second of frames a step, so that a cancel is seen between steps. A rate of 0 gives steps
  // of one frame, as a step of 0 would never end. 100,000 frames at 48000 Hz go in as 48000, 48000
  // and 4000.
  const std::uint64_t chunk = std::max<std::uint32_t>(buffer.rate, 1);
  for (std::uint64_t s = 0; s < F; s += chunk) {
    if (acc.cancelled.load(std::memory_order_acquire) || (stop && stop->load(std::memory_order_acquire))) return;
    // The buffer begins at frame 0, so `s` is both the place on the timeline and the offset in the
    // planes. These frames count on the sweep's side of absorbed_split.
    acc.absorb(s, buffer.channels, buffer.channels.size(), s, std::min(chunk, F - s), true);
  }
}

void spawn_sweeper(SharedAccumulator acc, StreamGeometry geo, ByteSourceFactory factory,
                   std::optional<SweepYield> yield, std::shared_ptr<std::atomic<bool>> stop, DiagSink diag) {
  try {
    // The thread is detached, so the closure must own all it uses. `acc` is copied, not moved,
    // because the catch below still needs it.
    std::thread([acc, geo, factory = std::move(factory), yield = std::move(yield), stop, diag = std::move(diag)] {
      diagnostics::set_current_thread_name("native-audio-analysis-sweep");
      injected_start_delay(stop.get());
      auto reader = factory ? factory() : nullptr;
      if (!reader) {
        acc->set_failed("analysis sweeper has no reader");
        return;
      }
      const auto began = std::chrono::steady_clock::now();
      const auto out = run_sweep(*acc, geo, *reader, yield ? &*yield : nullptr, SweepConfig{}, stop.get());
      const auto [fill, sweep] = acc->absorbed_split();
      const auto end = std::chrono::steady_clock::now();
      const auto gen = acc->gen.load(std::memory_order_acquire);
      // A cancelled sweep matches neither branch and reports nothing.
      if (out.kind == SweepOutcome::Kind::Complete) {
        const std::uint64_t age = elapsed_ms(acc->started(), end), took = elapsed_ms(began, end);
        std::fprintf(stderr,
                     "[native-audio][analysis] complete: %llu frames (%u buckets, %llu ch) in %llu ms since creation "
                     "(%llu ms of sweep); sweep read %llu bytes; fill absorbed %llu frames, sweep %llu\n",
                     (unsigned long long)acc->spec().frames, acc->spec().buckets,
                     (unsigned long long)acc->spec().channels, (unsigned long long)age, (unsigned long long)took,
                     (unsigned long long)acc->sweep_bytes.load(), (unsigned long long)fill,
                     (unsigned long long)sweep);
        if (diag)
          diag("native_audio.analysis_complete", 30, "dense waveform analysis complete",
               {{"gen", gen},
                {"frames", acc->spec().frames},
                {"buckets", acc->spec().buckets},
                {"sweep_bytes", acc->sweep_bytes.load()},
                {"sweep_ms", took},
                {"age_ms", age},
                {"fill_frames", fill},
                {"sweep_frames", sweep}});
      } else if (out.kind == SweepOutcome::Kind::Failed) {
        std::fprintf(stderr, "[native-audio][analysis] sweep FAILED: %s\n", out.text.c_str());
        if (diag)
          diag("native_audio.analysis_failed", 40, "dense waveform analysis will not complete for this source",
               {{"gen", gen}, {"reason", diagnostics::global::scrub(out.text)}});
      }
    }).detach();
  } catch (const std::system_error& e) {
    const std::string text = std::string("analysis sweeper thread could not start: ") + e.what();
    std::fprintf(stderr, "%s\n", text.c_str());
    // Without this the accumulator would stay incomplete with no failure to show for it.
    acc->set_failed(text);
  }
}

void spawn_whole_absorb(SharedAccumulator acc, SharedBuffer buffer, std::shared_ptr<std::atomic<bool>> stop) {
  try {
    std::thread([acc, buffer, stop] {
      diagnostics::set_current_thread_name("native-audio-analysis-whole");
      injected_start_delay(stop.get());
      if (buffer) whole_absorb(*acc, *buffer, stop.get());
    }).detach();
  } catch (const std::system_error& e) {
    const std::string text = std::string("analysis worker thread could not start: ") + e.what();
    std::fprintf(stderr, "[native-audio][analysis] %s\n", text.c_str());
    acc->set_failed(text);
  }
}

}  // namespace native_audio::analysis
