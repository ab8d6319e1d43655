#include "platform/audio_pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <expected>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "diagnostics/thread_name.h"
#include "native_audio/output/drop_margin.h"
#include "native_audio/output/output_history.h"
#include "platform/thread_priority.h"
#include "wire/test_switches.h"

namespace platform {

using native_audio::OpenError;
using native_audio::OpenErrorKind;

std::uint32_t label_for_pulse_position(int p) {
  switch (p) {
    case PA_CHANNEL_POSITION_MONO: return 3;
    case PA_CHANNEL_POSITION_FRONT_LEFT: return 1;
    case PA_CHANNEL_POSITION_FRONT_RIGHT: return 2;
    case PA_CHANNEL_POSITION_FRONT_CENTER: return 3;
    case PA_CHANNEL_POSITION_LFE: return 4;
    case PA_CHANNEL_POSITION_REAR_LEFT: return 5;
    case PA_CHANNEL_POSITION_REAR_RIGHT: return 6;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return 7;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return 8;
    case PA_CHANNEL_POSITION_REAR_CENTER: return 9;
    case PA_CHANNEL_POSITION_SIDE_LEFT: return 10;
    case PA_CHANNEL_POSITION_SIDE_RIGHT: return 11;
    default: return 0;  // unknown
  }
}

std::uint64_t buffer_target_after_underflow_us(std::uint64_t current_us) {
  return std::min(current_us + kBufferTargetUs, kBufferTargetCapUs);
}

std::uint64_t steady_latency_us(std::uint64_t reported_us, std::uint64_t measured_us, std::uint64_t tolerance_us) {
  const std::uint64_t moved = measured_us > reported_us ? measured_us - reported_us : reported_us - measured_us;
  return reported_us == 0 || moved > tolerance_us ? measured_us : reported_us;
}

std::uint64_t drop_latency_us(std::uint64_t interpolated_us, std::uint64_t written_frames, std::uint64_t read_frames,
                              std::uint64_t reading_age_us, std::uint64_t sink_us, std::uint32_t rate) {
  if (rate == 0) return interpolated_us;
  // A reading older than any queue the stream keeps has been run past all that was written; the
  // cap keeps the product in range whatever the wall clock did.
  constexpr std::uint64_t kLongestAgeUs = 60'000'000;
  const std::uint64_t read_now = read_frames + std::min(reading_age_us, kLongestAgeUs) * rate / 1'000'000;
  const std::uint64_t queued = written_frames > read_now ? written_frames - read_now : 0;
  return std::min(interpolated_us, queued * 1'000'000 / rate + sink_us);
}

namespace {

struct SinkInfo {
  std::string name;
  std::uint32_t index = PA_INVALID_INDEX;
  pa_sample_spec spec{};
  pa_channel_map map{};
  pa_usec_t latency = 0, configured_latency = 0;
  bool dynamic_latency = false;
};

constexpr pa_usec_t kMinRequestUs = 10'000;
// A drop keeps at least this much of what is queued, for the server to play while the write
// reaches it, more after lateness was seen (DropMargin), and crosses from the rest into the fresh
// render over kDropCrossfadeUs.
constexpr pa_usec_t kDropKeepUs = 20'000;
constexpr pa_usec_t kDropCrossfadeUs = 5'000;
constexpr pa_usec_t kDropLateHalfLifeUs = 500'000;

// Test switch: SONVEX_TEST_PULSE_LATENCY_LAG_MS makes the stream's interpolated latency read that
// much longer (at most a second) than the server's readings show, as the client library's
// interpolation does for seconds after an underrun on a starved machine.
pa_usec_t test_latency_lag_us() {
  return test_switches::test_switch_count("SONVEX_TEST_PULSE_LATENCY_LAG_MS", 1'000).value_or(0) * 1'000;
}

std::size_t frames_of(pa_usec_t usec, const pa_sample_spec& spec) {
  return static_cast<std::size_t>(usec * spec.rate / 1'000'000);
}
// While the server is away, how often the watcher looks for it again.
constexpr auto kServerPollInterval = std::chrono::milliseconds(500);

OpenErrorKind kind_of(int pa_error, const std::string& message) {
  switch (pa_error) {
    case PA_ERR_BUSY: return OpenErrorKind::DeviceBusy;
    case PA_ERR_NOENTITY:
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_KILLED: return OpenErrorKind::DeviceGone;
    case PA_ERR_NOTSUPPORTED: return OpenErrorKind::FormatRefused;
    default: return OpenError::classify(message).kind;
  }
}

// The main loop and its thread, for the life of the output layer and of every stream it opened.
// The thread runs the render step, so it is named and raised once, as it starts, and kept across
// connections to the server.
struct Loop {
  pa_threaded_mainloop* ml = nullptr;

  Loop() {
    ml = pa_threaded_mainloop_new();
    if (!ml) return;
    if (pa_threaded_mainloop_start(ml) < 0) {
      pa_threaded_mainloop_free(ml);
      ml = nullptr;
      return;
    }
    pa_threaded_mainloop_lock(ml);
    pa_threaded_mainloop_once_unlocked(
        ml,
        [](pa_threaded_mainloop*, void*) {
          diagnostics::set_current_thread_name("native-audio-io");
          raise_audio_thread(AudioThreadRole::Render);
        },
        nullptr);
    pa_threaded_mainloop_unlock(ml);
  }
  ~Loop() {
    if (!ml) return;
    pa_threaded_mainloop_stop(ml);
    pa_threaded_mainloop_free(ml);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
};

// What the server's notifications reach: the watcher's queue. Shared with every connection, so a
// notification that arrives while the output layer goes away finds it alive.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  bool stop = false;
  std::atomic<std::uint32_t> default_index{PA_INVALID_INDEX};

  void note() {
    {
      std::lock_guard lock(mu);
      pending = true;
    }
    cv.notify_one();
  }
};

// One connection to the server. Streams keep theirs (and so the main loop) alive until they are
// closed, even after the output layer has made a new one.
struct Connection {
  std::shared_ptr<Loop> loop;
  std::shared_ptr<Watch> watch;
  pa_context* ctx = nullptr;
  bool was_ready = false;  // main loop thread only

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (!ctx) return;
    pa_threaded_mainloop_lock(loop->ml);
    pa_context_set_state_callback(ctx, nullptr, nullptr);
    pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    pa_threaded_mainloop_unlock(loop->ml);
  }

  static void on_state(pa_context* c, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    const auto st = pa_context_get_state(c);
    if (st == PA_CONTEXT_READY) self->was_ready = true;
    // A server that went away is a change of output: the watcher looks, and keeps looking until
    // it is back.
    if (self->was_ready && !PA_CONTEXT_IS_GOOD(st)) self->watch->note();
    pa_threaded_mainloop_signal(self->loop->ml, 0);
  }

  static void on_subscribe(pa_context*, pa_subscription_event_type_t t, std::uint32_t idx, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool relevant = facility == PA_SUBSCRIPTION_EVENT_SERVER ||
                          (facility == PA_SUBSCRIPTION_EVENT_SINK && idx == self->watch->default_index.load());
    if (relevant) self->watch->note();
  }

  bool ready() const { return ctx && pa_context_get_state(ctx) == PA_CONTEXT_READY; }
};

}  // namespace

struct PulseOutput::Impl {
  std::string server;  // empty: the default server
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();
  std::mutex conn_mu;  // serialises (re)connection
  std::shared_ptr<Loop> loop;
  std::shared_ptr<Connection> conn;

  std::function<void()> listener;  // under watch->mu
  std::thread notifier;
  std::string last_fingerprint;  // notifier thread only
  bool watching = false;         // under watch->mu: last_fingerprint holds the output learned first
  std::condition_variable watching_cv;

  ~Impl() {
    {
      std::lock_guard lock(watch->mu);
      watch->stop = true;
    }
    watch->cv.notify_all();
    if (notifier.joinable()) notifier.join();
    std::lock_guard c(conn_mu);
    conn.reset();
    loop.reset();
  }

  // With conn_mu held: the ready connection, made anew when the last one is gone, or the error
  // text when the server cannot be reached.
  std::expected<std::shared_ptr<Connection>, std::string> connect_locked() {
    if (conn && conn->ready()) return conn;
    conn.reset();  // a stream still on the lost connection keeps it until the stream is closed
    if (!loop) {
      auto l = std::make_shared<Loop>();
      if (!l->ml) return std::unexpected(std::string("cannot start the sound server main loop"));
      loop = std::move(l);
    }
    auto c = std::make_shared<Connection>();
    c->loop = loop;
    c->watch = watch;
    pa_threaded_mainloop* ml = loop->ml;
    pa_threaded_mainloop_lock(ml);
    c->ctx = pa_context_new(pa_threaded_mainloop_get_api(ml), "Sonvex Ornit");
    if (!c->ctx) {
      pa_threaded_mainloop_unlock(ml);
      return std::unexpected(std::string("cannot make a sound server context"));
    }
    pa_context_set_state_callback(c->ctx, &Connection::on_state, c.get());
    std::string err;
    if (pa_context_connect(c->ctx, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      err = pa_strerror(pa_context_errno(c->ctx));
    } else {
      for (;;) {
        const auto st = pa_context_get_state(c->ctx);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) {
          err = pa_strerror(pa_context_errno(c->ctx));
          break;
        }
        pa_threaded_mainloop_wait(ml);
      }
    }
    if (err.empty()) {
      pa_context_set_subscribe_callback(c->ctx, &Connection::on_subscribe, c.get());
      pa_operation* op = pa_context_subscribe(
          c->ctx, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK), nullptr,
          nullptr);
      if (op) pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(ml);
    if (!err.empty()) return std::unexpected(err);
    conn = c;
    return c;
  }

  // Runs one operation to its end; `start` issues it on the connection with the main loop locked.
  template <typename Start>
  bool run_op(Start&& start) {
    std::lock_guard c(conn_mu);
    auto connection = connect_locked();
    if (!connection) return false;
    pa_threaded_mainloop* ml = loop->ml;
    pa_threaded_mainloop_lock(ml);
    pa_operation* op = start((*connection)->ctx, ml);
    if (!op) {
      pa_threaded_mainloop_unlock(ml);
      return false;
    }
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml);
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(ml);
    return true;
  }

  struct SinkQuery {
    pa_threaded_mainloop* ml = nullptr;
    std::optional<SinkInfo> info;
  };
  static void on_sink(pa_context*, const pa_sink_info* i, int eol, void* ud) {
    auto* q = static_cast<SinkQuery*>(ud);
    if (eol == 0 && i) {
      SinkInfo s;
      s.name = i->name ? i->name : "";
      s.index = i->index;
      s.spec = i->sample_spec;
      s.map = i->channel_map;
      s.latency = i->latency;
      s.configured_latency = i->configured_latency;
      s.dynamic_latency = (i->flags & PA_SINK_DYNAMIC_LATENCY) != 0;
      q->info = s;
    }
    pa_threaded_mainloop_signal(q->ml, 0);
  }
  struct ServerQuery {
    pa_threaded_mainloop* ml = nullptr;
    std::string default_sink;
  };
  static void on_server(pa_context*, const pa_server_info* i, void* ud) {
    auto* q = static_cast<ServerQuery*>(ud);
    if (i && i->default_sink_name) q->default_sink = i->default_sink_name;
    pa_threaded_mainloop_signal(q->ml, 0);
  }

  std::optional<SinkInfo> default_sink() {
    ServerQuery sq;
    if (!run_op([&](pa_context* ctx, pa_threaded_mainloop* ml) {
          sq.ml = ml;
          return pa_context_get_server_info(ctx, &Impl::on_server, &sq);
        }))
      return std::nullopt;
    if (sq.default_sink.empty()) {
      watch->default_index.store(PA_INVALID_INDEX);
      return std::nullopt;
    }
    SinkQuery q;
    if (!run_op([&](pa_context* ctx, pa_threaded_mainloop* ml) {
          q.ml = ml;
          return pa_context_get_sink_info_by_name(ctx, sq.default_sink.c_str(), &Impl::on_sink, &q);
        }))
      return std::nullopt;
    watch->default_index.store(q.info ? q.info->index : PA_INVALID_INDEX);
    return q.info;
  }

  std::optional<SinkInfo> sink(std::uint32_t index) {
    SinkQuery q;
    if (!run_op([&](pa_context* ctx, pa_threaded_mainloop* ml) {
          q.ml = ml;
          return pa_context_get_sink_info_by_index(ctx, index, &Impl::on_sink, &q);
        }))
      return std::nullopt;
    return q.info;
  }

  // The default output as the front end sees it; "unreachable" while no server answers.
  std::string fingerprint() {
    {
      std::lock_guard c(conn_mu);
      if (!connect_locked()) return "unreachable";
    }
    auto s = default_sink();
    if (!s) return "none";
    char buf[PA_CHANNEL_MAP_SNPRINT_MAX];
    pa_channel_map_snprint(buf, sizeof buf, &s->map);
    return std::to_string(s->index) + "/" + std::to_string(s->spec.rate) + "/" + buf;
  }

  // The watcher's first step. Connecting subscribes; the default output learned here is what later
  // changes are told against. Learned on the watcher's thread, so that a server that takes the
  // connection and answers nothing holds up only the watcher, never whoever set the listener (the
  // window's start, before its page loads). A change the server announced after the listener was
  // set and before the learning began reached a connection someone else had made, who may have
  // seen the output as it was: it is told once the output is learned.
  void learn_output() {
    bool announced = false;
    {
      std::lock_guard lock(watch->mu);
      announced = std::exchange(watch->pending, false);
    }
    last_fingerprint = fingerprint();
    std::function<void()> l;
    {
      std::lock_guard lock(watch->mu);
      watching = true;
      if (announced) l = listener;
    }
    watching_cv.notify_all();
    if (l) l();
  }

  // With watch->mu held (the listener set).
  void start_notifier() {
    if (notifier.joinable()) return;
    notifier = std::thread([this] {
      diagnostics::set_current_thread_name("audio-output-watch");
      learn_output();
      std::unique_lock lock(watch->mu);
      for (;;) {
        // A server that comes back announces nothing to a client it had lost: look for it now
        // and then while it is away.
        auto woken = [&] { return watch->stop || watch->pending; };
        if (last_fingerprint == "unreachable") watch->cv.wait_for(lock, kServerPollInterval, woken);
        else watch->cv.wait(lock, woken);
        if (watch->stop) return;
        watch->pending = false;  // a burst of notifications is one change
        auto l = listener;
        lock.unlock();
        // Only a change of the default sink, of its format or of the server's presence is
        // reported: the server also announces latency and state changes that our own streams
        // cause, and reopening for those would never settle.
        const std::string fp = fingerprint();
        if (fp != last_fingerprint) {
          last_fingerprint = fp;
          if (l) l();
        }
        lock.lock();
      }
    });
  }
};

// ---------------------------------------------------------------------------------------------
// The stream.

namespace {

class PulseStream final : public native_audio::OutputStream {
 public:
  PulseStream(std::shared_ptr<Connection> conn, native_audio::RenderCallback render,
              native_audio::StreamErrorCallback on_error, std::size_t channels, pa_sample_spec spec)
      : conn_(std::move(conn)), render_(std::move(render)), on_error_(std::move(on_error)), channels_(channels),
        spec_(spec),
        history_(channels, frames_of(kBufferTargetCapUs + kDropKeepUs, spec), frames_of(kDropCrossfadeUs, spec)),
        margin_(kDropKeepUs, kBufferTargetCapUs, kDropLateHalfLifeUs), latency_lag_us_(test_latency_lag_us()) {}
  ~PulseStream() override {
    stop();
    if (const auto n = underflows_.load(); n > 0)
      std::fprintf(stderr, "[native-audio] the output ran dry %llu times; its buffer ended at %llu ms\n",
                   static_cast<unsigned long long>(n), static_cast<unsigned long long>(target_us_.load() / 1000));
  }

  void stop() override {
    if (!stream_) return;
    pa_threaded_mainloop* ml = conn_->loop->ml;
    pa_threaded_mainloop_lock(ml);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    pa_threaded_mainloop_unlock(ml);
  }

  // The buffer attributes for a target latency.
  pa_buffer_attr buffer_for(std::uint64_t target_us) const {
    const std::size_t frame_bytes = channels_ * sizeof(float);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(target_us, &spec_) / frame_bytes * frame_bytes);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kMinRequestUs, &spec_) / frame_bytes * frame_bytes);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    return attr;
  }

  std::shared_ptr<Connection> conn_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;

  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    const auto st = pa_stream_get_state(s);
    if (self->ready_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
      const std::string text = st == PA_STREAM_FAILED
                                   ? std::string("the output stream failed: ") +
                                         pa_strerror(pa_context_errno(pa_stream_get_context(s)))
                                   : std::string("the output stream ended");
      self->ready_ = false;
      if (self->on_error_) self->on_error_(text);
    }
    pa_threaded_mainloop_signal(self->conn_->loop->ml, 0);
  }

  // The main loop's thread: the device's I/O thread for this stream. The latency it reports is
  // steadied: the buffer's fill level at a request wanders by up to a request's size, and each
  // wander the engine sees is an anchor for the page.
  static void on_write(pa_stream* s, std::size_t nbytes, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    const std::size_t frame_bytes = self->channels_ * sizeof(float);
    self->margin_.request_at(pa_rtclock_now());
    while (nbytes >= frame_bytes) {
      void* data = nullptr;
      std::size_t n = nbytes;
      if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
      n -= n % frame_bytes;
      if (n == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      std::optional<double> latency, latency_after_drop;
      pa_usec_t usec = 0;
      const pa_usec_t asked_at = pa_rtclock_now();
      const bool timed = self->interpolated_latency(s, usec);
      if (timed) {
        self->latency_us_ = steady_latency_us(self->latency_us_, usec, kMinRequestUs);
        latency = static_cast<double>(self->latency_us_) / 1e6;
      }
      // Where this buffer goes if the render asks for the queue to be dropped, and how soon it is
      // then heard: the frames cut from ahead of it come off the latency the drop is judged by.
      constexpr std::uint64_t kNoDrop = std::numeric_limits<std::uint64_t>::max();
      const std::optional<pa_usec_t> judged = timed ? self->drop_latency(s, usec) : std::nullopt;
      const std::uint64_t drop_at =
          (judged ? self->drop_point(s, *judged, self->margin_.keep_us(asked_at)) : std::nullopt).value_or(kNoDrop);
      if (drop_at != kNoDrop) {
        const auto cut_us = static_cast<pa_usec_t>((self->history_.written() - drop_at) * 1'000'000 / self->spec_.rate);
        latency_after_drop = static_cast<double>(*judged > cut_us ? *judged - cut_us : 0) / 1e6;
      }
      const native_audio::RenderResult asked =
          self->render_(static_cast<float*>(data), n / sizeof(float), latency, latency_after_drop);
      const pa_usec_t rendered_at = pa_rtclock_now();
      self->margin_.saw_late(rendered_at, rendered_at > asked_at ? rendered_at - asked_at : 0);
      std::int64_t offset = 0;
      pa_seek_mode_t seek = PA_SEEK_RELATIVE;
      if (asked.drop_queued && drop_at != kNoDrop) {
        if (const auto at = self->confirm_drop_point(s, drop_at, self->margin_.keep_us(rendered_at))) {
          self->history_.drop_to(*at);
          offset = static_cast<std::int64_t>(*at * frame_bytes);
          seek = PA_SEEK_ABSOLUTE;
        }
      }
      self->history_.write(static_cast<float*>(data), n / frame_bytes);
      pa_stream_write(s, data, n, nullptr, offset, seek);
      self->margin_.wrote(static_cast<std::uint64_t>(n / frame_bytes) * 1'000'000 / self->spec_.rate);
      nbytes -= n;
    }
  }

  // The main loop's thread. Where, in absolute frames, a buffer may be written over what the server
  // still holds queued for the sink (the stream's latency now being `latency_us`): `keep_us` past
  // the frame it takes next, which it may take while the write is on its way. What the sink has
  // already taken stays; rewriting it would make the sink take it again. Nothing when the server's
  // timing is not known or too little is queued.
  std::optional<std::uint64_t> drop_point(pa_stream* s, pa_usec_t latency_us, pa_usec_t keep_us) const {
    const pa_timing_info* ti = pa_stream_get_timing_info(s);
    if (!ti || ti->write_index_corrupt || ti->read_index_corrupt) return std::nullopt;
    // The latency runs from the last frame written to the one heard; the sink's own part of it has
    // left the server's queue already.
    const pa_usec_t queued_us = latency_us > ti->sink_usec ? latency_us - ti->sink_usec : 0;
    return history_.drop_point(frames_of(queued_us, spec_), frames_of(keep_us, spec_));
  }

  // The main loop's thread, after the render asked for a drop at `planned` (reckoned before it).
  // The server went on playing while the render ran, and a render held up (a starved thread) may
  // have let it read up to or past the planned point: a write landing behind what the server read
  // plays the fresh render from its middle, a cut instead of a crossfade. So the point is reckoned
  // again from the timing now: the planned one where it still keeps the margin, else a later one
  // (the next call's latency restates where the sound is heard); where nothing queued is far enough
  // ahead, or the timing is gone, nothing: the buffer follows the queue, which plays out first.
  std::optional<std::uint64_t> confirm_drop_point(pa_stream* s, std::uint64_t planned, pa_usec_t keep_us) const {
    pa_usec_t usec = 0;
    if (!interpolated_latency(s, usec)) return std::nullopt;
    const auto judged = drop_latency(s, usec);
    const auto now = judged ? drop_point(s, *judged, keep_us) : std::nullopt;
    if (!now) return std::nullopt;
    return std::max(planned, *now);
  }

  // The main loop's thread. The latency a drop is judged by now (drop_latency_us): the
  // interpolated one, or shorter where the server's last reading says it has read further. Nothing
  // while the server's timing is not known.
  std::optional<pa_usec_t> drop_latency(pa_stream* s, pa_usec_t interpolated_us) const {
    const pa_timing_info* ti = pa_stream_get_timing_info(s);
    if (!ti || ti->write_index_corrupt || ti->read_index_corrupt) return std::nullopt;
    const std::uint64_t read_frames =
        ti->read_index > 0 ? static_cast<std::uint64_t>(ti->read_index) / (channels_ * sizeof(float)) : 0;
    // The reading is stamped on the wall clock. A clock stepped since makes it look older (more is
    // kept) or younger (the interpolation still bounds the latency): never worse than before.
    return drop_latency_us(interpolated_us, history_.written(), read_frames, pa_timeval_age(&ti->timestamp),
                           ti->sink_usec, spec_.rate);
  }

  // The main loop's thread. The stream's latency as the client library interpolates it from the
  // server's last reading; false while it is not known.
  bool interpolated_latency(pa_stream* s, pa_usec_t& usec) const {
    int negative = 0;
    if (pa_stream_get_latency(s, &usec, &negative) != 0 || negative) return false;
    usec += latency_lag_us_;
    return true;
  }

  // The main loop's thread. The server ran out of our samples: on a busy machine its requests
  // reach us late, so a larger buffer is what keeps the next ones from cutting the sound.
  static void on_underflow(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    self->underflows_.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t now = self->target_us_.load(std::memory_order_relaxed);
    const std::uint64_t next = buffer_target_after_underflow_us(now);
    if (next == now) return;
    self->target_us_.store(next, std::memory_order_relaxed);
    const pa_buffer_attr attr = self->buffer_for(next);
    if (pa_operation* op = pa_stream_set_buffer_attr(s, &attr, nullptr, nullptr)) pa_operation_unref(op);
  }

 private:
  native_audio::RenderCallback render_;
  native_audio::StreamErrorCallback on_error_;
  std::size_t channels_;
  pa_sample_spec spec_;
  std::atomic<std::uint64_t> underflows_{0};
  std::atomic<std::uint64_t> target_us_{kBufferTargetUs};
  std::uint64_t latency_us_ = 0;  // as last reported to the render step (main loop thread)
  native_audio::OutputHistory history_;  // what was written, by absolute frame (main loop thread)
  native_audio::DropMargin margin_;      // what a drop leaves queued (main loop thread)
  pa_usec_t latency_lag_us_ = 0;         // test switch only
};

}  // namespace

// ---------------------------------------------------------------------------------------------

PulseOutput::PulseOutput(std::string server) : impl_(std::make_unique<Impl>()) { impl_->server = std::move(server); }
PulseOutput::~PulseOutput() = default;

std::shared_ptr<PulseOutput> PulseOutput::create(std::string server) {
  return std::shared_ptr<PulseOutput>(new PulseOutput(std::move(server)));
}

std::variant<std::unique_ptr<native_audio::OutputStream>, OpenError> PulseOutput::open(
    native_audio::MakeRender make_render, native_audio::StreamErrorCallback on_error) {
  {
    std::lock_guard c(impl_->conn_mu);
    auto connection = impl_->connect_locked();
    if (!connection)
      return OpenError{"no default output config: sound server unavailable: " + connection.error(),
                       OpenErrorKind::DeviceGone};
  }
  auto sink = impl_->default_sink();
  if (!sink) return OpenError{"no default output device", OpenErrorKind::DeviceGone};
  const std::uint32_t rate = sink->spec.rate;
  const std::size_t channels = sink->map.channels;
  native_audio::RenderCallback render = make_render(rate, std::max<std::size_t>(channels, 1));

  std::lock_guard c(impl_->conn_mu);
  std::shared_ptr<Connection> conn = impl_->conn;
  if (!conn || !conn->ready())
    return OpenError{"build_output_stream failed: the sound server connection was lost", OpenErrorKind::DeviceGone};
  pa_threaded_mainloop* ml = conn->loop->ml;
  pa_context* ctx = conn->ctx;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, static_cast<std::uint8_t>(channels)};
  auto stream = std::make_unique<PulseStream>(conn, std::move(render), std::move(on_error),
                                              std::max<std::size_t>(channels, 1), spec);
  pa_threaded_mainloop_lock(ml);
  auto fail = [&](const char* prefix, int code) -> OpenError {
    const std::string message = std::string(prefix) + ": " + pa_strerror(code);
    if (stream->stream_) {
      pa_stream_set_write_callback(stream->stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream->stream_, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream->stream_, nullptr, nullptr);
      pa_stream_disconnect(stream->stream_);
      pa_stream_unref(stream->stream_);
      stream->stream_ = nullptr;
    }
    pa_threaded_mainloop_unlock(ml);
    return OpenError{message, kind_of(code, message)};
  };
  if (!pa_sample_spec_valid(&spec) || !pa_channel_map_valid(&sink->map))
    return fail("build_output_stream failed", PA_ERR_NOTSUPPORTED);
  stream->stream_ = pa_stream_new(ctx, "Sonvex preview", &spec, &sink->map);
  if (!stream->stream_) return fail("build_output_stream failed", pa_context_errno(ctx));
  pa_stream_set_state_callback(stream->stream_, &PulseStream::on_state, stream.get());
  pa_stream_set_write_callback(stream->stream_, &PulseStream::on_write, stream.get());
  pa_stream_set_underflow_callback(stream->stream_, &PulseStream::on_underflow, stream.get());
  const pa_buffer_attr attr = stream->buffer_for(kBufferTargetUs);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                    PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  if (pa_stream_connect_playback(stream->stream_, sink->name.c_str(), &attr, flags, nullptr, nullptr) < 0)
    return fail("build_output_stream failed", pa_context_errno(ctx));
  for (;;) {
    const auto st = pa_stream_get_state(stream->stream_);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) return fail("stream play failed", pa_context_errno(ctx));
    pa_threaded_mainloop_wait(ml);
  }
  stream->ready_ = true;
  pa_threaded_mainloop_unlock(ml);
  std::fprintf(stderr, "[native-audio] device stream open on the sound server: rate=%u channels=%zu\n", rate,
               std::max<std::size_t>(channels, 1));
  return std::unique_ptr<native_audio::OutputStream>(std::move(stream));
}

std::uint32_t PulseOutput::default_device() {
  auto s = impl_->default_sink();
  return s ? s->index + 1 : 0;
}

std::optional<double> PulseOutput::nominal_rate(std::uint32_t device) {
  if (device == 0) return std::nullopt;
  auto s = impl_->sink(device - 1);
  if (!s || s->spec.rate == 0) return std::nullopt;
  return static_cast<double>(s->spec.rate);
}

std::optional<double> PulseOutput::latency_seconds(std::uint32_t device) {
  if (device == 0) return std::nullopt;
  auto s = impl_->sink(device - 1);
  if (!s || s->spec.rate == 0) return std::nullopt;
  return static_cast<double>(
             output_latency_estimate_us(s->dynamic_latency, s->latency, s->configured_latency, kBufferTargetUs)) /
         1e6;
}

std::uint64_t output_latency_estimate_us(bool dynamic_latency, std::uint64_t sink_latency_us,
                                         std::uint64_t sink_configured_us, std::uint64_t stream_target_us) {
  // A sink whose latency follows its clients is configured by our stream's own request
  // (ADJUST_LATENCY: buffer and sink together aim at the target). What it reports while idle is
  // its largest latency, seconds on many sinks, and says nothing of how it will run for us.
  if (dynamic_latency) return stream_target_us;
  // A fixed-latency sink keeps its own on top of our buffer.
  return std::max(sink_latency_us, sink_configured_us) + stream_target_us;
}

native_audio::OutputLayoutReads PulseOutput::layout_reads() {
  native_audio::OutputLayoutReads r;
  auto s = impl_->default_sink();
  if (!s) return r;
  std::vector<std::uint32_t> labels;
  std::uint32_t left = 0, right = 0;
  for (unsigned i = 0; i < s->map.channels; ++i) {
    labels.push_back(label_for_pulse_position(s->map.map[i]));
    if (s->map.map[i] == PA_CHANNEL_POSITION_FRONT_LEFT && !left) left = i + 1;
    if (s->map.map[i] == PA_CHANNEL_POSITION_FRONT_RIGHT && !right) right = i + 1;
  }
  r.record = native_audio::layout_record_from_labels(labels);
  if (left && right) r.preferred_stereo = std::make_pair(left, right);
  return r;
}

void PulseOutput::set_change_listener(std::function<void()> listener) {
  std::lock_guard lock(impl_->watch->mu);
  impl_->listener = std::move(listener);
  if (impl_->notifier.joinable()) return;
  // What the server announced before is in the output the watcher is about to learn.
  impl_->watch->pending = false;
  impl_->start_notifier();
}

bool PulseOutput::wait_until_watching(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->watch->mu);
  return impl_->watching_cv.wait_for(lock, limit, [this] { return impl_->watching; });
}

}  // namespace platform
