// What drives the stream owner thread (Ctl messages), why it reopens (ReopenCause), the records it
// publishes for the front end's queries, and the commit payloads and replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native_audio/engine/layout.h"
#include "native_audio/engine/segment_table.h"
#include "native_audio/loading/stream_probe.h"
#include "native_audio/output/channel.h"

namespace native_audio {

using Instant = std::chrono::steady_clock::time_point;

// A fill worker's read health.
struct FillFailing {
  std::string error;
  Instant since;
  std::uint64_t segment = 0;
  std::uint32_t streak = 0;
};
struct FillRecovered {};
using FillReads = std::variant<FillFailing, FillRecovered>;
std::string fill_reads_debug(const FillReads& r);

// A decoded whole file, with an optional copy already converted to the device rate of the time.
struct WholePayload {
  SourceLayout layout;
  SharedBuffer buffer;
  SharedBuffer resampled;
};
// A source played from byte ranges; the description is shared with its readers.
struct StreamedPayload {
  SharedStreamSpec spec;
};
using CommitPayload = std::variant<WholePayload, StreamedPayload>;

struct CommitOk {
  std::uint64_t gen = 0;
  std::uint32_t rate = 0;
  bool operator==(const CommitOk&) const = default;
};
namespace refusal {
struct NoLiveStream {
  bool operator==(const NoLiveStream&) const = default;
};
struct Superseded {
  std::uint64_t newest = 0;
  bool cancelled = false;
  bool operator==(const Superseded&) const = default;
};
struct ResampleFailed {
  std::string text;
  bool operator==(const ResampleFailed&) const = default;
};
struct EngineGone {
  bool operator==(const EngineGone&) const = default;
};
}  // namespace refusal
using CommitRefusal = std::variant<refusal::NoLiveStream, refusal::Superseded, refusal::ResampleFailed, refusal::EngineGone>;
using CommitResult = std::expected<CommitOk, CommitRefusal>;
using CommitReply = ChannelPtr<CommitResult>;

namespace ctl {
struct DeviceChanged {};
struct ForceReopen {
  std::uint64_t device_gen = 0, source_gen = 0;
};
struct StreamDied {};
struct Commit {
  CommitPayload payload;
  std::uint64_t request_id = 0;
  CommitReply reply;
};
struct CancelLoad {
  std::uint64_t request_id = 0;
};
struct Liveness {
  ChannelPtr<bool> reply;
};
struct FillFault {
  std::string error;
  std::uint64_t gen = 0, epoch = 0;
};
struct FillReadsReport {
  FillReads report;
  std::uint64_t gen = 0, epoch = 0;
};
struct Poke {};
struct SurroundPref {
  bool enabled = false;
};
}  // namespace ctl

using Ctl = std::variant<ctl::DeviceChanged, ctl::ForceReopen, ctl::StreamDied, ctl::Commit, ctl::CancelLoad,
                         ctl::Liveness, ctl::FillFault, ctl::FillReadsReport, ctl::Poke, ctl::SurroundPref>;

enum class ReopenCause : std::uint8_t { Initial, DeviceChange, StreamDeath, Forced, Demand, Scheduled, Preference };
std::string_view cause_text(ReopenCause c);

struct FaultRecord {
  std::uint64_t gen = 0;
  std::string code, detail;
  bool operator==(const FaultRecord&) const = default;
};
std::string fault_json(const FaultRecord& f);

struct StallRecord {
  std::string error;
  Instant since;
  std::uint64_t gen = 0, segment = 0;
  std::uint32_t streak = 0;
};
// {"gen","elapsed_ms","streak","segment","error"} with the time since "since" measured at `now`.
std::string stall_state_json(const StallRecord& s, Instant now);

// JSON string literal of a text.
std::string json_quote(std::string_view text);

}  // namespace native_audio
