/*
 * Builds the audio runtime's queues, shared cells and threads, and keeps the result behind a mutex
 * so it is started once. start_runtime fills the Handle, then starts the dispose, delivery,
 * watchdog, events and stream threads in that order, handing each copies of the shared pointers it
 * needs. Shutdown sets a stop flag, closes the control and wake channels and joins. If the stream
 * owner ends by itself, it closes the command and control channels, which is how senders find out.
 */
#include "native_audio/output/audio_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "diagnostics/thread_name.h"
#include "native_audio/output/diag_emit.h"

namespace native_audio {

namespace {
constexpr std::size_t kEventCapacity = 4096;
constexpr std::size_t kDisposeCapacity = 4096;
}  // namespace

// Uses the steady clock, so changes to the system time don't move it. The owner's elapsed_us in
// start_runtime repeats this formula from the same start point, and the two must agree for their
// timestamps to be comparable.
std::uint64_t Handle::elapsed_us() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_at).count());
}

// Only the exact text "1" turns it on; unset, "true" or "01" all give false.
bool soak_mode_from_env() {
  const char* v = std::getenv("SONVEX_NATIVE_AUDIO_SOAK");
  return v && std::strcmp(v, "1") == 0;
}

namespace {

// Each pass empties the queue before looking at the stop flag, so items queued before the stop are
// still released here. It sleeps just when a pass found nothing, which keeps up with bursts
// without spinning when idle.
void dispose_loop(std::shared_ptr<DisposeQueue> q, std::shared_ptr<std::atomic<bool>> stop) {
  diagnostics::set_current_thread_name("native-audio-dispose");
  for (;;) {
    bool any = false;
    while (auto item = q->try_pop()) {
      any = true;
      item.reset();  // the last reference frees the samples here, never on the audio thread
    }
    if (stop->load(std::memory_order_acquire)) break;
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Passes engine events to the front end in queue order, and in soak mode also logs anchor events.
// Without an emit function it still drains the queue.
void event_forward_loop(std::shared_ptr<EventQueue> q, std::function<void(std::string_view, const std::string&)> emit,
                        bool soak, std::shared_ptr<DeliveryCounters> counters, std::shared_ptr<std::atomic<bool>> stop) {
  diagnostics::set_current_thread_name("native-audio-events");
  // Starting one second back puts the first drift anchor beyond the 500 ms limit, so it is printed
  // at once.
  auto last_print = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  std::uint64_t suppressed = 0;
  std::uint64_t folded_seen = 0;
  for (;;) {
    // The engine folds only when this thread fell far behind; say so once per rise.
    if (const std::uint64_t folded = counters->folded_events.load(std::memory_order_relaxed); folded > folded_seen) {
      // The counter is cumulative: if it was 3 at the last warning and is now 5, this reports
      // folded 5 and since_last 2.
      global_diag()("native_audio.events_folded", diagnostics::LEVEL_WARN,
                    "engine events were folded: the newest play state and anchor were kept",
                    {{"folded", folded}, {"since_last", folded - folded_seen}});
      folded_seen = folded;
    }
    bool any = false;
    while (auto ev = q->try_pop()) {
      any = true;
      if (soak) {
        if (auto* a = std::get_if<AnchorEvent>(&*ev)) {
          const auto now = std::chrono::steady_clock::now();
          // Drift anchors are limited to one line per 500 ms, and any other reason prints
          // immediately. Skipped ones are counted and shown in the next printed line. This limits
          // the log alone; the event is still emitted below.
          if (a->reason == "drift" && now - last_print < std::chrono::milliseconds(500)) {
            ++suppressed;
          } else {
            std::fprintf(stderr,
                         "[native-audio][lat] anchor reason=%.*s pos_s=%.4f mono_us=%llu rate=%.3f latency_s=%.6f "
                         "evidence=%s suppressed=%llu\n",
                         static_cast<int>(a->reason.size()), a->reason.data(), a->pos_s,
                         (unsigned long long)a->mono_us, a->rate, a->latency_s,
                         a->latency_evidence ? "true" : "false", (unsigned long long)suppressed);
            last_print = now;
            suppressed = 0;
          }
        }
      }
      if (emit) emit("native-audio-event", event_to_json(*ev));
    }
    if (stop->load(std::memory_order_acquire)) break;
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Turns a failed thread start into an error text, since std::thread reports it by throwing. The
// name serves the refusal test seam here; the thread bodies set their own names.
std::expected<std::thread, std::string> spawn(const RuntimeEnv& env, std::string_view name,
                                              std::function<void()> body) {
  if (env.refuse_thread && env.refuse_thread(name))
    return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

// Joining here matters because destroying a std::thread that is still joinable terminates the
// process.
Runtime::~Runtime() { shutdown(); }

// The dispose, delivery and events threads watch the stop flag. The owner and the watchdog aren't
// given it, so they depend on the two closes, which must come before the joins. The null checks
// cover a start that failed before those channels existed. A repeated call finds no threads left,
// and none of the runtime's own threads may call this, as it would join itself.
void Runtime::shutdown() {
  stop_->store(true, std::memory_order_release);
  if (handle.ctl_tx) handle.ctl_tx->close();
  if (wake_) wake_->close();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

std::expected<std::shared_ptr<Runtime>, std::string> start_runtime(const RuntimeEnv& env) {
  auto rt = std::make_shared<Runtime>();
  Handle& h = rt->handle;
  // Channels.
  h.cmd_tx = std::make_shared<CmdQueue>();
  h.ctl_tx = make_channel<Ctl>();
  auto events = std::make_shared<EventQueue>(kEventCapacity);
  auto dispose = std::make_shared<DisposeQueue>(kDisposeCapacity);
  // Set before any thread starts, because the delivery reporter and the owner each take a copy of
  // it.
  h.started_at = std::chrono::steady_clock::now();
  // Cells and slots.
  h.device_rate = std::make_shared<std::atomic<std::uint32_t>>(0);
  h.playing_flag = std::make_shared<std::atomic<bool>>(false);
  h.transport_state = std::make_shared<std::atomic<std::uint8_t>>(0);
  h.device_gen = std::make_shared<std::atomic<std::uint64_t>>(0);
  h.reconfigure_lock_us = std::make_shared<std::atomic<std::uint64_t>>(0);
  h.counters = std::make_shared<DeliveryCounters>();
  h.feedback = std::make_shared<EngineFeedback>();
  h.analysis_slot = std::make_shared<AnalysisSlot>();
  // The placeholder engine, so the render step and the commands have one before any open.
  h.engine = std::make_shared<EngineCell>();
  {
    std::lock_guard lock(h.engine->mutex);
    h.engine->engine.set_feedback(h.feedback);
  }

  // Threads capture the flag and queues by value, not the Runtime. Holding the Runtime would keep
  // it alive from its own threads, and its destructor could not run to stop them.
  auto stop = rt->stop_;
  auto fail = [&](std::string text) -> std::expected<std::shared_ptr<Runtime>, std::string> {
    rt->shutdown();  // the threads already started end with it
    return std::unexpected(std::move(text));
  };

  auto t = spawn(env, "native-audio-dispose", [dispose, stop] { dispose_loop(dispose, stop); });
  if (!t) return fail(t.error());
  rt->threads_.push_back(std::move(*t));

  // Must exist before the reporter's shared state is built below, which copies the pointer.
  h.table_refusal_slot = std::make_shared<Slot<TableRefusalState>>();
  {
    watchdog::SoakShared ss{events, h.started_at, h.counters, h.playing_flag, h.device_rate, h.device_gen,
                            h.feedback, h.slots.delivery, h.table_refusal_slot};
    std::optional<std::thread> reporter;
    // This is the one thread whose failure doesn't abort the start: the runtime goes on without
    // the reporter and records that in delivery_reporter_started.
    if (!(env.refuse_thread && env.refuse_thread("native-audio-delivery")))
      reporter = watchdog::spawn_delivery_reporter(std::move(ss), soak_mode_from_env(), stop);
    h.delivery_reporter_started = reporter.has_value();
    if (reporter) rt->threads_.push_back(std::move(*reporter));
  }

  // The beacon has two halves: the watcher side goes to the watchdog here, the owner side to the
  // stream owner further down. Its wake channel is kept so shutdown can close it.
  owner_watchdog::Beacon beacon = owner_watchdog::Beacon::make();
  h.beacon_word = beacon.watcher.word;
  rt->wake_ = beacon.watcher.wake;
  h.unresponsive_mu = std::make_shared<std::mutex>();
  h.unresponsive = std::make_shared<std::optional<owner_watchdog::EngineUnresponsiveState>>();
  h.watchdog_config = owner_watchdog::Thresholds{};
  {
    owner_watchdog::WatchdogSinks sinks{events, h.unresponsive_mu, h.unresponsive};
    // The watchdog creates its own thread instead of going through spawn, so the refusal seam has
    // to be checked here.
    if (env.refuse_thread && env.refuse_thread("native-audio-owner-watchdog"))
      return fail("device-call watchdog thread failed to start: Resource temporarily unavailable (os error 11)");
    auto w = owner_watchdog::spawn_device_call_watchdog(beacon.watcher, sinks, h.watchdog_config);
    if (!w) return fail(w.error());
    rt->threads_.push_back(std::move(*w));
  }

  auto emit = env.emit;
  t = spawn(env, "native-audio-events", [events, emit, soak = soak_mode_from_env(), counters = h.counters, stop] {
    event_forward_loop(events, emit, soak, counters, stop);
  });
  if (!t) return fail(t.error());
  rt->threads_.push_back(std::move(*t));

  auto shared = std::make_shared<OwnerShared>();
  shared->cmd = h.cmd_tx;
  shared->events = events;
  shared->inbox = std::make_shared<ChannelInbox>(h.ctl_tx);
  // A weak reference keeps this callback from extending the channel's life; a message sent after
  // the channel is gone is dropped.
  std::weak_ptr<Channel<Ctl>> ctl_weak = h.ctl_tx;
  shared->send_ctl = [ctl_weak](Ctl m) {
    if (auto c = ctl_weak.lock()) c->send(std::move(m));
  };
  shared->dispose = dispose;
  shared->beacon = beacon.owner;
  const auto started_at = h.started_at;
  shared->elapsed_us = [started_at] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_at).count());
  };
  if (emit) shared->emit_stream_status = [emit](const std::string& s) { emit("native-audio-stream", s); };
  shared->backend = env.make_backend ? env.make_backend() : nullptr;
  shared->engine = h.engine;
  shared->feedback = h.feedback;
  shared->analysis_slot = h.analysis_slot;
  if (emit)
    shared->on_analysis = [emit](const AnalysisProgress& p) { emit("native-audio-analysis", p.to_json().dump()); };
  shared->commands = std::make_shared<CmdReceiver>(h.cmd_tx);
  shared->device_rate = h.device_rate;
  shared->playing_flag = h.playing_flag;
  shared->transport_state = h.transport_state;
  shared->device_gen = h.device_gen;
  shared->reconfigure_lock_us = h.reconfigure_lock_us;
  shared->counters = h.counters;
  shared->slots = h.slots;
  shared->read_output_layout = env.read_output_layout;
  shared->read_output_latency = env.read_output_latency;
  // Read once, during the start. Later changes reach the owner as SurroundPref messages.
  shared->surround = env.desired_surround ? env.desired_surround() : false;
  shared->raise_fill_thread = env.raise_fill_thread;
  auto cmd_tx = h.cmd_tx;
  auto ctl_tx = h.ctl_tx;
  // Started last, when everything it shares is in place. The lambda holds both channels itself so
  // it can close them after the loop.
  t = spawn(env, "native-audio-stream", [shared, cmd_tx, ctl_tx] {
    diagnostics::set_current_thread_name("native-audio-stream");
    // An exception leaving a thread's function would terminate the process, so it is logged here
    // and control goes on to the closes below.
    try {
      stream_owner_loop(*shared);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[native-audio] stream owner thread ended: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[native-audio] stream owner thread ended\n");
    }
    // Whatever ended the owner, its channels end with it: senders learn the engine is gone.
    cmd_tx->close();
    ctl_tx->close();
  });
  // Failing this late still stops and joins the threads already running before the error is
  // returned.
  if (!t) return fail(t.error());
  rt->threads_.push_back(std::move(*t));
  return rt;
}

// The lock is held during the whole start, so a second caller waits and then gets the same
// runtime. A failed start stores nothing, so the next call tries again.
std::expected<std::shared_ptr<Runtime>, std::string> RuntimeSlot::get(const RuntimeEnv& env) {
  std::lock_guard lock(mu_);
  if (rt_) return rt_;
  auto started = start_runtime(env);
  if (!started) return std::unexpected(started.error());
  rt_ = *started;
  return rt_;
}

// May wait while another thread is inside get and starting the runtime. Null means no start has
// succeeded yet.
std::shared_ptr<Runtime> RuntimeSlot::if_started() {
  std::lock_guard lock(mu_);
  return rt_;
}

// The mutex isn't recursive, so f must not call back into this holder. The raw pointer is meant
// for use during the call.
void RuntimeSlot::with_lock(const std::function<void(Runtime*)>& f) {
  std::lock_guard lock(mu_);
  f(rt_.get());
}

RuntimeSlot& RUNTIME() {
  static RuntimeSlot* slot = new RuntimeSlot();  // never destroyed: the runtime outlives everything
  return *slot;
}

}  // namespace native_audio
