/*
 * Renders the owner's messages and records as text: JSON objects for a fault and a stall, a plain
 * debug form for a fill worker's read health, and a word for each reopen cause. Free text goes
 * through json_quote before it enters any of them, so quotes in an error message cannot break the
 * result.
 */
#include "native_audio/output/owner_messages.h"

#include <cstdio>

#include "diagnostics/event.h"

namespace native_audio {

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  diagnostics::event::json_escape_into(out, text);
  out += '"';
  return out;
}

std::string fill_reads_debug(const FillReads& r) {
  if (std::holds_alternative<FillRecovered>(r)) return "Recovered";
  const auto& f = std::get<FillFailing>(r);
  return "Failing { error: " + json_quote(f.error) + ", segment: " + std::to_string(f.segment) +
         ", streak: " + std::to_string(f.streak) + " }";
}

std::string_view cause_text(ReopenCause c) {
  switch (c) {
    case ReopenCause::Initial: return "initial";
    case ReopenCause::DeviceChange: return "device_change";
    case ReopenCause::StreamDeath: return "stream_death";
    case ReopenCause::Forced: return "forced";
    case ReopenCause::Demand: return "demand";
    case ReopenCause::Scheduled: return "scheduled";
    case ReopenCause::Preference: return "preference";
  }
  // Reached only by a value outside the enum, since the switch covers each named cause.
  return "initial";
}

std::string fault_json(const FaultRecord& f) {
  return "{\"gen\":" + std::to_string(f.gen) + ",\"code\":" + json_quote(f.code) + ",\"detail\":" +
         json_quote(f.detail) + "}";
}

std::string stall_state_json(const StallRecord& s, Instant now) {
  // A `now` at or before `since` counts as 0, so the elapsed time is never negative; part
  // milliseconds are cut off.
  const auto elapsed = now > s.since ? std::chrono::duration_cast<std::chrono::milliseconds>(now - s.since).count() : 0;
  return "{\"gen\":" + std::to_string(s.gen) + ",\"elapsed_ms\":" + std::to_string(elapsed) +
         ",\"streak\":" + std::to_string(s.streak) + ",\"segment\":" + std::to_string(s.segment) +
         ",\"error\":" + json_quote(s.error) + "}";
}

}  // namespace native_audio
