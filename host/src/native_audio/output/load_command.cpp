/*
 * Loads one file into the native audio engine and answers requests for its analysis data.
 * native_audio_load() obtains the runtime and runs load_steps(), which checks the client, asks the
 * owner whether its output is open, fetches the file, prepares a payload and hands it over with a
 * Commit. Both exchanges with the owner use its control channel, with a fresh reply channel and a
 * bounded wait for each. Failures travel as a code and a message; helpers replace a general code
 * with a more exact one before native_audio_load() logs the refusal.
 */
#include "native_audio/output/load_command.h"

#include <cstdio>

#include "native_audio/loading/header_validators.h"
#include "native_audio/output/device_call_watchdog.h"

namespace native_audio {
namespace {

constexpr std::string_view kName = "native_audio_load";

std::string named(std::string_view tail) { return std::string(kName) + ": " + std::string(tail); }

NativeLoadError engine_gone(const std::string& detail) {
  return {"audio_engine_gone", named("Sonvex's audio engine has stopped and cannot be restarted from here. Restart "
                                     "Sonvex to play audio again. [action=restart_sonvex] (" +
                                     detail + ")")};
}

// Passes the error through unchanged, so it can wrap a return; only the engine-gone code also
// marks the runtime.
NativeLoadError note_owner_gone(Runtime& rt, NativeLoadError e, const DiagEmit& diag) {
  if (e.code == "audio_engine_gone") mark_engine_gone(rt, e.message, diag);
  return e;
}

struct Prepared {
  CommitPayload payload;
  std::string layout_summary;
  double duration_s = 0;
  std::uint32_t rate = 0;
  std::size_t channels = 0;
  bool streamed = false;
  std::optional<std::string> damage;
};

// Brings both kinds of load into one shape. A streamed load carries only its spec and declared
// figures, and device_rate plays no part in it; a whole file goes through prepare_whole(), which
// can fail.
std::variant<Prepared, NativeLoadError> prepare(LoadWork work, std::uint32_t device_rate) {
  if (auto* s = std::get_if<load_work::Streamed>(&work)) {
    Prepared p;
    p.layout_summary = layout::source_layout_summary(s->spec->layout);
    p.duration_s = s->duration_s;
    p.rate = s->declared_rate;
    p.channels = s->channels;
    p.streamed = true;
    p.payload = StreamedPayload{s->spec};
    return p;
  }
  auto whole = prepare_whole(std::move(std::get<load_work::WholeFile>(work)), device_rate);
  if (auto* e = std::get_if<NativeLoadError>(&whole)) return *e;
  auto& w = std::get<PreparedWhole>(whole);
  Prepared p;
  p.layout_summary = layout::source_layout_summary(w.layout);
  p.duration_s = w.duration_s;
  p.rate = w.buffer->rate;
  p.channels = w.buffer->channels.size();
  p.damage = std::move(w.damage);
  // These moves come last because the summary, rate and channel count above are read from the same
  // layout and buffer.
  p.payload = WholePayload{std::move(w.layout), std::move(w.buffer), std::move(w.resampled)};
  return p;
}

std::expected<nlohmann::ordered_json, NativeLoadError> load_steps(CommandEnv& env, Runtime& rt, const LoadEnv& le,
                                                                  const LoadArgs& a) {
  Handle& h = rt.handle;
  // The limit applies to the liveness probe and to the commit verdict separately, so the two waits
  // together can take twice this long, with the fetch and preparation in between.
  const auto wait = load_wait(a.max_wait_ms);
  if (auto refused = unattached(env, kName, a.request_id)) {
    // The shared text carries the code in front; the load answers code and message apart.
    const std::string prefix = "audio_client_unattached: ";
    return std::unexpected(NativeLoadError{"audio_client_unattached", refused->substr(prefix.size())});
  }
  if (le.port == 0) return std::unexpected(NativeLoadError{"source_fetch_failed", named("sidecar port not known yet")});

  // Liveness: never wait on an owner that is gone, wedged or without an output stream.
  auto probe = make_channel<bool>();
  // A failed send means the owner's channel is closed. The runtime is marked at once, without
  // waiting for a reply that cannot come.
  if (!h.ctl_tx->send(ctl::Liveness{probe})) {
    auto e = engine_gone("sending on a closed channel");
    mark_engine_gone(rt, e.message, env.diag);
    return std::unexpected(e);
  }
  LivenessOutcome outcome;
  bool open = false;
  switch (probe->recv_for(open, wait)) {
    case RecvStatus::Value: outcome = {LivenessOutcome::Kind::Reply, open}; break;
    case RecvStatus::Timeout: outcome = {LivenessOutcome::Kind::Timeout, false}; break;
    case RecvStatus::Closed: outcome = {LivenessOutcome::Kind::Closed, false}; break;
  }
  if (auto e = classify_liveness_verdict(kName, wait, outcome)) {
    // The order sets the precedence: both helpers act only on "stream_not_open", so a recorded
    // open error replaces the code first and the wedged-call check then leaves it alone.
    auto refined = refine_stream_not_open(std::move(*e), *h.slots.open_error);
    refined = name_wedged_timeout(kName, outcome.kind == LivenessOutcome::Kind::Timeout, std::move(refined), h);
    return std::unexpected(note_owner_gone(rt, std::move(refined), env.diag));
  }

  const std::string url = file_stream_url(le.port, a.file_id);
  auto client = le.make_client();
  if (!client) return std::unexpected(NativeLoadError{"source_fetch_failed", named(client.error())});
  // Lets the fetch ask for the address again if the port changes while it runs. The callable and
  // the file id are captured by value; a port of 0 gives no URL. Without le.current_port the
  // lookup stays empty.
  StreamUrlLookup current_url;
  if (le.current_port) {
    current_url = [port = le.current_port, id = a.file_id]() -> std::optional<std::string> {
      const std::uint16_t p = port();
      if (p == 0) return std::nullopt;
      return file_stream_url(p, id);
    };
  }
  auto work = fetch_load_work(url, a.file_id, *client, le.make_client, le.timeouts, current_url);
  if (auto* e = std::get_if<NativeLoadError>(&work)) return std::unexpected(*e);

  // The device rate is read after the fetch, so a change during a long download is still taken
  // into account when a whole file is prepared.
  auto prepared = prepare(std::move(std::get<LoadWork>(work)), h.device_rate->load(std::memory_order_acquire));
  if (auto* e = std::get_if<NativeLoadError>(&prepared)) return std::unexpected(*e);
  auto& p = std::get<Prepared>(prepared);

  auto reply = make_channel<CommitResult>();
  // The payload is moved into the message and must not be used afterwards; the other fields of p
  // still serve the log line and the answer below.
  if (!h.ctl_tx->send(ctl::Commit{std::move(p.payload), a.request_id, reply})) {
    auto e = engine_gone("sending on a closed channel");
    mark_engine_gone(rt, e.message, env.diag);
    return std::unexpected(e);
  }
  CommitResult verdict;
  // Giving up here does not withdraw the Commit, which has already been sent. The missing verdict
  // may be due to a wedged device call, so the error is checked against the beacon before it is
  // returned.
  if (reply->recv_for(verdict, wait) != RecvStatus::Value) {
    NativeLoadError e{"stream_not_open", named("no commit verdict within " + std::to_string(wait.count()) + " ms")};
    return std::unexpected(name_wedged_timeout(kName, true, std::move(e), h));
  }
  if (!verdict) {
    // Each refusal type gets its own code, chosen at compile time. Request 7 refused because 9 is
    // newer becomes "superseded" with both numbers in the message, while a missing stream is first
    // refined by the last open error.
    return std::unexpected(std::visit(
        [&](const auto& r) -> NativeLoadError {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, refusal::NoLiveStream>)
            return refine_stream_not_open({"stream_not_open", named("no live output stream at commit time")},
                                          *h.slots.open_error);
          if constexpr (std::is_same_v<T, refusal::Superseded>)
            return {"superseded", named("request " + std::to_string(a.request_id) +
                                        " was cancelled or superseded (newest " + std::to_string(r.newest) +
                                        ", cancelled " + (r.cancelled ? "true" : "false") + ")")};
          if constexpr (std::is_same_v<T, refusal::ResampleFailed>)
            return {"load_failed", named("resample failed: " + r.text)};
          if constexpr (std::is_same_v<T, refusal::EngineGone>) return engine_gone("engine gone at commit");
        },
        verdict.error()));
  }
  std::fprintf(stderr,
               "[native-audio] gen %llu: %s load committed file_id=%lld request_id=%llu rate=%u channels=%zu "
               "duration_s=%.3f\n",
               (unsigned long long)verdict->gen, p.streamed ? "streaming" : "whole-file", (long long)a.file_id,
               (unsigned long long)a.request_id, p.rate, p.channels, p.duration_s);
  nlohmann::ordered_json info;
  info["gen"] = verdict->gen;
  info["duration_s"] = p.duration_s;
  info["source_rate"] = p.rate;
  info["source_channels"] = p.channels;
  // This is the rate from the commit verdict, not the one loaded before preparation, as the two
  // can differ.
  info["device_rate"] = verdict->rate;
  info["streamed"] = p.streamed;
  info["source_layout"] = p.layout_summary;
  if (p.damage) {
    // Only a damaged file carries this: the page says so, and plays the part that decoded.
    std::fprintf(stderr, "[native-audio] gen %llu: the file is damaged and plays only in part: %s\n",
                 (unsigned long long)verdict->gen, p.damage->c_str());
    info["damaged"] = *p.damage;
  }
  return info;
}

}  // namespace

// No value means 5000 ms, and a given one is held to 1 to 5000: 0 becomes 1 and 9000 becomes 5000.
// A caller can therefore shorten the wait but not extend it.
std::chrono::milliseconds load_wait(std::optional<std::uint64_t> max_wait_ms) {
  if (!max_wait_ms) return std::chrono::milliseconds(5000);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*max_wait_ms, 1, 5000));
}

// Only a reply that the stream is open lets the load go on. A reply of false and a timeout share a
// code but differ in text, while a closed channel means that the owner itself is gone.
std::optional<NativeLoadError> classify_liveness_verdict(std::string_view name, std::chrono::milliseconds wait,
                                                         const LivenessOutcome& o) {
  const std::string n(name);
  switch (o.kind) {
    case LivenessOutcome::Kind::Reply:
      if (o.open) return std::nullopt;
      return NativeLoadError{"stream_not_open", n + ": the output stream failed to open (settled verdict)"};
    case LivenessOutcome::Kind::Timeout:
      return NativeLoadError{"stream_not_open",
                             n + ": no output stream went live within " + std::to_string(wait.count()) + " ms"};
    case LivenessOutcome::Kind::Closed:
      return NativeLoadError{"audio_engine_gone",
                             n + ": Sonvex's audio engine has stopped and cannot be restarted from here. Restart "
                                 "Sonvex to play audio again. [action=restart_sonvex] (the owner channel is closed)"};
  }
  return std::nullopt;
}

// Replaces the general code with the reason recorded for the last failed open. Other codes pass
// through, and so does this one when no open error is recorded. The new message replaces the old
// text entirely.
NativeLoadError refine_stream_not_open(NativeLoadError e, const Slot<OpenError>& open_error) {
  if (e.code != "stream_not_open") return e;
  const auto last = open_error.get();
  if (!last) return e;
  switch (last->kind) {
    case OpenErrorKind::DeviceBusy:
      return {"output_device_busy", "the output device is in use by another application (" + last->message + ")"};
    case OpenErrorKind::DeviceGone:
      return {"output_device_gone", "no audio output device is available (" + last->message + ")"};
    case OpenErrorKind::FormatRefused:
      return {"output_format_refused", "the audio output device refused this output format (" + last->message + ")"};
    case OpenErrorKind::Other:
      return {"output_open_failed", "the audio output could not be opened (" + last->message + ")"};
  }
  return e;
}

NativeLoadError name_wedged_timeout(std::string_view name, bool timed_out, NativeLoadError e, const Handle& h) {
  // The three beacon and slot pointers may be null, in which case the plain timeout error stands.
  if (!timed_out || e.code != "stream_not_open" || !h.unresponsive_mu || !h.unresponsive || !h.beacon_word) return e;
  std::optional<owner_watchdog::EngineUnresponsiveState> state;
  {
    // The state is copied under the lock, so the message is built without holding up the watchdog.
    std::lock_guard lock(*h.unresponsive_mu);
    state = *h.unresponsive;
  }
  if (!state) return e;
  const std::uint64_t word = h.beacon_word->load(std::memory_order_acquire);
  const std::uint64_t stage = word & 0xFF;
  // The slot can lag behind the beacon by a poll period, so the error is renamed only if the word
  // still shows the flagged call. With call 3 in the slot, 771 matches (771 / 256 = 3, stage 3); 0
  // or 1025, which is call 4, leaves the error as it was.
  if (word < 256 || stage < 1 || stage > 5 || word / 256 != state->call) return e;
  return {"audio_engine_unresponsive",
          std::string(name) + ": Sonvex's audio engine is not responding - a device call has not returned (" +
              std::to_string(state->elapsed_ms) + " ms observed in stage " + state->stage + ", call " +
              std::to_string(state->call) +
              "). Playback resumes by itself if it recovers; if it does not, restart Sonvex. [action=restart_sonvex]"};
}

std::expected<nlohmann::ordered_json, NativeLoadError> native_audio_load(CommandEnv& env, const LoadEnv& load,
                                                                         const LoadArgs& args) {
  std::expected<nlohmann::ordered_json, NativeLoadError> out;
  // Exceptions from obtaining the runtime or from any load step become a "load_failed" result, so
  // the logging below covers them too.
  try {
    auto rt = env.slot->get(env.runtime_env);
    out = rt ? load_steps(env, **rt, load, args) : std::unexpected(NativeLoadError{"load_failed", rt.error()});
  } catch (const std::exception& e) {
    if (env.record_caught) env.record_caught();
    out = std::unexpected(NativeLoadError{"load_failed", named(std::string("load task failed: ") + e.what())});
  } catch (...) {
    if (env.record_caught) env.record_caught();
    out = std::unexpected(NativeLoadError{"load_failed", named("load task failed: an unknown failure")});
  }
  if (out) return out;
  const NativeLoadError& e = out.error();
  // Sent for each load refused with this code, whichever step found the engine gone.
  if (e.code == "audio_engine_gone" && env.emit) env.emit("native-audio-engine-gone", "true");
  std::fprintf(stderr, "[native-audio] load REFUSED file_id=%lld request_id=%llu code=%s message=%s\n",
               (long long)args.file_id, (unsigned long long)args.request_id, e.code.c_str(),
               debug_quoted(e.message).c_str());
  if (env.diag)
    env.diag("native_audio.load_refused", diagnostics::LEVEL_WARN,
             "native load refused - no fallback engine since SONVEX-201 stage 6 S7: only stream_not_open is retried, "
             "so any other code here means this FILE did not play",
             {{"file_id", args.file_id}, {"request_id", args.request_id}, {"code", e.code}, {"message", e.message}});
  return out;
}

// Copies the current analysis out of its slot and leaves it to analysis::answer() to match the
// copy with gen and since_revision. A missing slot is passed on as no data rather than an error;
// only a failure to get the runtime is returned as one here.
std::expected<std::vector<std::uint8_t>, std::string> native_audio_analysis(CommandEnv& env, std::uint64_t gen,
                                                                            std::uint64_t since_revision) {
  auto rt = env.slot->get(env.runtime_env);
  if (!rt) return std::unexpected(rt.error());
  const auto& slot = (*rt)->handle.analysis_slot;
  return analysis::answer(slot ? slot->copy() : std::nullopt, gen, since_revision);
}

}  // namespace native_audio
