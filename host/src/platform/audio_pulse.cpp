#include "platform/audio_pulse.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "diagnostics/thread_name.h"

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

namespace {

struct SinkInfo {
  std::string name;
  std::uint32_t index = PA_INVALID_INDEX;
  pa_sample_spec spec{};
  pa_channel_map map{};
  pa_usec_t latency = 0, configured_latency = 0;
  bool dynamic_latency = false;
};

// Buffer of the stream: small, so delivery is steady and the position reports stay close.
constexpr pa_usec_t kTargetLatencyUs = 40'000;
constexpr pa_usec_t kMinRequestUs = 10'000;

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

}  // namespace

struct PulseOutput::Impl {
  std::mutex conn_mu;  // serialises (re)connection
  pa_threaded_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;

  // Change notifications leave the main loop through this queue.
  std::mutex note_mu;
  std::condition_variable note_cv;
  std::deque<int> notes;
  bool note_stop = false;
  std::function<void()> listener;
  std::thread notifier;
  std::atomic<std::uint32_t> default_index{PA_INVALID_INDEX};

  ~Impl() {
    {
      std::lock_guard lock(note_mu);
      note_stop = true;
    }
    note_cv.notify_all();
    if (notifier.joinable()) notifier.join();
    disconnect();
  }

  void disconnect() {
    if (ml) pa_threaded_mainloop_stop(ml);
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
      ctx = nullptr;
    }
    if (ml) {
      pa_threaded_mainloop_free(ml);
      ml = nullptr;
    }
  }

  static void on_context_state(pa_context*, void* ud) { pa_threaded_mainloop_signal(static_cast<Impl*>(ud)->ml, 0); }

  static void on_subscribe(pa_context*, pa_subscription_event_type_t t, std::uint32_t idx, void* ud) {
    auto* self = static_cast<Impl*>(ud);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool relevant = facility == PA_SUBSCRIPTION_EVENT_SERVER ||
                          (facility == PA_SUBSCRIPTION_EVENT_SINK && idx == self->default_index.load());
    if (!relevant) return;
    {
      std::lock_guard lock(self->note_mu);
      self->notes.push_back(1);
    }
    self->note_cv.notify_one();
  }

  // With conn_mu held.
  std::string connect_locked() {
    if (ctx && pa_context_get_state(ctx) == PA_CONTEXT_READY) return {};
    disconnect();
    ml = pa_threaded_mainloop_new();
    if (!ml) return "cannot make the sound server main loop";
    ctx = pa_context_new(pa_threaded_mainloop_get_api(ml), "Sonvex Ornit");
    if (!ctx) return "cannot make a sound server context";
    pa_context_set_state_callback(ctx, &Impl::on_context_state, this);
    if (pa_threaded_mainloop_start(ml) < 0) return "cannot start the sound server main loop";
    pa_threaded_mainloop_lock(ml);
    std::string err;
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      err = pa_strerror(pa_context_errno(ctx));
    } else {
      for (;;) {
        const auto st = pa_context_get_state(ctx);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) {
          err = pa_strerror(pa_context_errno(ctx));
          break;
        }
        pa_threaded_mainloop_wait(ml);
      }
    }
    if (err.empty()) {
      pa_context_set_subscribe_callback(ctx, &Impl::on_subscribe, this);
      pa_operation* op = pa_context_subscribe(
          ctx, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK), nullptr,
          nullptr);
      if (op) pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(ml);
    if (!err.empty()) disconnect();
    return err;
  }

  // Runs one operation to its end; `start` issues it with the main loop locked.
  template <typename Start>
  bool run_op(Start&& start) {
    std::lock_guard c(conn_mu);
    if (!connect_locked().empty()) return false;
    pa_threaded_mainloop_lock(ml);
    pa_operation* op = start();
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
    Impl* self;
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
    pa_threaded_mainloop_signal(q->self->ml, 0);
  }
  struct ServerQuery {
    Impl* self;
    std::string default_sink;
  };
  static void on_server(pa_context*, const pa_server_info* i, void* ud) {
    auto* q = static_cast<ServerQuery*>(ud);
    if (i && i->default_sink_name) q->default_sink = i->default_sink_name;
    pa_threaded_mainloop_signal(q->self->ml, 0);
  }

  std::optional<SinkInfo> default_sink() {
    ServerQuery sq{this, {}};
    if (!run_op([&] { return pa_context_get_server_info(ctx, &Impl::on_server, &sq); })) return std::nullopt;
    if (sq.default_sink.empty()) {
      default_index.store(PA_INVALID_INDEX);
      return std::nullopt;
    }
    SinkQuery q{this, {}};
    if (!run_op([&] { return pa_context_get_sink_info_by_name(ctx, sq.default_sink.c_str(), &Impl::on_sink, &q); }))
      return std::nullopt;
    default_index.store(q.info ? q.info->index : PA_INVALID_INDEX);
    return q.info;
  }

  std::optional<SinkInfo> sink(std::uint32_t index) {
    SinkQuery q{this, {}};
    if (!run_op([&] { return pa_context_get_sink_info_by_index(ctx, index, &Impl::on_sink, &q); })) return std::nullopt;
    return q.info;
  }

  std::string last_fingerprint;  // notifier thread only (and before it starts)

  std::string fingerprint() {
    auto s = default_sink();
    if (!s) return "none";
    char buf[PA_CHANNEL_MAP_SNPRINT_MAX];
    pa_channel_map_snprint(buf, sizeof buf, &s->map);
    return std::to_string(s->index) + "/" + std::to_string(s->spec.rate) + "/" + buf;
  }

  void start_notifier() {
    if (notifier.joinable()) return;
    notifier = std::thread([this] {
      diagnostics::set_current_thread_name("audio-output-watch");
      std::unique_lock lock(note_mu);
      for (;;) {
        note_cv.wait(lock, [&] { return note_stop || !notes.empty(); });
        if (note_stop) return;
        notes.clear();  // a burst of notifications is one change
        auto l = listener;
        lock.unlock();
        // Only a change of the default sink or of its format is reported: the server also
        // announces latency and state changes that our own streams cause, and reopening for
        // those would never settle.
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
  PulseStream(pa_threaded_mainloop* ml, native_audio::RenderCallback render, native_audio::StreamErrorCallback on_error,
              std::size_t channels)
      : ml_(ml), render_(std::move(render)), on_error_(std::move(on_error)), channels_(channels) {}
  ~PulseStream() override { stop(); }

  void stop() override {
    if (!stream_) return;
    pa_threaded_mainloop_lock(ml_);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    pa_threaded_mainloop_unlock(ml_);
  }

  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool closing_ = false;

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
    pa_threaded_mainloop_signal(self->ml_, 0);
  }

  // The main loop's thread: the device's I/O thread for this stream.
  static void on_write(pa_stream* s, std::size_t nbytes, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    const std::size_t frame_bytes = self->channels_ * sizeof(float);
    while (nbytes >= frame_bytes) {
      void* data = nullptr;
      std::size_t n = nbytes;
      if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
      n -= n % frame_bytes;
      if (n == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      std::optional<double> latency;
      pa_usec_t usec = 0;
      int negative = 0;
      if (pa_stream_get_latency(s, &usec, &negative) == 0 && !negative) latency = static_cast<double>(usec) / 1e6;
      self->render_(static_cast<float*>(data), n / sizeof(float), latency);
      pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE);
      nbytes -= n;
    }
  }

 private:
  pa_threaded_mainloop* ml_;
  native_audio::RenderCallback render_;
  native_audio::StreamErrorCallback on_error_;
  std::size_t channels_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

PulseOutput::PulseOutput() : impl_(std::make_unique<Impl>()) {}
PulseOutput::~PulseOutput() = default;

std::shared_ptr<PulseOutput> PulseOutput::create() { return std::shared_ptr<PulseOutput>(new PulseOutput()); }

std::variant<std::unique_ptr<native_audio::OutputStream>, OpenError> PulseOutput::open(
    native_audio::MakeRender make_render, native_audio::StreamErrorCallback on_error) {
  {
    std::lock_guard c(impl_->conn_mu);
    const std::string err = impl_->connect_locked();
    if (!err.empty()) return OpenError{"no default output config: sound server unavailable: " + err, OpenErrorKind::DeviceGone};
  }
  auto sink = impl_->default_sink();
  if (!sink) return OpenError{"no default output device", OpenErrorKind::DeviceGone};
  const std::uint32_t rate = sink->spec.rate;
  const std::size_t channels = sink->map.channels;
  native_audio::RenderCallback render = make_render(rate, std::max<std::size_t>(channels, 1));

  std::lock_guard c(impl_->conn_mu);
  pa_threaded_mainloop* ml = impl_->ml;
  pa_context* ctx = impl_->ctx;
  if (!ml || !ctx) return OpenError{"build_output_stream failed: the sound server connection was lost", OpenErrorKind::DeviceGone};
  auto stream = std::make_unique<PulseStream>(ml, std::move(render), std::move(on_error), std::max<std::size_t>(channels, 1));
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, static_cast<std::uint8_t>(channels)};
  pa_threaded_mainloop_lock(ml);
  auto fail = [&](const char* prefix, int code) -> OpenError {
    const std::string message = std::string(prefix) + ": " + pa_strerror(code);
    if (stream->stream_) {
      pa_stream_set_write_callback(stream->stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream->stream_, nullptr, nullptr);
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
  const std::size_t frame_bytes = std::max<std::size_t>(channels, 1) * sizeof(float);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &spec) / frame_bytes * frame_bytes);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kMinRequestUs, &spec) / frame_bytes * frame_bytes);
  attr.fragsize = static_cast<std::uint32_t>(-1);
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
             output_latency_estimate_us(s->dynamic_latency, s->latency, s->configured_latency, kTargetLatencyUs)) /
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
  {
    std::lock_guard lock(impl_->note_mu);
    impl_->listener = std::move(listener);
  }
  // Connecting subscribes; learn the default sink so its own changes are recognised.
  if (!impl_->notifier.joinable()) impl_->last_fingerprint = impl_->fingerprint();
  impl_->start_notifier();
}

}  // namespace platform
