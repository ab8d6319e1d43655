// The whole playback state of the engine: the segment table, mixing, transport, the two stretched
// voices and the direct path, gain ramps, latency evidence and pending events. Lives behind one
// mutex; the audio thread only try-locks it (see render_step.h).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "native_audio/engine/engine_events.h"
#include "native_audio/engine/engine_feedback.h"
#include "native_audio/engine/engine_messages.h"
#include "native_audio/engine/pending_events.h"
#include "native_audio/engine/segment_table.h"
#include "native_audio/engine/stretch_voice.h"
#include "native_audio/engine/time_map.h"

namespace native_audio {

struct StopPlan {
  std::string_view reason;  // "end" or "boundary"
  double at = 0;
  double rest_pos = 0;
  bool finish = true;
};

struct LatencySlot {
  double latency_s = 0;
  std::uint64_t device_gen = 0;
  std::uint64_t mono_us = 0;
  std::uint8_t evidence = 0;
};

struct RetiringTable {
  std::unique_ptr<SegSource> table;
  SharedMatrices matrices;
};

struct DirectFade {
  double pos = 0;
  GainRamp ramp;
  double end = 0;
};

class TransportEngine {
 public:
  static constexpr std::size_t kDisposeCapacity = 1024;
  // Room the drain keeps free in the dispose list: one message retires at most this many items.
  static constexpr std::size_t kDisposeHeadroom = 8;

  // The placeholder engine: no table, 48000 Hz, 2 device channels, 2-channel voices.
  // Both constructors allocate: the runtime and the tests build engines off the audio thread.
  TransportEngine();
  TransportEngine(std::uint32_t device_rate, std::size_t device_channels, SharedMatrices matrices);

  // Stream open: new device format, voices rebuilt for it. Allocates; never on the audio thread.
  void set_device_format(std::uint32_t device_rate, std::size_t device_channels);

  // Stream open: the new device format with matrices, voices and buffers the caller built; the
  // rendering state starts over. What it replaces is handed back so the caller frees it after
  // releasing the engine lock. Owner thread, engine locked.
  struct Replaced {
    SharedMatrices matrices;
    StretchVoice voice, outgoing;
    std::vector<float> block, scratch;
  };
  Replaced reconfigure_output(std::uint32_t rate, std::size_t channels, SharedMatrices matrices, StretchVoice voice,
                              StretchVoice outgoing, std::vector<float> block, std::vector<float> scratch);
  // Stream open: the owner swaps the table for one derived at the new rate (owner thread, engine locked).
  std::unique_ptr<SegSource> take_table() { return std::move(table_); }
  void set_table(std::unique_ptr<SegSource> table, std::uint64_t g) {
    table_ = std::move(table);
    gen = g;
  }
  // Hands a retired item to the dispose list (owner side, engine locked).
  void retire(Retired item) { dispose(std::move(item)); }

  // --- message application (audio thread, engine locked) ---
  void apply(Cmd& message);
  bool dispose_has_room() const { return dispose_.size() + kDisposeHeadroom <= kDisposeCapacity; }

  // --- transport operations (audio thread, engine locked, from message application and rendering;
  //     park_for_reopen and release_retiring_src also from the owner thread, engine locked) ---
  double position_at(double t) const;
  std::optional<double> first_hole(double from, double span) const;
  void enter_hold(double now, double hole);
  void launch_voice(std::uint64_t seq, std::string_view reason, bool crossfade, double now, double pos);
  void fade_out_gate(double now);
  void push_playstate(std::uint64_t seq, bool playing, bool finish, std::string_view reason, double pos, double t);
  void park_for_reopen();
  void release_retiring_src();
  void retire_for_table_swap(std::unique_ptr<SegSource> previous, SharedMatrices matrices, double now);
  void maybe_reanchor_for_latency(double now);

  // Renders one 128-frame block into block_ (render step; audio thread, engine locked).
  void render_block();
  // Observed latency from the device layer for this callback (audio thread, engine locked).
  void observe_latency(double latency_s);
  // Writes the play head and loop records into the feedback (audio thread, engine locked).
  void publish_feedback();

  // --- accessors used by the render step and tests ---
  double now() const { return static_cast<double>(frames_rendered) / device_rate; }
  double duration() const { return table_ ? table_->duration() : 0.0; }
  double effective_latency() const;
  bool latency_evidence() const { return latency_queried.has_value() || latency_observed.has_value(); }
  double current_rate(double t) const;
  std::uint64_t mono_us_of(double t) const;
  const SegSource* table() const { return table_.get(); }
  const MonitorMatrices& matrices() const { return *mats_; }
  const std::vector<float>& block() const { return block_; }
  PendingEvents& events() { return events_; }
  std::vector<Retired>& dispose_list() { return dispose_; }
  EngineFeedback& feedback() { return *feedback_; }
  std::shared_ptr<EngineFeedback> feedback_ptr() const { return feedback_; }
  void set_feedback(std::shared_ptr<EngineFeedback> f) { feedback_ = std::move(f); }
  StretchVoice& voice() { return voice_; }
  StretchVoice& outgoing() { return outgoing_; }
  const RetiringTable& retiring() const { return retiring_; }

  // Public state, named as the rest of the engine refers to it.
  NativeParams params;
  bool held = false;
  double held_pos = 0;
  bool gap_pending = false;
  double gap_reach_at = 0, gap_pos = 0;
  bool fade_in_armed = false;
  double fade_in_at = 0;
  std::optional<StopPlan> stop_plan;
  std::uint64_t device_gen = 0;
  std::optional<LatencySlot> latency_queried, latency_observed;
  double device_rate = 48000.0;
  std::size_t device_channels = 2;
  std::uint64_t gen = 0, seq = 0;
  double rest_pos = 0, launch_pos = 0;
  double direct_pos = 0;
  GainRamp direct_gate = GainRamp::unity();
  DirectFade direct_fade;
  double outgoing_fade_end = 0;
  GainRamp outgoing_gate = GainRamp::unity();
  GainRamp voice_gate = GainRamp::unity();
  GainRamp volume_ramp = GainRamp::unity();
  double last_stop_at = -std::numeric_limits<double>::infinity();
  std::uint64_t frames_rendered = 0;
  std::uint64_t clock_base_us = 0, clock_base_frames = 0;
  double anchored_latency = 0;
  double next_drift_at = 0;
  float content_peak = 0;
  bool playing = false, stretch_active = false, outgoing_fading = false;
  // A pause, seek or stop of sounding playback was applied: the render step asks the device to
  // drop what it still holds queued, which would otherwise be heard before the change.
  bool drop_queued = false;
  // Where the last seek of sounding playback started, while nothing of it has been heard yet: a
  // hold there (its audio not read yet) queues only silence, dropped too when its sound comes.
  std::optional<double> seek_hold_at;
  std::size_t block_read = 0, block_fill = 0;

 private:
  void dispose(Retired item);
  void push_event(EngineEvent e);
  void anchor(std::uint64_t seq, double pos, double t, double rate, std::string_view reason);
  double bound(double p) const;
  void set_last_stop(StopKind kind);
  bool accept_transport(std::uint64_t gen, std::uint64_t seq, const NativeParams& params, bool update_volume);
  bool advances(std::uint64_t gen, std::uint64_t epoch) const;
  void refuse_table(std::uint64_t gen, std::uint64_t epoch);
  void install_table(std::unique_ptr<SegSource> table, SharedMatrices matrices, std::uint64_t gen);
  void launch(std::string_view reason, double pos);
  void cancel_stop_plan(double now);
  std::pair<double, double> loop_bounds(const NativeParams& p) const;
  void render_stretch(bool current, double t);
  void render_direct(const SegSource& table, const MonitorMatrices& mats, double& pos, double t, std::size_t from,
                     std::size_t to, bool main_path, bool crossfade_out);

  void on(cmd::InstallResident& m);
  void on(cmd::InstallTable& m);
  void on(cmd::InstallSegment& m);
  void on(cmd::EvictSegment& m);
  void on(cmd::Play& m);
  void on(cmd::PlayPause& m);
  void on(cmd::Seek& m);
  void on(cmd::Stop& m);
  void on(cmd::Sync& m);
  void on(cmd::SetLatency& m);

  std::unique_ptr<SegSource> table_;
  RetiringTable retiring_;
  SharedMatrices mats_;
  StretchVoice voice_, outgoing_;
  PendingEvents events_;
  std::vector<Retired> dispose_;
  std::vector<float> frame_scratch_;
  std::vector<float> block_;
  std::shared_ptr<EngineFeedback> feedback_;
};

}  // namespace native_audio
