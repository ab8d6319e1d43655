// What the engine and its watchdogs tell the front end. Engine-made events carry only static
// reason words, so building and moving them on the audio thread never allocates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace native_audio {

struct AnchorEvent {
  std::uint64_t gen = 0, seq = 0;
  double pos_s = 0;
  std::uint64_t mono_us = 0;
  double rate = 0, latency_s = 0;
  bool latency_evidence = false;
  std::string_view reason;  // static text
};
struct PlayStateEvent {
  std::uint64_t gen = 0, seq = 0;
  bool playing = false;
  double pos_s = 0;
  std::uint64_t mono_us = 0;
  double latency_s = 0;
  bool finish = false;
  std::string_view reason;  // static text
};
struct FaultEvent {
  std::uint64_t gen = 0;
  std::string code, detail;
};
struct StallEvent {
  std::uint64_t gen = 0;
  bool stalled = false;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t streak = 0;
  std::string error;
};
struct DeliveryEvent {
  std::string divergence;
  bool diverged = false;
  std::uint64_t device_gen = 0, source_gen = 0, elapsed_ms = 0;
};
struct TableRefusedEvent {
  bool refused = false;
  std::uint64_t gen = 0, epoch = 0;
  std::string reason;
};
struct EngineUnresponsiveEvent {
  bool unresponsive = false;
  std::uint64_t call = 0;
  std::string stage;
  std::uint64_t elapsed_ms = 0;
};

using EngineEvent = std::variant<std::monostate, AnchorEvent, PlayStateEvent, FaultEvent, StallEvent, DeliveryEvent,
                                 TableRefusedEvent, EngineUnresponsiveEvent>;

// The event's JSON object, "kind" first and the fields in their fixed order; non-finite numbers are null.
std::string event_to_json(const EngineEvent& event);
std::string_view event_kind(const EngineEvent& event);

}  // namespace native_audio
