/*
 * Mixes one source into fixed-size blocks, either by copying table frames straight through (the
 * direct path) or through a stretch voice, while a replaced sound fades out beside it. Handlers
 * for the commands check generation and sequence, then change the transport state, the voice's
 * time map and the gain ramps; render_block reads that state, watches for holes and for the end,
 * mixes, and only then moves the clock on. Ramps, map entries and plans are all in engine seconds,
 * whereas direct_pos counts source frames. Replaced tables, blocks and matrices go through dispose
 * instead of being freed on the spot. A table that a fading tail still reads is parked in
 * retiring_ until the tail ends.
 */
#include "native_audio/engine/transport_engine.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace native_audio {

namespace {
// Seconds that a replaced sound takes to fade out, also used for the crossfade onto the voice. At
// 48000 Hz this is 384 frames, or three blocks.
constexpr double kFade = 0.008;
// Seconds to bring voice_gate back to full level once a planned stop or a feared gap is called
// off.
constexpr double kStopRamp = 0.002;

// The remainder takes the sign of its first argument, so a p before start comes out negative and
// is lifted by one length. With p = 9.5 and a loop from 2 to 5 the remainder of 7.5 is 1.5, giving
// 3.5. Callers must check that end lies after start, because a zero length yields NaN.
double wrap_into(double p, double start, double end) {
  const double len = end - start;
  double m = std::fmod(p - start, len);
  if (m < 0) m += len;
  return start + m;
}

// How far the switch from the direct path onto the voice has come at s, 0 to 1. The switch is an
// equal-power crossfade (cos out, sin in): the voice re-synthesises the source, so even at an
// unchanged pitch it is not in phase with the direct path and the two powers add.
double switch_progress(double s, double fade_in_at) { return std::clamp((s - fade_in_at) / kFade, 0.0, 1.0); }

// Without preserve_pitch the pitch follows the speed and pitch_semitones is ignored: rate 2 gives
// +12, rate 0.5 gives -12. A rate of zero or less has no usable logarithm and counts as no shift.
double semitones_of(const NativeParams& p) {
  if (p.preserve_pitch) return p.pitch_semitones;
  return p.rate > 0 ? 12.0 * std::log2(p.rate) : 0.0;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Matrices and messages built on the sender's side.

MonitorMatrices MonitorMatrices::build(const SourceLayout& l, std::size_t n, const std::optional<Positions>& device,
                                       std::size_t d, const ResolvedOutput& R) {
  MonitorMatrices m;
  m.monitor = layout::build_monitor_matrix_resolved(l, n, device, d, R);
  auto v = layout::build_voice_matrices(l, n, device, d, R);
  m.voice_in = std::move(v.voice_in);
  m.voice_out = std::move(v.voice_out);
  // A source channel is audible once at least one output row gives it a non-zero weight.
  // render_direct uses this to keep channels nobody hears out of content_peak.
  m.audible.assign(n, 0);
  for (std::size_t c = 0; c < n; ++c)
    for (std::size_t r = 0; r < m.monitor.outputs(); ++r)
      if (m.monitor.at(r, c) != 0.0f) m.audible[c] = 1;
  return m;
}

MonitorMatrices MonitorMatrices::fold(std::size_t n) {
  const ResolvedOutput R = layout::resolve_output(std::nullopt, false, 0, 1, 2);
  return build(SourceLayout::absent(), n, std::nullopt, 2, R);
}

// Runs on the sender's side so that the table is allocated here and the engine has only pointers
// to move.
Cmd make_install_resident(std::uint64_t gen, std::uint64_t epoch, SharedBuffer source, SharedMatrices matrices) {
  cmd::InstallResident m;
  m.gen = gen;
  m.epoch = epoch;
  // Has to come before source is moved into the message, because the table is built from it.
  m.table = std::make_unique<SegSource>(SegSource::fully_resident(source, epoch));
  m.source = std::move(source);
  m.matrices = std::move(matrices);
  return m;
}

Cmd make_install_table(std::uint64_t gen, std::size_t channels, std::uint64_t total, std::uint64_t seg,
                       std::uint64_t epoch, std::uint32_t rate, SharedMatrices matrices) {
  cmd::InstallTable m;
  m.gen = gen;
  m.channels = channels;
  m.total_frames = total;
  m.segment_frames = seg;
  m.epoch = epoch;
  m.rate = rate;
  m.matrices = std::move(matrices);
  m.table = std::make_unique<SegSource>(SegSource::streamed(channels, total, seg, epoch, rate));
  return m;
}

// ---------------------------------------------------------------------------------------------
// Construction.

TransportEngine::TransportEngine()
    : TransportEngine(48000, 2, std::make_shared<const MonitorMatrices>(MonitorMatrices::fold(2))) {}

// The voices take their channel count from the outputs of voice_in, not from the device. They read
// mats_ because the parameter has been moved from, so mats_ must be declared before them in the
// class.
TransportEngine::TransportEngine(std::uint32_t rate, std::size_t channels, SharedMatrices matrices)
    : mats_(std::move(matrices)),
      voice_(StretchVoice::new_wide_with_split(rate, mats_->voice_in.outputs())),
      outgoing_(StretchVoice::new_wide_with_split(rate, mats_->voice_in.outputs())),
      feedback_(std::make_shared<EngineFeedback>()) {
  device_rate = rate;
  device_channels = std::max<std::size_t>(channels, 1);
  dispose_.reserve(kDisposeCapacity);
  // Its size also caps the direct path: render_direct mixes at most this many source channels.
  frame_scratch_.assign(64, 0.0f);
  block_.assign(device_channels * kBlockFrames, 0.0f);
}

// Builds new voices and so allocates, which keeps it off the audio thread. The matrices stay as
// they are, and frames still waiting in the old block are discarded because the channel stride may
// change.
void TransportEngine::set_device_format(std::uint32_t rate, std::size_t channels) {
  release_retiring_src();
  device_rate = rate;
  device_channels = std::max<std::size_t>(channels, 1);
  block_.assign(device_channels * kBlockFrames, 0.0f);
  block_read = block_fill = 0;
  voice_ = StretchVoice::new_wide_with_split(rate, mats_->voice_in.outputs());
  outgoing_ = StretchVoice::new_wide_with_split(rate, mats_->voice_in.outputs());
}

// Takes voices, buffers and matrices that the caller has already built and hands the old ones
// back, so nothing large is allocated or freed in here. The clock restarts at frame zero, which
// makes the time in each old ramp, fade and plan meaningless; that is why they are all reset
// together. The table, playing and rest_pos are left alone.
TransportEngine::Replaced TransportEngine::reconfigure_output(std::uint32_t rate, std::size_t channels,
                                                              SharedMatrices matrices, StretchVoice voice,
                                                              StretchVoice outgoing, std::vector<float> block,
                                                              std::vector<float> scratch) {
  Replaced old{std::exchange(mats_, std::move(matrices)), std::exchange(voice_, std::move(voice)),
               std::exchange(outgoing_, std::move(outgoing)), std::exchange(block_, std::move(block)),
               std::exchange(frame_scratch_, std::move(scratch))};
  device_rate = rate;
  device_channels = std::max<std::size_t>(channels, 1);
  block_read = block_fill = 0;
  frames_rendered = 0;
  clock_base_us = clock_base_frames = 0;
  direct_gate = GainRamp::unity();
  voice_gate = GainRamp::unity();
  // A ramp whose two times are equal returns its first gain at any time, so this holds the volume
  // constant.
  volume_ramp = GainRamp{0, params.volume, 0, params.volume};
  direct_fade = DirectFade{};
  outgoing_fade_end = 0;
  outgoing_gate = GainRamp{0, 0, 0, 0};
  fade_in_armed = false;
  outgoing_fading = false;
  stop_plan.reset();
  anchored_latency = 0;
  next_drift_at = 0;
  held = false;
  gap_pending = false;
  return old;
}

// ---------------------------------------------------------------------------------------------
// Small helpers.

void TransportEngine::dispose(Retired item) {
  if (std::holds_alternative<std::monostate>(item)) return;
  // The drain keeps headroom, so the reserved capacity holds; growing is the last resort and
  // still never frees a buffer here.
  dispose_.push_back(std::move(item));
}

void TransportEngine::push_event(EngineEvent e) {
  events_.push(std::move(e));
}

// With both figures present the larger one wins: 0.010 queried and 0.025 observed gives 0.025.
// With neither, latency counts as zero.
double TransportEngine::effective_latency() const {
  if (latency_queried && latency_observed)
    return latency_observed->latency_s > latency_queried->latency_s ? latency_observed->latency_s
                                                                     : latency_queried->latency_s;
  if (latency_queried) return latency_queried->latency_s;
  if (latency_observed) return latency_observed->latency_s;
  return 0.0;
}

// Converts engine time to monotonic microseconds from the last clock pair. With a base of 5000000
// us at frame 48000 and a rate of 48000, t = 1.5 gives 5500000. The time may lie ahead of now, and
// a result below zero is clamped because the return type is unsigned.
std::uint64_t TransportEngine::mono_us_of(double t) const {
  const double v = static_cast<double>(clock_base_us) +
                   std::trunc((t - static_cast<double>(clock_base_frames) / device_rate) * 1e6);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// Reports that source position pos belongs to engine time t and moves on from there at the given
// rate; rate 0 means standing still. Latency travels beside the position and is not subtracted
// from it.
void TransportEngine::anchor(std::uint64_t s, double pos, double t, double rate, std::string_view reason) {
  push_event(AnchorEvent{gen, s, pos, mono_us_of(t), rate, effective_latency(), latency_evidence(), reason});
}

// finish is true only when a stop plan has run out at the end of the file or region; the stops
// caused by commands or a lost device pass false.
void TransportEngine::push_playstate(std::uint64_t s, bool play, bool finish, std::string_view reason, double pos,
                                     double t) {
  push_event(PlayStateEvent{gen, s, play, pos, mono_us_of(t), effective_latency(), finish, reason});
}

void TransportEngine::set_last_stop(StopKind kind) {
  feedback_->last_stop.store(static_cast<std::uint64_t>(kind), std::memory_order_relaxed);
  feedback_->last_stop_beat.store(feedback_->beat.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Source seconds per engine second. Callers multiply latency by it to get from the rendered
// position back to the one being heard.
double TransportEngine::current_rate(double t) const {
  if (held) return 0.0;
  if (!stretch_active) return 1.0;
  return voice_.map().current_at(t).rate;
}

// Turns a raw running position into one inside the current scope. A looped position before the
// loop start is left alone, since it is a lead-in.
double TransportEngine::bound(double p) const {
  const double d = duration();
  if (params.region) {
    const auto [s, e] = *params.region;
    if (params.loop_region) {
      if (p >= e && e > s) p = wrap_into(p, s, e);
      return p;
    }
    // A launch inside the region stops at its end, while one at or after the end plays on through
    // the file. With a region of 2 to 5, position 5.2 reads as 5 after a launch at 3, but position
    // 7 after a launch at 6 stays 7 if the file is that long.
    if (p > e && launch_pos < e - 0.001) return e;
    return std::min(p, d);
  }
  if (params.loop_file) {
    if (p >= d && d > 0) p = wrap_into(p, 0, d);
    return p;
  }
  return std::min(p, d);
}

// This is the rendered position, ahead of what is heard by the output latency.
double TransportEngine::position_at(double t) const {
  if (!playing) return rest_pos;
  if (held) return held_pos;
  const double p = stretch_active ? voice_.map().position_at(t) : direct_pos / device_rate;
  return bound(p);
}

// The pair 0, 0 means no loop, because MapSegment::loops needs an end after the start. A region
// that does not loop also switches off the file loop.
std::pair<double, double> TransportEngine::loop_bounds(const NativeParams& p) const {
  if (p.region && p.loop_region) return *p.region;
  if (!p.region && p.loop_file) return {0.0, duration()};
  return {0.0, 0.0};
}

// ---------------------------------------------------------------------------------------------
// Holes in the table.

std::optional<double> TransportEngine::first_hole(double from, double span) const {
  // Finds the first source position, in seconds, whose segment is missing within span of from,
  // following the loop when one is set. No table, or a span used up without a hole, gives nullopt.
  if (!table_) return std::nullopt;
  const SegSource& tb = *table_;
  const double d = duration();
  bool wrap = false;
  double ws = 0, we = 0, scan_end = d;
  if (params.region && params.loop_region) {
    ws = params.region->first;
    we = std::min(params.region->second, d);
    wrap = ws < we;
  } else if (!params.region && params.loop_file) {
    ws = 0;
    we = d;
    wrap = ws < we;
  }
  double u = std::max(from, 0.0);
  if (span <= 0) return std::nullopt;
  const double rate = tb.rate;
  // Tests one straight run, jumping from segment to segment. At rate 48000 with 48000-frame
  // segments and slot 2 empty, a run from 1.5 s starts at frame 72000 in slot 1, jumps to frame
  // 96000 and returns 2.0. Rounding outwards can touch a segment just past the run, so a hole at
  // or after end is dropped.
  auto check = [&](double at, double len, double end) -> std::optional<double> {
    const auto f0 = static_cast<std::uint64_t>(std::max(std::floor(rate * at), 0.0));
    const std::uint64_t last = f0 + static_cast<std::uint64_t>(std::ceil(rate * len));
    std::uint64_t f = f0;
    while (f <= last) {
      if (f >= tb.total_frames) return std::nullopt;
      const std::uint64_t idx = f / tb.segment_frames;
      if (idx >= tb.slots.size() || !tb.slots[idx]) {
        const double pos = static_cast<double>(f) / rate;
        if (pos < end) return pos;
        return std::nullopt;
      }
      f = (idx + 1) * tb.segment_frames;
    }
    return std::nullopt;
  };
  if (!wrap) {
    if (u >= scan_end) return std::nullopt;
    return check(u, std::min(span, scan_end - u), scan_end);
  }
  // The count bounds the work when a tiny loop meets a long span: a start inside the loop gets the
  // rest of it and then up to three whole passes. One whole pass already visits each segment of
  // the loop, so stopping early loses no hole.
  int count = 0;
  while (count < 8) {
    if (u >= we) {
      if (count == 7 || !(ws < we)) break;
      u = ws;
      count += 2;
    } else {
      count += 1;
    }
    const double c = std::min(span, we - u);
    if (auto hole = check(u, c, we)) return hole;
    span -= c;
    u += c;
    if (span <= 0) break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Transport operations.

void TransportEngine::enter_hold(double now, double hole) {
  // playing stays true during a hold, which is what keeps render_block looking for the refill.
  // Resetting the voice also empties its map, so the refill starts from a fresh entry.
  voice_.reset();
  fade_in_armed = false;
  stop_plan.reset();
  voice_gate = GainRamp::unity();
  gap_pending = false;
  held = true;
  held_pos = rest_pos = hole;
  anchor(seq, hole, now, 0.0, "starved");
}

// Picks the path for a start at pos. The direct path begins at now, the voice a little later, and
// the anchor carries whichever start applies. crossfade means the voice is already sounding, so it
// is kept even at rate 1 with no pitch shift.
void TransportEngine::launch_voice(std::uint64_t s, std::string_view reason, bool crossfade, double now, double pos) {
  voice_gate = GainRamp::unity();
  fade_in_armed = false;
  stop_plan.reset();
  const bool stretch =
      crossfade || params.rate != 1.0 || (params.preserve_pitch && params.pitch_semitones != 0.0);
  // A sounding voice keeps its map: the old entry plays on until the new one's wall.
  if (!crossfade) voice_.reset();
  if (stretch) {
    // The start lies at least 20 ms beyond the voice's output latency and never less than 80 ms
    // ahead. A latency of 0.05 gives 0.08, and 0.1 gives 0.12.
    const double start = now + std::max(voice_.output_latency() + 0.02, 0.08);
    const auto [ls, le] = loop_bounds(params);
    SegmentEdit e;
    e.src_pos = pos;
    e.wall = start;
    // at decides which existing map entries are dropped, wall is the time at which src_pos
    // applies; here they coincide.
    e.at = start;
    e.rate = params.rate;
    e.semitones = semitones_of(params);
    e.loop_start = ls;
    e.loop_end = le;
    e.running = true;
    voice_.schedule(e, now);
    stretch_active = true;
    anchor(s, pos, start, params.rate, reason);
    return;
  }
  // Rounds to the nearest whole frame, so playback starts exactly on a sample.
  direct_pos = std::floor(pos * device_rate + 0.5);
  direct_gate = GainRamp::unity();
  if (table_ && direct_pos >= 0) {
    const auto f = static_cast<std::uint64_t>(direct_pos);
    if (f < table_->total_frames && table_->resident(f)) {
      float peak = 0.0f;
      for (std::size_t c = 0; c < table_->channels; ++c) peak = std::max(peak, std::fabs(table_->sample(c, f)));
      // Starting in the middle of a loud wave would click, so the gain rises over 1 ms, 48 frames
      // at 48000 Hz. A near-silent first frame starts at full level and keeps its attack.
      if (peak > 0.001f) direct_gate = {now, 0.0, now + 0.001, 1.0};
    }
  }
  stretch_active = false;
  anchor(s, pos, now, 1.0, reason);
}

// Moves the sounding path into its fade-out slot so that the main path is free at once. Callers
// set playing themselves, and they must read the position first because the voice is swapped away
// here.
void TransportEngine::fade_out_gate(double now) {
  if (stretch_active) {
    // The swap keeps the kit's running state with the sound that fades. What lands in voice_ is
    // the former outgoing voice, stale until a launch or a migration resets it.
    std::swap(voice_, outgoing_);
    SegmentEdit e;
    e.at = now + kFade;
    e.running = false;
    outgoing_.schedule(e, now);
    outgoing_gate = {now, voice_gate.at(now), now + kFade, 0.0};
    outgoing_fade_end = now + kFade;
    outgoing_fading = true;
  } else {
    // The tail is rendered without voice_gate, so its current level is folded into the starting
    // gain; otherwise a half-faded sound would jump up. The gate must be read before it is reset
    // below.
    direct_fade = {direct_pos, {now, direct_gate.at(now) * voice_gate.at(now), now + kFade, 0.0}, now + kFade};
  }
  voice_gate = GainRamp::unity();
}

// Stops without a fade and rests at the position last heard rather than the one last rendered.
// Position 10 with latency 0.2 at rate 1.5 rests at 9.7.
void TransportEngine::park_for_reopen() {
  if (!playing) return;
  const double t = now();
  const double pos = bound(std::max(position_at(t) - effective_latency() * current_rate(t), 0.0));
  set_last_stop(StopKind::SilentStop);
  playing = false;
  stop_plan.reset();
  fade_in_armed = false;
  outgoing_fading = false;
  direct_fade.end = 0;
  outgoing_fade_end = 0;
  voice_.reset();
  outgoing_.reset();
  voice_gate = GainRamp::unity();
  held = gap_pending = false;
  release_retiring_src();
  rest_pos = pos;
  push_playstate(seq, false, false, "device_lost", pos, t);
}

void TransportEngine::release_retiring_src() {
  if (retiring_.table) dispose(std::move(retiring_.table));
  if (retiring_.matrices) dispose(std::move(retiring_.matrices));
  retiring_.table.reset();
  retiring_.matrices.reset();
}

// Ends playback on the old table and decides how long that table must live. It has to run before
// table_ is replaced, and it takes the old table by value to make its new owner clear.
void TransportEngine::retire_for_table_swap(std::unique_ptr<SegSource> previous, SharedMatrices matrices, double now) {
  SharedMatrices prev_mats = std::exchange(mats_, std::move(matrices));
  const bool fading = playing && !held;
  if (fading) {
    fade_out_gate(now);
    set_last_stop(StopKind::SwapOverVoice);
  } else {
    set_last_stop(StopKind::SilentStop);
  }
  playing = false;
  stop_plan.reset();
  fade_in_armed = false;
  held = false;
  gap_pending = false;
  // Asked after the fade was set up, and not the same as fading: a pause shortly before the swap
  // leaves a tail although playing is already false.
  const bool sounding = now < direct_fade.end || (outgoing_fading && now < outgoing_fade_end);
  if (sounding && !previous) {
    dispose(std::move(prev_mats));
  } else if (sounding) {
    // Tails read the retiring table when there is one and the current table otherwise. So a fresh
    // fade, or an older tail with nothing retiring, needs previous; in the remaining case the
    // table already parked stays and previous can go.
    if (fading || !retiring_.table) {
      release_retiring_src();
      retiring_.table = std::move(previous);
      retiring_.matrices = std::move(prev_mats);
    } else {
      dispose(std::move(previous));
      dispose(std::move(prev_mats));
    }
  } else {
    if (previous) dispose(std::move(previous));
    dispose(std::move(prev_mats));
    release_retiring_src();
    outgoing_fading = false;
    direct_fade.end = 0;
    outgoing_fade_end = 0;
    voice_.reset();
    voice_gate = GainRamp::unity();
  }
}

// Compares with the latency last acted on, not the last one reported, so slow drift still adds up.
// From 0.020, a reading of 0.0206 is ignored and a later 0.0212 triggers an anchor.
void TransportEngine::maybe_reanchor_for_latency(double now) {
  const double lat = effective_latency();
  if (std::fabs(lat - anchored_latency) > 0.001) {
    anchored_latency = lat;
    if (playing) anchor(seq, position_at(now), now, current_rate(now), "latency");
  }
}

void TransportEngine::observe_latency(double latency_s) {
  if (!std::isfinite(latency_s) || latency_s < 0) return;
  // The comparison with zero also turns a negative zero into a plain one.
  latency_observed = LatencySlot{latency_s == 0 ? 0.0 : latency_s, device_gen, clock_base_us, 1};
  maybe_reanchor_for_latency(now());
}

// ---------------------------------------------------------------------------------------------
// Messages.

void TransportEngine::apply(Cmd& message) {
  std::visit(
      [this](auto& m) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(m)>, std::monostate>) on(m);
      },
      message);
}

// Accepts only the current generation and a strictly higher sequence, so late or repeated commands
// change nothing. The parameters are replaced as a whole. Callers that need the old ones must copy
// them first.
bool TransportEngine::accept_transport(std::uint64_t g, std::uint64_t s, const NativeParams& p, bool update_volume) {
  if (g != gen || s <= seq) return false;
  seq = s;
  params = p;
  if (update_volume) {
    const double t = now();
    const double v = volume_ramp.at(t);
    // Starts from the level the ramp has reached, so a change in the middle of a ramp makes no
    // step. Stop skips this and lets the sound fade at the volume it had.
    if (std::fabs(params.volume - v) > 1e-9) volume_ramp = {t, v, t + 0.005, params.volume};
  }
  return true;
}

// Within the same generation this reads table_, so callers check that a table exists first.
bool TransportEngine::advances(std::uint64_t g, std::uint64_t epoch) const {
  return g > gen || (g == gen && epoch > table_->epoch);
}

// Packs the generation above bit 36 and the low 36 bits of the rest below it: generation 3 with
// epoch 5 gives 3 shifted by 36, plus 1282. The shift cuts off a large generation, hence the
// separate full copy. The counter is raised last, so a reader that acquires the new count also
// sees both words.
void TransportEngine::refuse_table(std::uint64_t g, std::uint64_t epoch) {
  constexpr std::uint64_t mask36 = (std::uint64_t{1} << 36) - 1;
  feedback_->last_table_refusal_gen.store(g, std::memory_order_relaxed);
  feedback_->last_table_refusal.store((g << 36) + ((epoch * 256 + 2) & mask36), std::memory_order_relaxed);
  feedback_->table_refusals.fetch_add(1, std::memory_order_seq_cst);
}

// seq is not reset, so commands for the new generation must still carry higher sequence numbers
// than those before it.
void TransportEngine::install_table(std::unique_ptr<SegSource> table, SharedMatrices matrices, std::uint64_t g) {
  std::unique_ptr<SegSource> previous = std::move(table_);
  retire_for_table_swap(std::move(previous), std::move(matrices), now());
  table_ = std::move(table);
  gen = g;
  rest_pos = 0;
}

void TransportEngine::on(cmd::InstallResident& m) {
  // An outdated table is merely counted as declined, while a newer one that does not fit the
  // device rate or lacks a part is refused with details. The first table is not compared with
  // anything.
  if (table_ && !advances(m.gen, m.epoch)) {
    feedback_->declined_installs.fetch_add(1, std::memory_order_relaxed);
  } else if (!m.source || m.source->rate != static_cast<std::uint32_t>(device_rate) || !m.table || !m.matrices) {
    refuse_table(m.gen, m.epoch);
  } else {
    install_table(std::move(m.table), std::move(m.matrices), m.gen);
  }
  // Runs on each of the three outcomes, so the message holds no buffer when it is destroyed. After
  // a successful install the moved pointers are already null.
  dispose(std::move(m.source));
  dispose(std::move(m.table));
  dispose(std::move(m.matrices));
}

void TransportEngine::on(cmd::InstallTable& m) {
  if (table_ && !advances(m.gen, m.epoch)) {
    feedback_->declined_installs.fetch_add(1, std::memory_order_relaxed);
  } else if (m.rate != static_cast<std::uint32_t>(device_rate) || !m.table || !m.matrices) {
    refuse_table(m.gen, m.epoch);
  } else {
    install_table(std::move(m.table), std::move(m.matrices), m.gen);
  }
  dispose(std::move(m.table));
  dispose(std::move(m.matrices));
}

void TransportEngine::on(cmd::InstallSegment& m) {
  std::uint64_t reason = 0;
  if (m.gen != gen) reason = 1;
  else if (!table_ || m.epoch != table_->epoch) reason = 2;
  else if (m.index >= table_->slots.size()) reason = 3;
  else {
    // The last segment is shorter than the others: with 100000 frames in segments of 48000, index
    // 2 must hold 4000. The index check above has to come first, or the subtraction could wrap
    // below zero.
    const std::uint64_t expect = std::min(table_->segment_frames, table_->total_frames - m.index * table_->segment_frames);
    if (!m.block || m.block->rate != table_->rate || m.block->frames() != expect) reason = 4;
  }
  if (reason != 0) {
    const std::uint64_t word = ((m.gen & 0xFFFFFFFFu) << 32) + (m.epoch & 0xFFFFFFFFu);
    feedback_->last_seg_refusal.store(word, std::memory_order_relaxed);
    feedback_->last_seg_refusal_reason.store(reason, std::memory_order_relaxed);
    feedback_->seg_refusals.fetch_add(1, std::memory_order_relaxed);
    dispose(std::move(m.block));
    return;
  }
  // The swap puts any earlier block into the message, from where it is disposed of instead of
  // being freed here.
  std::swap(table_->slots[m.index], m.block);
  table_->note_install(m.index);
  dispose(std::move(m.block));
}

// A request that does not match the current table, or names an empty slot, is ignored without a
// report.
void TransportEngine::on(cmd::EvictSegment& m) {
  if (m.gen != gen || !table_ || m.epoch != table_->epoch || m.index >= table_->slots.size() ||
      !table_->slots[m.index])
    return;
  table_->note_eviction();
  dispose(std::move(table_->slots[m.index]));
  table_->slots[m.index].reset();
}

// Common start for play, seek, resume. A sounding direct path becomes a fading tail, a sounding
// voice is kept and jumps by a new map entry, and a held transport has nothing to fade.
void TransportEngine::launch(std::string_view reason, double p) {
  const double t = now();
  seek_hold_at.reset();
  p = std::clamp(p, 0.0, duration());
  bool crossfade = false;
  if (playing && !held) {
    if (!stretch_active) {
      // A tail prefers the retiring table when there is one, but this one belongs to the current
      // table, so an older one must be let go first.
      release_retiring_src();
      direct_fade = {direct_pos, {t, direct_gate.at(t), t + kFade, 0.0}, t + kFade};
    } else {
      crossfade = true;
    }
  }
  held = gap_pending = false;
  launch_voice(seq, reason, crossfade, t, p);
  playing = true;
  launch_pos = rest_pos = p;
  next_drift_at = t + 1.0;
  push_playstate(seq, true, false, reason, p, t);
}

void TransportEngine::on(cmd::Play& m) {
  // Accepted before the table check, so parameters and sequence are kept even when there is
  // nothing to play.
  if (!accept_transport(m.gen, m.seq, m.params, true)) return;
  if (!table_) return;
  launch("play", m.pos_s);
}

void TransportEngine::on(cmd::Seek& m) {
  if (!accept_transport(m.gen, m.seq, m.params, true)) return;
  if (!playing) {
    rest_pos = std::clamp(m.pos_s, 0.0, duration());
    // clamp passes NaN through, so it needs its own test.
    if (std::isnan(rest_pos)) rest_pos = 0;
    push_playstate(seq, false, false, "seek", rest_pos, now());
    return;
  }
  if (!table_) return;
  launch("seek", m.pos_s);
  drop_queued = true;
  // Remembers the target in case it lies in a hole: the refill then asks once more for the queued
  // sound to be dropped.
  seek_hold_at = launch_pos;
}

void TransportEngine::on(cmd::PlayPause& m) {
  if (!accept_transport(m.gen, m.seq, m.params, true)) return;
  const double t = now();
  if (playing) {
    // Must be read before held is cleared and the voice swapped. While held the rate is 0, so no
    // latency is taken off the held position.
    const double p = bound(std::max(position_at(t) - effective_latency() * current_rate(t), 0.0));
    held = gap_pending = false;
    fade_out_gate(t);
    set_last_stop(StopKind::Pause);
    playing = false;
    rest_pos = p;
    stop_plan.reset();
    fade_in_armed = false;
    drop_queued = true;
    push_playstate(seq, false, false, "pause", p, t);
    return;
  }
  double p = rest_pos;
  if (params.region) {
    // A rest position outside the region resumes at the region's start. Without a region, the last
    // 10 ms count as finished and playback restarts from 0.
    if (p < params.region->first || p >= params.region->second) p = params.region->first;
  } else if (p >= duration() - 0.01) {
    p = 0;
  }
  if (table_) launch("resume", p);
}

void TransportEngine::on(cmd::Stop& m) {
  if (!accept_transport(m.gen, m.seq, m.params, false)) return;
  const double t = now();
  last_stop_at = t;
  // Unlike pause, stop forgets the place and rests at the start of the region or file, and it
  // reports this even if nothing was playing.
  const double rest = params.region ? params.region->first : 0.0;
  if (playing) {
    held = gap_pending = false;
    fade_out_gate(t);
    set_last_stop(StopKind::Stop);
    playing = false;
    stop_plan.reset();
    fade_in_armed = false;
    drop_queued = true;
  }
  rest_pos = rest;
  push_playstate(seq, false, false, "stop", rest, t);
}

// The closing fade may have begun, so the gate climbs back from its present level instead of
// jumping to 1.
void TransportEngine::cancel_stop_plan(double t) {
  if (!stop_plan) return;
  stop_plan.reset();
  voice_gate = {t, voice_gate.at(t), t + kStopRamp, 1.0};
}

void TransportEngine::on(cmd::Sync& m) {
  // Copied first because accept_transport overwrites params, and the comparison below needs both
  // sets.
  const NativeParams old = params;
  if (!accept_transport(m.gen, m.seq, m.params, true)) return;
  if (!playing) return;
  const double t = now();
  const double d = duration();
  const NativeParams& nw = params;

  // Scope means the range that ends or loops playback. It counts as the same for two plain file
  // plays, two equal regions of the same kind, or a looped region from 0 to the full duration that
  // gives way to the file loop.
  bool same_scope = false;
  const bool old_loops = old.region ? old.loop_region : old.loop_file;
  const bool new_loops = nw.region ? nw.loop_region : nw.loop_file;
  if (!old_loops && !new_loops && !old.region && !nw.region) same_scope = true;
  else if (!old_loops && !new_loops && old.region && nw.region && *old.region == *nw.region) same_scope = true;
  else if (old_loops && new_loops && !nw.region && nw.loop_file) {
    const auto ob = old.region ? *old.region : std::pair<double, double>{0.0, d};
    same_scope = ob.first == 0.0 && ob.second == d;
  } else if (old_loops && new_loops && old.region && nw.region && *old.region == *nw.region) same_scope = true;
  const bool scope_changed = !same_scope;
  const bool rate_changed = old.rate != nw.rate;
  const bool semis_changed = rate_changed || semitones_of(old) != semitones_of(nw);

  // Once on the voice, playback stays there even if the new settings would suit the direct path;
  // only the map is edited.
  if (stretch_active) {
    if (!scope_changed && !semis_changed) return;
    cancel_stop_plan(t);
    const double b = static_cast<double>(kBlockFrames) / device_rate;
    // The next block boundary strictly after t. At 48000 Hz a block lasts 2.667 ms, so t = 10 ms
    // gives 10.667 ms.
    const double at = b + b * std::floor(t / b);
    const auto [ls, le] = loop_bounds(nw);
    // src_pos and running are left unset, so the new entry carries on from where the old one
    // stands at that time.
    SegmentEdit e;
    e.at = at;
    e.wall = at;
    e.rate = nw.rate;
    e.semitones = semitones_of(nw);
    e.loop_start = ls;
    e.loop_end = le;
    voice_.schedule(e, t);
    // A change of pitch alone moves no position, so the last anchor still holds.
    if (!scope_changed && !rate_changed) return;
    anchor(seq, voice_.map().position_at(at), at, nw.rate, "sync");
    return;
  }

  // The direct path can neither change speed nor shift pitch, so such a setting hands over to the
  // voice.
  const bool migrate = (nw.rate != 1.0 && semis_changed) ||
                       (nw.rate == 1.0 && nw.preserve_pitch && nw.pitch_semitones != 0.0 && semis_changed);
  if (migrate) {
    const double lead = std::max(voice_.output_latency() + 0.02, 0.08);
    // The direct path keeps running at rate 1 during the lead, so the voice must enter where it
    // will be by then: at 10 s with a lead of 0.08 the voice starts at 10.08.
    const double here = direct_pos / device_rate;
    double start = t + lead, p = 0, ls = 0, le = 0;
    if (new_loops) {
      std::tie(ls, le) = loop_bounds(nw);
      p = here + lead;
      if (le > ls && p >= le) p = wrap_into(p, ls, le);
    } else {
      const double remaining = d - here;
      if (remaining < lead + kFade + 0.02) return;  // finishes on the direct path
      p = std::min(here + lead, d);
    }
    voice_.reset();
    SegmentEdit e;
    e.src_pos = p;
    e.wall = start;
    e.at = start;
    e.rate = nw.rate;
    e.semitones = semitones_of(nw);
    e.loop_start = ls;
    e.loop_end = le;
    e.running = true;
    voice_.schedule(e, t);
    // From here both paths are rendered: the voice stays silent until fade_in_at, then the two
    // cross over within kFade.
    fade_in_armed = true;
    fade_in_at = start;
    stretch_active = true;
    cancel_stop_plan(t);
    anchor(seq, p, start, nw.rate, "migrate");
    return;
  }
  if (scope_changed) {
    cancel_stop_plan(t);
    anchor(seq, direct_pos / device_rate, t, 1.0, "sync");
  }
}

void TransportEngine::on(cmd::SetLatency& m) {
  // A reading taken for an earlier device is dropped along with malformed ones. Flag 0 fills the
  // queried slot, any other value the observed one.
  if (!std::isfinite(m.latency_s) || m.latency_s < 0 || m.device_gen != device_gen) return;
  const LatencySlot slot{m.latency_s, m.device_gen, m.mono_us, m.flag};
  if (m.flag == 0) latency_queried = slot;
  else latency_observed = slot;
  maybe_reanchor_for_latency(now());
}

// ---------------------------------------------------------------------------------------------
// Rendering.

void TransportEngine::render_direct(const SegSource& tb, const MonitorMatrices& mats, double& pos, double t,
                                    std::size_t from, std::size_t to, bool main_path, bool crossfade_out) {
  // Adds to block_ rather than overwriting it, so several sounds can share a block. pos belongs to
  // the caller and moves one frame per step even at zero gain, which keeps a muted path in time.
  const double dr = device_rate;
  const std::size_t nch = std::min(tb.channels, frame_scratch_.size());
  const std::size_t rows = std::min(mats.monitor.outputs(), device_channels);
  const std::size_t cols = std::min(nch, mats.monitor.inputs());
  double loop_len = 0, loop_end = 0;
  // Only the main path loops; a fading tail runs straight on past the loop end.
  if (main_path) {
    if (params.region && params.loop_region) {
      loop_len = (params.region->second - params.region->first) * dr;
      loop_end = params.region->second * dr;
    } else if (!params.region && params.loop_file) {
      loop_len = loop_end = duration() * dr;
    }
  }
  for (std::size_t i = from; i < to; ++i) {
    const double s = t + static_cast<double>(i) / dr;
    double gain;
    if (main_path) {
      gain = direct_gate.at(s) * voice_gate.at(s) * volume_ramp.at(s);
      if (crossfade_out) gain *= std::cos(switch_progress(s, fade_in_at) * std::numbers::pi / 2);
    } else {
      gain = direct_fade.ramp.at(s) * volume_ramp.at(s);
    }
    const double n = std::trunc(pos);
    for (std::size_t c = 0; c < nch; ++c) frame_scratch_[c] = 0.0f;
    // Frames before the start or past the end of the source are rendered as silence.
    if (n >= 0 && n < static_cast<double>(tb.total_frames)) {
      const auto f = static_cast<std::uint64_t>(n);
      for (std::size_t c = 0; c < nch; ++c) frame_scratch_[c] = tb.sample(c, f);
    }
    for (std::size_t c = 0; c < nch; ++c) {
      // The peak is taken before any gain, so a muted or fading source still shows its content.
      if (c >= mats.audible.size() || mats.audible[c]) content_peak = std::max(content_peak, std::fabs(frame_scratch_[c]));
    }
    float* out = block_.data() + i * device_channels;
    const auto g = static_cast<float>(gain);
    if (g != 0.0f) {
      for (std::size_t j = 0; j < rows; ++j) {
        const float* row = mats.monitor.row(j);
        float acc = 0.0f;
        for (std::size_t c = 0; c < cols; ++c) acc += row[c] * frame_scratch_[c];
        out[j] += g * acc;
      }
    }
    pos += 1.0;
    // Wrap by the remainder so a loop shorter than a frame step still stays inside itself.
    if (loop_len > 0 && pos >= loop_end) pos = wrap_into(pos, loop_end - loop_len, loop_end);
  }
}

// After a table swap the outgoing voice goes on reading the table and matrices it was playing
// from, while the current one uses the new pair.
void TransportEngine::render_stretch(bool current, double t) {
  StretchVoice& v = current ? voice_ : outgoing_;
  const SegSource* tb = table_.get();
  const MonitorMatrices* mats = mats_.get();
  if (!current && retiring_.table) {
    tb = retiring_.table.get();
    mats = retiring_.matrices.get();
  }
  if (!tb || !mats) return;
  if (!v.render_block(tb, mats->voice_in, t)) return;
  const double dr = device_rate;
  const std::size_t vch = v.channels();
  const std::size_t rows = std::min(mats->voice_out.outputs(), device_channels);
  const std::size_t cols = std::min(vch, mats->voice_out.inputs());
  for (std::size_t i = 0; i < kBlockFrames; ++i) {
    const double s = t + static_cast<double>(i) / dr;
    double g = (current ? voice_gate.at(s) : outgoing_gate.at(s)) * volume_ramp.at(s);
    // Before fade_in_at the voice is rendered with zero gain, which keeps it running up to its
    // entry.
    if (current && fade_in_armed)
      g = s < fade_in_at ? 0.0 : g * std::sin(switch_progress(s, fade_in_at) * std::numbers::pi / 2);
    for (std::size_t c = 0; c < vch; ++c) content_peak = std::max(content_peak, std::fabs(v.output(c)[i]));
    const auto gf = static_cast<float>(g);
    if (gf == 0.0f) continue;
    float* out = block_.data() + i * device_channels;
    for (std::size_t r = 0; r < rows; ++r) {
      const float* row = mats->voice_out.row(r);
      float acc = 0.0f;
      for (std::size_t c = 0; c < cols; ++c) acc += row[c] * v.output(c)[i];
      out[r] += gf * acc;
    }
  }
}

void TransportEngine::render_block() {
  std::fill(block_.begin(), block_.end(), 0.0f);
  const double dr = device_rate;
  const double t = now();
  const double d = duration();
  const double block_s = static_cast<double>(kBlockFrames) / dr;

  // Gap watch.
  if (playing && table_) {
    if (!held) {
      double r = 1.0, lat = 0.0, pos = direct_pos / dr;
      if (stretch_active) {
        const MapSegment& e = voice_.map().current_at(t);
        // The floor keeps the division by r below finite for an entry at rate 0.
        r = e.running ? std::max(e.rate, 1e-6) : 1.0;
        // How far ahead of the position the voice reads, in source seconds. Output latency is
        // engine time and therefore scaled by the rate.
        lat = voice_.input_latency() + r * voice_.output_latency();
        pos = voice_.map().position_at(t);
      }
      // Two blocks and a fade are added so that a hole is seen in time to fade before it. On the
      // direct path at 48000 Hz that is about 13.3 ms.
      const double span = lat + r * (2.0 * block_s + kFade);
      const auto gap = first_hole(pos, span);
      if (gap) {
        // Engine time at which the missing frames are needed. On the direct path with t = 5, pos =
        // 10 and a gap at 10.01, reach is 5.01 and the gate falls from 5.002 to 5.01.
        const double reach = t + std::max(*gap - pos - lat, 0.0) / r;
        if (reach <= t + 1e-9) {
          // Hold where the hole began, not where the silenced play head ran on to.
          enter_hold(t, gap_pending && gap_pos <= *gap ? gap_pos : *gap);
          if (seek_hold_at && std::fabs(held_pos - *seek_hold_at) > block_s) seek_hold_at.reset();
        } else {
          // Rewritten in each block while the hole remains, from the level already reached, so the
          // fade keeps to one straight line.
          voice_gate = {std::max(reach - kFade, t), voice_gate.at(t), reach, 0.0};
          // The end watch drives the same gate, so its plan has to give way to the nearer hole.
          stop_plan.reset();
          gap_pending = true;
          gap_reach_at = reach;
          gap_pos = *gap;
        }
      } else if (gap_pending) {
        gap_pending = false;
        voice_gate = {t, voice_gate.at(t), t + kStopRamp, 1.0};
      }
      // Once the seek's new place sounds, the queue holds that sound: a later hold drops nothing.
      if (!held && seek_hold_at && std::fabs(pos - *seek_hold_at) > block_s) seek_hold_at.reset();
    } else {
      const double h = held_pos;
      double room = d - h;
      if (params.region && !params.loop_region && params.region->second > h) room = params.region->second - h;
      // Resuming waits for up to 0.75 s of sound, to avoid falling straight back into a hold, but
      // asks for less near the end: held at 10 with the end at 10.3 it needs 0.3 s.
      const double span = std::min(std::max(room, 0.02), 0.75);
      const auto gap = first_hole(h, span);
      const bool stretch_would = params.rate != 1.0 || (params.preserve_pitch && params.pitch_semitones != 0.0);
      const double L = stretch_would ? voice_.total_latency() : 0.0;
      // A voice also reads source before its start, so the segments covering its latency must be
      // present as well.
      const double pre_from = std::max(h - L, 0.0);
      bool pre_ok = true;
      if (h > pre_from) {
        const auto f0 = static_cast<std::uint64_t>(std::floor(pre_from * table_->rate));
        const auto f1 = static_cast<std::uint64_t>(std::floor(h * table_->rate));
        for (std::uint64_t f = f0; f <= f1 && f < table_->total_frames;
             f = (f / table_->segment_frames + 1) * table_->segment_frames)
          if (!table_->resident(f)) { pre_ok = false; break; }
      }
      if (pre_ok && !gap) {
        held = gap_pending = false;
        // Still set only if the seek's target has not sounded yet, so what is queued comes from
        // before the seek.
        if (seek_hold_at) drop_queued = true;
        seek_hold_at.reset();
        launch_voice(seq, "refill", false, t, h);
        rest_pos = h;
        next_drift_at = t + 1.0;
      }
    }
  }

  // End watch.
  if (playing && !held && !stop_plan) {
    // Stays empty for a loop, which has no end to plan for.
    std::optional<double> target;
    double rest = 0;
    std::string_view reason = "end";
    if (!params.region && !params.loop_file) {
      target = d;
    } else if (params.region && !params.loop_region) {
      rest = params.region->first;
      if (launch_pos < params.region->second - 0.001) {
        target = params.region->second;
        reason = "boundary";
      } else {
        target = d;
      }
    }
    if (target) {
      std::optional<double> e;
      if (stretch_active) {
        const MapSegment& cur = voice_.map().current_at(t);
        // Solves the map entry for the time it reaches the target: wall 2, src_pos 10 and rate 2
        // reach 30 at 2 + 20 / 2 = 12.
        if (cur.running && cur.rate > 0) e = std::max(cur.wall + (*target - cur.src_pos) / cur.rate, t);
      } else {
        e = t + std::max(*target - direct_pos / dr, 0.0);
      }
      if (e && t + block_s >= *e - kFade) {
        // The end time is kept just after the start, because a ramp with no length would stay at
        // its first gain and never reach zero.
        voice_gate = {std::max(*e - kFade, t), voice_gate.at(t), std::max(*e, t + 1e-6), 0.0};
        stop_plan = StopPlan{reason, *e, rest, true};
      }
    }
  }

  // Sound.
  if (playing && !held) {
    if (stretch_active) {
      render_stretch(true, t);
      if (fade_in_armed && t < fade_in_at + kFade) {
        if (table_) render_direct(*table_, *mats_, direct_pos, t, 0, kBlockFrames, true, true);
      } else {
        fade_in_armed = false;
      }
    } else if (table_) {
      render_direct(*table_, *mats_, direct_pos, t, 0, kBlockFrames, true, false);
    }
  }
  if (outgoing_fading && t < outgoing_fade_end) render_stretch(false, t);
  if (t < direct_fade.end) {
    const SegSource* tb = retiring_.table ? retiring_.table.get() : table_.get();
    const MonitorMatrices* mats = retiring_.table ? retiring_.matrices.get() : mats_.get();
    // The tail may end inside this block, so only the frames before its end are rendered.
    std::size_t frames = 0;
    while (frames < kBlockFrames && t + static_cast<double>(frames) / dr < direct_fade.end) ++frames;
    if (tb && mats) render_direct(*tb, *mats, direct_fade.pos, t, 0, frames, false, false);
  }
  if (outgoing_fading && t >= outgoing_fade_end) outgoing_fading = false;
  // The parked table may go only once both kinds of tail are over, since either may be reading it.
  if (retiring_.table && t >= direct_fade.end && !outgoing_fading) release_retiring_src();

  frames_rendered += kBlockFrames;
  const double t2 = now();
  // Judged after the clock has moved, at the first block end at or past the planned time. The
  // event carries the planned time itself, not the block's.
  if (stop_plan && t2 >= stop_plan->at) {
    const StopPlan plan = *stop_plan;
    set_last_stop(StopKind::PlanFinished);
    playing = false;
    rest_pos = plan.rest_pos;
    stop_plan.reset();
    fade_in_armed = false;
    push_playstate(seq, false, true, plan.reason, plan.rest_pos, plan.at);
  }
  // A fresh anchor about once a second lets the receiver correct its own extrapolated position.
  if (playing && !held && t2 >= next_drift_at) {
    next_drift_at = t2 + 1.0;
    anchor(seq, position_at(t2), t2, current_rate(t2), "drift");
  }
}

// Publishes positions as whole device frames, rounded down, with kNone in both loop fields when
// nothing loops. Speed is 0 during a hold, and the set rate while stopped.
void TransportEngine::publish_feedback() {
  EngineFeedback& f = *feedback_;
  const double t = now();
  const double pos = position_at(t);
  f.play_frame.store(static_cast<std::uint64_t>(std::floor(std::max(pos, 0.0) * device_rate)),
                     std::memory_order_relaxed);
  std::uint64_t ls = EngineFeedback::kNone, le = EngineFeedback::kNone;
  if (params.region && params.loop_region) {
    ls = static_cast<std::uint64_t>(std::floor(params.region->first * device_rate));
    le = static_cast<std::uint64_t>(std::floor(params.region->second * device_rate));
  } else if (!params.region && params.loop_file) {
    ls = 0;
    le = static_cast<std::uint64_t>(std::floor(duration() * device_rate));
  }
  f.loop_start_frame.store(ls, std::memory_order_relaxed);
  f.loop_end_frame.store(le, std::memory_order_relaxed);
  f.speed.store(playing ? std::fabs(current_rate(t)) : std::fabs(params.rate), std::memory_order_relaxed);
}

}  // namespace native_audio
