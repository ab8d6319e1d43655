// Stream open: the two callables the owner hands the output back end on every open.
//  - make_render(rate, channels) resolves the device layout, re-derives the committed source for
//    the new rate, rebuilds and resets the engine under its lock and returns the render callback;
//  - the stream-error callback turns a running stream's error into a StreamDied message.
// Also: closing a stream without letting the back end's teardown kill the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "native_audio/engine/engine_messages.h"
#include "native_audio/engine/layout.h"
#include "native_audio/engine/render_step.h"
#include "native_audio/loading/analysis.h"
#include "native_audio/loading/stream_probe.h"
#include "native_audio/output/channel.h"
#include "native_audio/output/device_call_watchdog.h"
#include "native_audio/output/diag_emit.h"
#include "native_audio/output/output_backend.h"

namespace native_audio {

struct AppliedOutput {
  std::optional<Positions> device_layout;
  std::size_t channels = 2;
  ResolvedOutput resolution;
  std::uint32_t rate = 48000;

  MonitorMatrices matrices_for(const SourceLayout& layout, std::size_t source_channels) const;
};

// The committed source at its own rate.
struct WholeMaster {
  SharedBuffer buffer;
};
struct StreamedMaster {
  std::size_t channels = 0;
  std::uint64_t frames = 0;
  std::uint32_t rate = 0;
  SharedStreamSpec spec;  // with its reader factory, for the fill after a reopen
};
struct Master {
  std::uint64_t gen = 0;
  SourceLayout layout;
  std::variant<WholeMaster, StreamedMaster> kind;
  SharedAccumulator analysis;
  // Stops this source's analysis producers when another source replaces it.
  std::shared_ptr<std::atomic<bool>> analysis_stop;
  std::size_t channels() const;
};

// What make_render leaves for the owner.
struct OpenApplied {
  AppliedOutput output;
  std::uint64_t device_gen = 0;
  std::optional<std::uint64_t> epoch;  // the epoch of the table it re-derived
};

using LatencyProbe = std::function<std::optional<double>()>;
using LayoutProbe = std::function<OutputLayoutReads()>;

// Everything an open needs from the owner; references stay valid for the one open.
struct OpenRefs {
  owner_watchdog::BeaconOwner* beacon = nullptr;
  const Master* master = nullptr;
  std::vector<std::string>* log = nullptr;
  LatencyProbe latency_probe;
  LayoutProbe layout_probe;
  bool surround = false;
  std::function<std::uint64_t()> elapsed_us;  // the engine clock
  std::shared_ptr<EngineCell> engine;
  std::shared_ptr<std::atomic<std::uint64_t>> reconfigure_lock_us;
  std::shared_ptr<DisposeQueue> dispose;
  std::shared_ptr<EventQueue> events;
  std::optional<OpenApplied>* applied = nullptr;
  std::shared_ptr<CmdReceiver> commands;
  std::shared_ptr<std::atomic<bool>> started_flag;
  std::shared_ptr<std::atomic<bool>> playing_flag;
  std::shared_ptr<std::atomic<std::uint8_t>> transport_state;
  std::shared_ptr<DeliveryCounters> counters;
};

struct OpenCallables {
  MakeRender make_render;
  StreamErrorCallback on_error;
};

// on_died sends StreamDied to the owner (a failed send is ignored).
OpenCallables open_stream(OpenRefs refs, std::function<void()> on_died, DiagEmit diag = global_diag());

// Destroys the stream; a failure inside the back end's teardown is caught and recorded.
void close_stream(std::unique_ptr<OutputStream> stream, DiagEmit diag = global_diag());

// The front pair from the device's preferred stereo pair (1-based): used only when both are
// non-zero, within `channels` and different; otherwise (0, 1).
std::pair<std::size_t, std::size_t> front_pair_from(const OutputLayoutReads& reads, std::size_t channels);

// A latency the engine may take as queried: finite and not below zero (-0.0 included).
bool latency_acceptable(std::optional<double> latency);

}  // namespace native_audio
