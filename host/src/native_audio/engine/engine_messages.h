// Engine messages: the only way other threads change the engine's source or transport. Anything a
// message needs allocated (tables, matrices) is built by the sender, so applying it on the audio
// thread only moves pointers; whatever the engine refuses or replaces leaves as a Retired item.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "native_audio/engine/downmix.h"
#include "native_audio/engine/layout.h"
#include "native_audio/engine/segment_table.h"

namespace native_audio {

// Playback parameters as the engine keeps them (already cleaned by the command layer).
struct NativeParams {
  std::optional<std::pair<double, double>> region;  // start < end, seconds
  double rate = 1.0;
  double pitch_semitones = 0.0;
  double volume = 1.0;
  bool preserve_pitch = true;
  bool loop_region = false;
  bool loop_file = false;
  bool operator==(const NativeParams&) const = default;
};

struct MonitorMatrices {
  Downmix monitor;    // source -> device (direct path)
  Downmix voice_in;   // source -> voice
  Downmix voice_out;  // voice -> device
  std::vector<std::uint8_t> audible;  // per source channel

  // A source of n channels without a declared layout on a plain stereo output.
  static MonitorMatrices fold(std::size_t source_channels);
  // A source on a resolved device layout.
  static MonitorMatrices build(const SourceLayout& layout, std::size_t source_channels,
                               const std::optional<Positions>& device, std::size_t device_channels,
                               const ResolvedOutput& resolved);
};
using SharedMatrices = std::shared_ptr<const MonitorMatrices>;

// What leaves the engine for the dispose side; dropping it there frees the memory.
using Retired = std::variant<std::monostate, SharedBuffer, std::unique_ptr<SegSource>, SharedMatrices>;

namespace cmd {
struct InstallResident {
  std::uint64_t gen = 0, epoch = 0;
  SharedBuffer source;
  SharedMatrices matrices;
  std::unique_ptr<SegSource> table;  // built by the sender from the source
};
struct InstallTable {
  std::uint64_t gen = 0;
  std::size_t channels = 0;
  std::uint64_t total_frames = 0, segment_frames = 0, epoch = 0;
  std::uint32_t rate = 0;
  SharedMatrices matrices;
  std::unique_ptr<SegSource> table;  // built by the sender: empty slots
};
struct InstallSegment {
  SharedBuffer block;
  std::uint64_t gen = 0, epoch = 0, index = 0;
};
struct EvictSegment {
  std::uint64_t gen = 0, epoch = 0, index = 0;
};
struct Play {
  NativeParams params;
  std::uint64_t seq = 0, gen = 0;
  double pos_s = 0;
};
struct PlayPause {
  NativeParams params;
  std::uint64_t seq = 0, gen = 0;
};
struct Seek {
  NativeParams params;
  std::uint64_t seq = 0, gen = 0;
  double pos_s = 0;
};
struct Stop {
  NativeParams params;
  std::uint64_t seq = 0, gen = 0;
};
struct Sync {
  NativeParams params;
  std::uint64_t seq = 0, gen = 0;
};
struct SetLatency {
  double latency_s = 0;
  std::uint64_t device_gen = 0, mono_us = 0;
  std::uint8_t flag = 0;  // 0 queried, 1 observed
};
}  // namespace cmd

using Cmd = std::variant<std::monostate, cmd::InstallResident, cmd::InstallTable, cmd::InstallSegment,
                         cmd::EvictSegment, cmd::Play, cmd::PlayPause, cmd::Seek, cmd::Stop, cmd::Sync,
                         cmd::SetLatency>;

// Sender-side builders: they do the allocation the audio thread must not.
Cmd make_install_resident(std::uint64_t gen, std::uint64_t epoch, SharedBuffer source, SharedMatrices matrices);
Cmd make_install_table(std::uint64_t gen, std::size_t channels, std::uint64_t total_frames,
                       std::uint64_t segment_frames, std::uint64_t epoch, std::uint32_t rate,
                       SharedMatrices matrices);

}  // namespace native_audio
