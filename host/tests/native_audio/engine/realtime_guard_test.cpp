// The render step must not allocate or free on the audio thread. Global operator new/delete are
// replaced in this test binary: while a thread is flagged as the render thread, every allocation
// and release it makes is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "engine_harness.h"

namespace {
// The flag belongs to one thread, so allocations made at the same moment by other threads are not
// counted.
thread_local bool t_render_thread = false;
// Both counters only grow and are shared by all tests in the binary, so a test compares against a
// value read beforehand and not against zero.
std::atomic<std::uint64_t> g_render_allocs{0};
std::atomic<std::uint64_t> g_render_frees{0};

void* counted_alloc(std::size_t n, std::size_t align = 0) {
  if (t_render_thread) g_render_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for zero bytes, which would be taken for a failure below, while
  // operator new must return a valid pointer for that size.
  if (n == 0) n = 1;
  // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up: 100
  // bytes at alignment 64 become 128. Ordinary alignments, and the default of 0, go to malloc.
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void counted_free(void* p) {
  // Deleting null releases nothing, so it returns before the count.
  if (!p) return;
  if (t_render_thread) g_render_frees.fetch_add(1, std::memory_order_relaxed);
  // free accepts memory from both malloc and aligned_alloc, so one release function serves every
  // form of delete.
  std::free(p);
}
}  // namespace

// The new and delete forms have to be replaced together, because memory taken from malloc must go
// back through free.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  // The nothrow forms report failure as null, so the bad_alloc from the shared function must be
  // caught here; leaving a noexcept function by exception would end the program.
  try { return counted_alloc(n); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try { return counted_alloc(n); } catch (...) { return nullptr; }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace native_audio::testing {
namespace {

constexpr std::uint32_t kRate = 48000;

// Renders with the calling thread flagged as the render thread, only around the callback itself.
void render_flagged(Harness& h, std::size_t frames, std::size_t period = 192) {
  // Allocated before the flag is raised, so the buffer itself is never counted.
  std::vector<float> buf(period * h.channels);
  // Whole periods are rendered, so the total rounds up: 512 frames at a period of 192 make three
  // callbacks and 576 frames. At 48 kHz each one moves the clock on by 4000 microseconds.
  for (std::size_t done = 0; done < frames; done += period) {
    t_render_thread = true;
    (*h.step)(buf.data(), buf.size(), 0.01);
    // Must be lowered before the events are drained, since releasing them on this thread would
    // otherwise be counted against the render step.
    t_render_thread = false;
    *h.clock_us += period * 1000000ull / h.rate;
    h.drain_events();  // the events thread's job, unflagged
  }
}

// One case of the allocation test. The before step starts playback, and the during step changes
// something while it runs.
struct Scenario {
  const char* name;
  std::size_t device_channels;
  std::size_t source_channels;
  // Messages sent between two flagged stretches of rendering.
  std::function<void(Harness&)> before, during;
};

// Sets the three speed and pitch fields and leaves the rest, such as region and looping, at their
// defaults.
NativeParams with(double rate, bool preserve, double semis) {
  NativeParams p;
  p.rate = rate;
  p.preserve_pitch = preserve;
  p.pitch_semitones = semis;
  return p;
}

TEST(RealtimeGuard, RenderStepNeitherAllocatesNorFrees) {
  const std::vector<Scenario> scenarios = {
      {"play direct", 2, 2, [](Harness& h) { h.play(0.0); }, [](Harness&) {}},
      {"seek while playing", 2, 2, [](Harness& h) { h.play(0.0); },
       [](Harness& h) { h.send(cmd::Seek{NativeParams{}, h.next_seq(), 1, 0.7}); }},
      {"region loop shorter than a block", 2, 2,
       [](Harness& h) {
         NativeParams p;
         // One millisecond is 48 frames, so a 192-frame callback passes the loop seam about four
         // times.
         p.region = {{0.5, 0.501}};
         p.loop_region = true;
         h.play(0.5, p);
       },
       [](Harness&) {}},
      {"region boundary", 2, 2,
       [](Harness& h) {
         NativeParams p;
         // The region lasts 0.1 s without looping, so its end falls well inside the first half
         // second rendered.
         p.region = {{0.1, 0.2}};
         h.play(0.1, p);
       },
       [](Harness&) {}},
      {"rate change migrates", 2, 2, [](Harness& h) { h.play(0.0); }, [](Harness& h) { h.sync(with(1.5, true, 0)); }},
      {"pitch change on stretch", 2, 2, [](Harness& h) { h.play(0.0, with(1.0, true, 3)); },
       [](Harness& h) { h.sync(with(1.0, true, -7)); }},
      {"varispeed and seek", 2, 2, [](Harness& h) { h.play(0.0, with(1.5, false, 0)); },
       [](Harness& h) { h.send(cmd::Seek{with(1.5, false, 0), h.next_seq(), 1, 0.3}); }},
      {"stretched file loop", 2, 2,
       [](Harness& h) {
         NativeParams p = with(0.8, true, 2);
         p.loop_file = true;
         // Starting at 0.9 s of a 1 s source leaves 0.1 s, which lasts 0.125 s at speed 0.8, so
         // the file loop is reached early in the first stretch.
         h.play(0.9, p);
       },
       [](Harness&) {}},
      {"six channels stretched", 6, 6, [](Harness& h) { h.play(0.0, with(1.25, true, 4)); },
       [](Harness& h) { h.sync(with(0.9, true, -3)); }},
      {"extreme speeds and pitches", 2, 2, [](Harness& h) { h.play(0.0, with(4.0, true, -24)); },
       [](Harness& h) {
         // Both changes are sent with no render between them, so they wait together for the
         // following callbacks.
         h.sync(with(0.25, true, 24));
         h.sync(with(0.05, false, 0));
       }},
      {"table swap while playing", 2, 2, [](Harness& h) { h.play(0.0); },
       [](Harness& h) { h.install(sine_buffer(2, kRate, 1.0, 880.0), 2); }},
      {"table swap over a voice", 2, 2, [](Harness& h) { h.play(0.0, with(1.0, true, 5)); },
       [](Harness& h) { h.install(sine_buffer(2, kRate, 1.0, 880.0), 2); }},
      {"pause and resume", 2, 2, [](Harness& h) { h.play(0.0); },
       [](Harness& h) {
         h.send(cmd::PlayPause{NativeParams{}, h.next_seq(), 1});
         h.send(cmd::PlayPause{NativeParams{}, h.next_seq(), 1});
       }},
      {"stop", 2, 2, [](Harness& h) { h.play(0.0, with(1.0, true, 5)); }, [](Harness& h) { h.stop(); }},
      {"seeks and speed changes on the voice", 2, 2, [](Harness& h) { h.play(0.1, with(1.25, true, 0)); },
       [](Harness& h) {
         h.send(cmd::Seek{with(1.25, true, 0), h.next_seq(), 1, 0.6});
         h.sync(with(0.5, true, 0));
         h.sync(with(2.0, true, 0));
         h.send(cmd::Seek{with(2.0, true, 7), h.next_seq(), 1, 0.2});
         h.sync(with(1.0, true, -12));
       }},
      {"six channels transposed, sought and sped up", 6, 6, [](Harness& h) { h.play(0.0, with(1.0, true, 7)); },
       [](Harness& h) {
         h.send(cmd::Seek{with(1.0, true, 7), h.next_seq(), 1, 0.4});
         h.sync(with(1.6, true, 7));
       }},
      {"latency evidence", 2, 2, [](Harness& h) { h.play(0.0); },
       [](Harness& h) { h.send(cmd::SetLatency{0.03, 0, 0, 0}); }},
      {"refused and stale messages", 2, 2, [](Harness& h) { h.play(0.0); },
       [](Harness& h) {
         // None of these four should take effect. They cover the refusal paths, where the render
         // step still has to get rid of the buffer it was handed without freeing it.
         h.install(sine_buffer(2, 44100, 0.2, 440.0), 9);  // wrong rate
         h.install(sine_buffer(2, kRate, 0.2, 440.0), 0);  // stale gen
         h.send(cmd::InstallSegment{sine_buffer(2, kRate, 0.1, 440.0), 1, 12345, 0});
         h.send(cmd::Play{NativeParams{}, 1, 1, 0.0});  // stale seq
       }},
  };
  for (const auto& s : scenarios) {
    Harness h(kRate, s.device_channels, s.source_channels);
    h.install(sine_buffer(s.source_channels, kRate, 1.0, 440.0));
    // Takes in the install before the baseline is read, so the counts cover playback and the
    // scenario's own messages.
    render_flagged(h, 512);
    const auto allocs0 = g_render_allocs.load(), frees0 = g_render_frees.load();
    // The messages are built and sent with the flag down, so their own allocations are not
    // counted; only what the callback does with them is.
    s.before(h);
    render_flagged(h, kRate / 2);
    s.during(h);
    render_flagged(h, kRate);
    EXPECT_EQ(g_render_allocs.load() - allocs0, 0u) << s.name;
    EXPECT_EQ(g_render_frees.load() - frees0, 0u) << s.name;
    // Buffers the render step gave up are released here, after both counts have been compared.
    h.drain_dispose();
  }
}

TEST(RealtimeGuard, KeepingAndFoldingEventsNeverAllocates) {
  // A stalled events thread: the queue (8) fills, the pending list fills, the rest folds.
  Harness h(kRate, 2, 2, 8);
  h.install(sine_buffer(2, kRate, 1.0, 440.0));
  // The callback is driven directly because render_flagged drains events after every period, which
  // would keep the queue from ever filling.
  std::vector<float> buf(128 * h.channels);
  (*h.step)(buf.data(), buf.size(), std::nullopt);
  for (int i = 0; i < 300; ++i) h.send(cmd::Seek{NativeParams{}, h.next_seq(), 1, 0.001 * i});
  const auto allocs0 = g_render_allocs.load(), frees0 = g_render_frees.load();
  for (int call = 0; call < 8; ++call) {
    t_render_thread = true;
    (*h.step)(buf.data(), buf.size(), std::nullopt);
    t_render_thread = false;
  }
  // Shows that the folding path really ran; without it the two zero counts below would prove
  // little.
  EXPECT_GT(h.counters->folded_events.load(), 0u);
  EXPECT_EQ(g_render_allocs.load() - allocs0, 0u);
  EXPECT_EQ(g_render_frees.load() - frees0, 0u);
  h.drain_events();
  h.drain_dispose();
}

// A streamed source under a stretched voice: segments installed ahead and evicted behind while
// it plays, with a seek and a speed change.
TEST(RealtimeGuard, StreamedSegmentsUnderAVoiceNeitherAllocateNorFree) {
  Harness h(kRate, 2, 2);
  auto st = h.install_streamed(sine_buffer(2, kRate, 12.0, 440.0), kRate / 2);
  h.keep_window(st, 0, 4);
  render_flagged(h, 512);
  const auto allocs0 = g_render_allocs.load(), frees0 = g_render_frees.load();
  h.play(0.2, with(2.0, true, 0));
  // Each pass renders a quarter second, which at speed 2 uses about half a second of source. That
  // equals the kRate / 2 frames given to install_streamed, so moving the window by one per pass
  // keeps step with playback.
  for (std::size_t first = 0; first < 16; ++first) {
    render_flagged(h, kRate / 4);
    h.keep_window(st, first, 4);
    // Playback has reached about 3.7 s by this pass, so this is a jump backwards.
    if (first == 6) h.send(cmd::Seek{with(2.0, true, 0), h.next_seq(), 1, 2.2});
    if (first == 10) h.sync(with(0.75, true, 3));
  }
  EXPECT_EQ(g_render_allocs.load() - allocs0, 0u);
  EXPECT_EQ(g_render_frees.load() - frees0, 0u);
  h.drain_dispose();
}

TEST(RealtimeGuard, RetiredBuffersAreFreedOnTheDisposeThread) {
  Harness h(kRate, 2, 2);
  std::atomic<bool> stop{false};
  std::atomic<std::thread::id> freed_on{};
  std::atomic<int> freed{0};
  // Each buffer is a separate copy whose deleter records the freeing thread and counts the
  // release, which makes the moment of the last reference visible to the test.
  auto make = [&](double hz) {
    auto raw = new SourceBuffer(*sine_buffer(2, kRate, 0.5, hz));
    return SharedBuffer(raw, [&](const SourceBuffer* b) {
      freed_on.store(std::this_thread::get_id());
      freed.fetch_add(1);
      delete b;
    });
  };
  std::thread dispose_thread([&] {
    while (!stop.load()) {
      h.drain_dispose();  // dropping the items here frees them
      std::this_thread::yield();
    }
  });
  // Read before the join, because a joined thread object no longer reports the id it had.
  const auto dispose_id = dispose_thread.get_id();
  const auto render_frees0 = g_render_frees.load();
  h.install(make(440.0), 1);
  render_flagged(h, 512);
  h.play(0.0);
  render_flagged(h, kRate / 4);
  h.install(make(880.0), 2);  // replaces the playing table
  render_flagged(h, kRate / 4);
  h.send(make_install_resident(1, 1, make(220.0), h.matrices_for(2)));  // stale: refused
  render_flagged(h, kRate / 4);
  // Two buffers are expected back: the replaced 440 Hz table and the refused 220 Hz one, while the
  // 880 Hz table stays in use. The wait lasts about a second at most, since the other thread frees
  // them at its own pace.
  for (int i = 0; i < 200 && freed.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop.store(true);
  // Joining before the checks means no release can still be under way on that thread when the
  // values are read.
  dispose_thread.join();
  EXPECT_EQ(freed.load(), 2);
  EXPECT_EQ(freed_on.load(), dispose_id);
  EXPECT_EQ(g_render_frees.load() - render_frees0, 0u);
}

}  // namespace
}  // namespace native_audio::testing
