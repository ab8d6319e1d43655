/*
 * Turns JSON command arguments into engine messages and answers the front end's audio queries with
 * JSON text or an error text. A playback command passes through parse_native_cmd, then
 * native_audio_cmd checks its id, to_engine_message cleans its parameters, and the result goes
 * into the runtime's command queue. Control requests such as a poke or a cancelled load use the
 * separate control channel. Commands that call slot->get start the runtime if needed, while those
 * that call if_started leave it alone and answer "null" or "false" when there is none.
 */
#include "native_audio/output/audio_commands.h"

#include <cmath>
#include <cstdio>

namespace native_audio {

// The function-local static is built on first use, thread-safely, so callers don't depend on the
// initialisation order of globals. It reads false until a preference is stored.
std::atomic<bool>& DESIRED_SURROUND() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {

using json = nlohmann::json;

// Names a JSON value for an error text. Scalars include their value, so 3 gives "integer `3`",
// while arrays and objects give just their shape.
std::string describe(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
  if (v.is_number_unsigned()) return "integer `" + v.dump() + "`";
  if (v.is_number_integer()) return "integer `" + v.dump() + "`";
  if (v.is_number_float()) return "floating point `" + v.dump() + "`";
  if (v.is_string()) return "string " + v.dump();
  if (v.is_array()) return "sequence";
  return "map";
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// A signed value can still be non-negative when the JSON was built in code rather than parsed,
// hence the second branch. So 5 passes in either form, -1 gives "invalid value", and 5.0 is
// refused as a floating point type.
std::expected<std::uint64_t, std::string> read_u64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
    return std::unexpected("invalid value: integer `" + v.dump() + "`, expected u64");
  }
  return std::unexpected(invalid_type(v, "u64"));
}
// Integers are accepted and converted, so a rate sent as 1 reads as 1.0.
std::expected<double, std::string> read_f64(const json& v) {
  if (v.is_number()) return v.get<double>();
  return std::unexpected(invalid_type(v, "f64"));
}
// There are two levels of result: null succeeds with an empty optional, while a wrong type such as
// a string is an error. A missing key is for the caller to handle.
std::expected<std::optional<double>, std::string> read_opt_f64(const json& v) {
  if (v.is_null()) return std::optional<double>{};
  auto f = read_f64(v);
  if (!f) return std::unexpected(f.error());
  return std::optional<double>{*f};
}
std::expected<bool, std::string> read_bool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::unexpected(invalid_type(v, "a boolean"));
}

// Evaluates the expression once, then either stores its value or returns its error from the
// enclosing function, which must itself return a std::expected with a string error. The do/while
// wrapper makes it one statement, so it can follow an if without braces.
#define TRY_ASSIGN(dst, expr)                       \
  do {                                              \
    auto r_ = (expr);                               \
    if (!r_) return std::unexpected(r_.error());    \
    dst = std::move(*r_);                           \
  } while (0)

// Accepts the parameters by position or by name and fills the same RawParams either way. It checks
// types and presence but not ranges; clean_params deals with those later. Unknown keys in the
// object form are ignored.
std::expected<RawParams, std::string> read_params(const json& v) {
  RawParams p;
  if (v.is_array()) {
    // The exact length is checked first because the indexing below has no bounds check of its own.
    // Absent region bounds must still hold their places as null, as in [1, 0, true, 1, null, null,
    // false, false].
    if (v.size() != 8)
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected struct NativeParams with 8 elements");
    TRY_ASSIGN(p.rate, read_f64(v[0]));
    TRY_ASSIGN(p.pitch_semitones, read_f64(v[1]));
    TRY_ASSIGN(p.preserve_pitch, read_bool(v[2]));
    TRY_ASSIGN(p.volume, read_f64(v[3]));
    TRY_ASSIGN(p.region_start_s, read_opt_f64(v[4]));
    TRY_ASSIGN(p.region_end_s, read_opt_f64(v[5]));
    TRY_ASSIGN(p.loop_region, read_bool(v[6]));
    TRY_ASSIGN(p.loop_file, read_bool(v[7]));
    return p;
  }
  if (!v.is_object()) return std::unexpected(invalid_type(v, "struct NativeParams"));
  // Returns a pointer into v instead of a copy, so the result is usable only while v lives.
  auto need = [&](const char* key) -> std::expected<const json*, std::string> {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected(std::string("missing field `") + key + "`");
    return &*it;
  };
  const json* f = nullptr;
  TRY_ASSIGN(f, need("rate"));
  TRY_ASSIGN(p.rate, read_f64(*f));
  TRY_ASSIGN(f, need("pitch_semitones"));
  TRY_ASSIGN(p.pitch_semitones, read_f64(*f));
  TRY_ASSIGN(f, need("preserve_pitch"));
  TRY_ASSIGN(p.preserve_pitch, read_bool(*f));
  TRY_ASSIGN(f, need("volume"));
  TRY_ASSIGN(p.volume, read_f64(*f));
  // The region bounds are the two optional keys: leaving one out and sending null both leave it
  // empty. The other six are required even though RawParams has defaults for them.
  if (auto it = v.find("region_start_s"); it != v.end()) TRY_ASSIGN(p.region_start_s, read_opt_f64(*it));
  if (auto it = v.find("region_end_s"); it != v.end()) TRY_ASSIGN(p.region_end_s, read_opt_f64(*it));
  TRY_ASSIGN(f, need("loop_region"));
  TRY_ASSIGN(p.loop_region, read_bool(*f));
  TRY_ASSIGN(f, need("loop_file"));
  TRY_ASSIGN(p.loop_file, read_bool(*f));
  return p;
}

struct KindInfo {
  const char* tag;
  NativeCmd::Kind kind;
  const char* variant;
  std::size_t elements;  // array form, kind included
};
// A new kind needs a row here, a case in to_engine_message and its name in the "unknown variant"
// text. Stop counts four elements because its tag keeps a place in the array form even when null.
constexpr KindInfo kKinds[] = {
    {"play", NativeCmd::Kind::Play, "struct variant NativeCmd::Play", 4},
    {"play_pause", NativeCmd::Kind::PlayPause, "struct variant NativeCmd::PlayPause", 3},
    {"seek", NativeCmd::Kind::Seek, "struct variant NativeCmd::Seek", 4},
    {"stop", NativeCmd::Kind::Stop, "struct variant NativeCmd::Stop", 4},
    {"sync", NativeCmd::Kind::Sync, "struct variant NativeCmd::Sync", 3},
};

// Seventeen significant digits let a double survive the trip through text unchanged: 48000 prints
// as "48000" and 0.1 as "0.10000000000000001". Callers must filter out NaN first, which has no
// JSON form.
std::string json_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

// The upper 32 bits of an id are its block and the lower 32 a number within it. Id 4294967303 is
// block 1, number 7, and passes once the counter has reached 1; plain id 7 is block 0 and is
// refused. Without a counter the issued value is 0, so every id is refused. An empty result means
// the id is accepted.
std::optional<std::string> unattached(const CommandEnv& env, std::string_view command, std::uint64_t id) {
  const std::uint64_t block = id >> 32;
  const std::uint64_t issued = env.next_client_block ? env.next_client_block->load(std::memory_order_acquire) : 0;
  if (block != 0 && block <= issued) return std::nullopt;
  return "audio_client_unattached: " + std::string(command) +
         ": this page never took an audio id block, so its ordering cannot be trusted (id " + std::to_string(id) +
         "). Sonvex's interface and its audio engine are out of step for this window.";
}

// Finds the kind first, since it decides which further fields are required, then reads the rest
// from the array or object. The first problem met becomes the error text and no partial command is
// returned.
std::expected<NativeCmd, std::string> parse_native_cmd(const json& v) {
  const json* kind_value = nullptr;
  if (v.is_object()) {
    auto it = v.find("kind");
    if (it == v.end()) return std::unexpected(std::string("missing field `kind`"));
    kind_value = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return std::unexpected(std::string("invalid length 0, expected internally tagged enum NativeCmd"));
    kind_value = &v[0];
  } else {
    return std::unexpected(invalid_type(v, "internally tagged enum NativeCmd"));
  }
  if (!kind_value->is_string()) return std::unexpected(invalid_type(*kind_value, "internally tagged enum NativeCmd"));
  const std::string tag = kind_value->get<std::string>();
  const KindInfo* info = nullptr;
  // The tags are distinct, so at most one row matches and the loop needs no early exit.
  for (const auto& k : kKinds)
    if (tag == k.tag) info = &k;
  if (!info)
    return std::unexpected("unknown variant `" + tag + "`, expected one of `play`, `play_pause`, `seek`, `stop`, `sync`");

  NativeCmd c;
  c.kind = info->kind;
  const bool has_pos = c.kind == NativeCmd::Kind::Play || c.kind == NativeCmd::Kind::Seek;
  if (v.is_array()) {
    // The kind itself is left out of the count. A play array is [kind, seq, gen, params, pos_s]:
    // five entries, minus one, matches the 4 in its row.
    if (v.size() - 1 != info->elements)
      return std::unexpected("invalid length " + std::to_string(v.size() - 1) + ", expected " + info->variant + " with " +
                             std::to_string(info->elements) + " elements");
    TRY_ASSIGN(c.seq, read_u64(v[1]));
    TRY_ASSIGN(c.gen, read_u64(v[2]));
    TRY_ASSIGN(c.params, read_params(v[3]));
    // Index 4 exists here because the length check passed and play, seek and stop each require
    // four elements after the kind. The three-element kinds must not reach it.
    if (has_pos) TRY_ASSIGN(c.pos_s, read_f64(v[4]));
    if (c.kind == NativeCmd::Kind::Stop) {
      // A null tag leaves c.tag empty, which native_audio_cmd replaces with a placeholder in its
      // log line.
      if (!v[4].is_null()) {
        if (!v[4].is_string()) return std::unexpected(invalid_type(v[4], "a string"));
        c.tag = v[4].get<std::string>();
      }
    }
    return c;
  }
  auto need = [&](const char* key) -> std::expected<const json*, std::string> {
    auto it = v.find(key);
    if (it == v.end()) return std::unexpected(std::string("missing field `") + key + "`");
    return &*it;
  };
  const json* f = nullptr;
  TRY_ASSIGN(f, need("seq"));
  TRY_ASSIGN(c.seq, read_u64(*f));
  TRY_ASSIGN(f, need("gen"));
  TRY_ASSIGN(c.gen, read_u64(*f));
  TRY_ASSIGN(f, need("params"));
  TRY_ASSIGN(c.params, read_params(*f));
  if (has_pos) {
    TRY_ASSIGN(f, need("pos_s"));
    TRY_ASSIGN(c.pos_s, read_f64(*f));
  }
  if (c.kind == NativeCmd::Kind::Stop) {
    // In the object form the tag may be missing or null, but one that is present with another type
    // is still an error.
    if (auto it = v.find("tag"); it != v.end() && !it->is_null()) {
      if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
      c.tag = it->get<std::string>();
    }
  }
  return c;
}

// Replaces unusable numbers with neutral ones so a bad value doesn't reject the whole command. A
// region needs both bounds with start below end; a NaN bound fails that comparison, so the region
// is dropped.
NativeParams clean_params(const RawParams& p) {
  NativeParams n;
  if (p.region_start_s && p.region_end_s && *p.region_start_s < *p.region_end_s)
    n.region = std::make_pair(*p.region_start_s, *p.region_end_s);
  // Zero, negative, NaN and infinite rates all become 1.0, normal speed.
  n.rate = std::isfinite(p.rate) && p.rate > 0 ? p.rate : 1.0;
  n.pitch_semitones = std::isfinite(p.pitch_semitones) ? p.pitch_semitones : 0.0;
  // Finiteness is tested before clamping because std::clamp would pass NaN through. So 3.5 becomes
  // 2.0, -1 becomes 0.0, and infinity becomes 1.0 rather than the upper limit.
  n.volume = std::isfinite(p.volume) ? std::clamp(p.volume, 0.0, 2.0) : 1.0;
  n.preserve_pitch = p.preserve_pitch;
  n.loop_region = p.loop_region;
  n.loop_file = p.loop_file;
  return n;
}

// Each message carries the cleaned parameters with seq and gen; a position goes along for play and
// seek alone. The stop tag is not passed on, as it serves the log.
Cmd to_engine_message(const NativeCmd& c) {
  const NativeParams p = clean_params(c.params);
  switch (c.kind) {
    case NativeCmd::Kind::Play: return cmd::Play{p, c.seq, c.gen, c.pos_s};
    case NativeCmd::Kind::PlayPause: return cmd::PlayPause{p, c.seq, c.gen};
    case NativeCmd::Kind::Seek: return cmd::Seek{p, c.seq, c.gen, c.pos_s};
    case NativeCmd::Kind::Stop: return cmd::Stop{p, c.seq, c.gen};
    case NativeCmd::Kind::Sync: return cmd::Sync{p, c.seq, c.gen};
  }
  return {};
}

void mark_engine_gone(Runtime& rt, const std::string& detail, const DiagEmit& diag) {
  // The exchange returns the previous value, so when several callers race, one of them emits the
  // diagnostic and the rest return.
  if (rt.engine_gone.exchange(true)) return;
  diag("native_audio.engine_gone", diagnostics::LEVEL_ERROR,
       "the stream owner thread is gone; native audio cannot recover in this process",
       {{"detail", diagnostics::global::scrub(detail)}});
}

// The runtime is fetched before the id is checked, so even a refused command may start it. A stop
// is logged ahead of the send and therefore leaves a trace when the send fails.
Answer native_audio_cmd(CommandEnv& env, const NativeCmd& c) {
  auto rt = env.slot->get(env.runtime_env);
  if (!rt) return std::unexpected(rt.error());
  if (auto refused = unattached(env, "native_audio_cmd", c.seq)) return std::unexpected(*refused);
  if (c.kind == NativeCmd::Kind::Stop) {
    const std::string tag = json_quote(c.tag.empty() ? "<none: STALE BUNDLE>" : c.tag);
    std::fprintf(stderr, "[native-audio][sonvex220] client STOP tag=%s seq=%llu gen=%llu\n", tag.c_str(),
                 (unsigned long long)c.seq, (unsigned long long)c.gen);
  }
  Cmd m = to_engine_message(c);
  // A failed send means the channel is closed. The diagnostic is then recorded once per runtime,
  // but the front-end event and the error text are repeated for each failing command.
  if (send_cmd(*(*rt)->handle.cmd_tx, std::move(m))) return std::string("null");
  const std::string detail = "sending on a closed channel";
  mark_engine_gone(**rt, detail, env.diag);
  if (env.emit) env.emit("native-audio-engine-gone", "true");
  return std::unexpected(
      "native_audio_cmd: Sonvex's audio engine has stopped and cannot be restarted from here. Restart Sonvex to play "
      "audio again. [action=restart_sonvex] (" +
      detail + ")");
}

// Starts the runtime if needed, so the first call may also be what sets the clock's zero point.
Answer native_audio_clock_now(CommandEnv& env) {
  auto rt = env.slot->get(env.runtime_env);
  if (!rt) return std::unexpected(rt.error());
  return std::to_string((*rt)->handle.elapsed_us());
}

// Doesn't start the runtime: without one, the stored flag is the whole effect. The store and the
// send must stay inside the same lock, because RuntimeSlot::get holds it for the entire start.
Answer native_audio_surround_pref(CommandEnv& env, bool enabled) {
  bool forwarded = false;
  env.slot->with_lock([&](Runtime* rt) {
    DESIRED_SURROUND().store(enabled, std::memory_order_release);
    if (rt) {
      rt->handle.ctl_tx->send(ctl::SurroundPref{enabled});
      forwarded = true;
    }
  });
  std::fprintf(stderr, "[native-audio] surround preference recorded: %s (%s)\n", enabled ? "on" : "off",
               forwarded ? "forwarded to the owner" : "runtime not started");
  return std::string("null");
}

Answer native_audio_enabled() {
  std::fprintf(stderr, "[native-audio] host check: NATIVE engine (the only playback engine)\n");
  return std::string("true");
}

Answer get_output_sample_rate(OutputDevices* devices) {
  if (!devices) return std::string("null");
  const std::uint32_t dev = devices->default_device();
  if (dev == 0) return std::string("null");
  auto rate = devices->nominal_rate(dev);
  // Written as a negated comparison so that NaN is rejected together with zero and negative rates.
  if (!rate || !(*rate > 0)) return std::string("null");
  return json_text(*rate);
}

Answer get_output_latency(OutputDevices* devices) {
  if (!devices) return std::string("null");
  const std::uint32_t dev = devices->default_device();
  // Device 0 means there is no default device, and the query is skipped. Unlike a sample rate, a
  // latency of zero is a valid answer.
  auto lat = dev ? devices->latency_seconds(dev) : std::nullopt;
  if (!lat || !std::isfinite(*lat)) return std::string("null");
  return json_text(*lat);
}

// Queues a fresh latency, if one can be read, before announcing the device change. The latency is
// stamped with the current device generation and engine time. Both sends ignore their results, so
// the answer is "null" even when the owner has ended.
Answer native_audio_device_changed(CommandEnv& env) {
  auto rt = env.slot->if_started();
  if (!rt) return std::string("null");
  std::optional<double> latency;
  if (env.devices) {
    const std::uint32_t dev = env.devices->default_device();
    if (dev) latency = env.devices->latency_seconds(dev);
  }
  if (latency) {
    Cmd m = cmd::SetLatency{*latency, rt->handle.device_gen->load(std::memory_order_acquire), rt->handle.elapsed_us(), 0};
    rt->handle.cmd_tx->push(std::move(m));
  }
  rt->handle.ctl_tx->send(ctl::DeviceChanged{});
  return std::string("null");
}

// The owner thread closes its channels on ending but doesn't raise this flag. mark_engine_gone
// does, for instance when native_audio_cmd fails to send.
Answer native_audio_engine_gone(CommandEnv& env) {
  auto rt = env.slot->if_started();
  return std::string(rt && rt->engine_gone.load() ? "true" : "false");
}

// Having no runtime counts as success with nothing to do, while a closed channel is an error.
Answer native_audio_fill_poke(CommandEnv& env) {
  auto rt = env.slot->if_started();
  if (!rt) return std::string("null");
  if (!rt->handle.ctl_tx->send(ctl::Poke{})) return std::unexpected(std::string("owner gone: sending on a closed channel"));
  return std::string("null");
}

// The request carries the device and source generations of the latest delivery record, tying it to
// the stream that record describes. "false" covers no runtime, no record yet and a closed channel
// alike.
Answer native_audio_force_reopen(CommandEnv& env) {
  auto rt = env.slot->if_started();
  if (!rt) return std::string("false");
  auto d = rt->handle.slots.delivery->get();
  if (!d) return std::string("false");
  return std::string(rt->handle.ctl_tx->send(ctl::ForceReopen{d->device_gen, d->source_gen}) ? "true" : "false");
}

Answer native_audio_fault_state(CommandEnv& env, std::uint64_t gen) {
  auto rt = env.slot->get(env.runtime_env);
  if (!rt) return std::unexpected(rt.error());
  auto f = (*rt)->handle.slots.fault->get();
  // A fault kept from another generation is answered as "null", so the caller doesn't take an
  // older source's fault for its own.
  if (!f || f->gen != gen) return std::string("null");
  return fault_json(*f);
}

Answer native_audio_stall_state(CommandEnv& env, std::uint64_t gen) {
  auto rt = env.slot->get(env.runtime_env);
  if (!rt) return std::unexpected(rt.error());
  auto s = (*rt)->handle.slots.stall->get();
  if (!s || s->gen != gen) return std::string("null");
  return stall_state_json(*s, std::chrono::steady_clock::now());
}

// Takes no generation, so the latest record is returned whichever source it belongs to.
Answer native_audio_delivery_state(CommandEnv& env) {
  auto rt = env.slot->if_started();
  if (!rt) return std::string("null");
  auto d = rt->handle.slots.delivery->get();
  return d ? delivery_state_json(*d) : std::string("null");
}

Answer native_audio_table_refusal_state(CommandEnv& env) {
  auto rt = env.slot->if_started();
  if (!rt) return std::string("null");
  auto d = rt->handle.table_refusal_slot->get();
  return d ? table_refusal_json(*d) : std::string("null");
}

Answer native_audio_engine_unresponsive_state(CommandEnv& env) {
  auto rt = env.slot->if_started();
  if (!rt) return std::string("null");
  std::optional<owner_watchdog::EngineUnresponsiveState> s;
  {
    // The state is copied under the mutex shared with the watchdog and turned into JSON after
    // release, which keeps the lock short.
    std::lock_guard lock(*rt->handle.unresponsive_mu);
    s = *rt->handle.unresponsive;
  }
  return s ? owner_watchdog::unresponsive_to_json(*s) : std::string("null");
}

// The request id goes through the same block check as a playback seq, so an id from an unissued
// block doesn't reach the owner.
Answer native_audio_cancel_load(CommandEnv& env, std::uint64_t request_id) {
  auto rt = env.slot->get(env.runtime_env);
  if (!rt) return std::unexpected(rt.error());
  if (auto refused = unattached(env, "native_audio_cancel_load", request_id)) return std::unexpected(*refused);
  if (!(*rt)->handle.ctl_tx->send(ctl::CancelLoad{request_id}))
    return std::unexpected(std::string("owner gone: sending on a closed channel"));
  return std::string("null");
}

}  // namespace native_audio
