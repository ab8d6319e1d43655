/*
 * Serialises engine events to compact JSON text and names their kind. The event is a variant:
 * std::visit picks the Writer overload for the alternative it holds, and that overload fills an
 * ordered object, so keys appear in the order they are assigned.
 */
#include "native_audio/engine/engine_events.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace native_audio {
namespace {

using ojson = nlohmann::ordered_json;

// JSON has no NaN or infinity, so a non-finite number is written as an explicit null.
ojson num(double v) { return std::isfinite(v) ? ojson(v) : ojson(nullptr); }
std::string str(std::string_view v) { return std::string(v); }

struct Writer {
  // The empty event becomes {} with no kind key, matching the empty name in event_kind.
  ojson operator()(const std::monostate&) const { return ojson::object(); }
  ojson operator()(const AnchorEvent& e) const {
    ojson j;
    j["kind"] = "anchor";
    j["gen"] = e.gen;
    j["seq"] = e.seq;
    j["pos_s"] = num(e.pos_s);
    j["mono_us"] = e.mono_us;
    j["rate"] = num(e.rate);
    j["latency_s"] = num(e.latency_s);
    j["latency_evidence"] = e.latency_evidence;
    j["reason"] = str(e.reason);
    return j;
  }
  ojson operator()(const PlayStateEvent& e) const {
    ojson j;
    j["kind"] = "play_state";
    j["gen"] = e.gen;
    j["seq"] = e.seq;
    j["playing"] = e.playing;
    j["pos_s"] = num(e.pos_s);
    j["mono_us"] = e.mono_us;
    j["latency_s"] = num(e.latency_s);
    j["finish"] = e.finish;
    j["reason"] = str(e.reason);
    return j;
  }
  ojson operator()(const FaultEvent& e) const {
    ojson j;
    j["kind"] = "fault";
    j["gen"] = e.gen;
    j["code"] = e.code;
    j["detail"] = e.detail;
    return j;
  }
  ojson operator()(const StallEvent& e) const {
    ojson j;
    j["kind"] = "stall";
    j["gen"] = e.gen;
    j["stalled"] = e.stalled;
    j["elapsed_ms"] = e.elapsed_ms;
    j["streak"] = e.streak;
    j["error"] = e.error;
    return j;
  }
  ojson operator()(const DeliveryEvent& e) const {
    ojson j;
    j["kind"] = "delivery";
    j["divergence"] = e.divergence;
    j["diverged"] = e.diverged;
    j["device_gen"] = e.device_gen;
    j["source_gen"] = e.source_gen;
    j["elapsed_ms"] = e.elapsed_ms;
    return j;
  }
  ojson operator()(const TableRefusedEvent& e) const {
    ojson j;
    j["kind"] = "table_refused";
    j["refused"] = e.refused;
    j["gen"] = e.gen;
    j["epoch"] = e.epoch;
    j["reason"] = e.reason;
    return j;
  }
  ojson operator()(const EngineUnresponsiveEvent& e) const {
    ojson j;
    j["kind"] = "engine_unresponsive";
    j["unresponsive"] = e.unresponsive;
    j["call"] = e.call;
    j["stage"] = e.stage;
    j["elapsed_ms"] = e.elapsed_ms;
    return j;
  }
};

}  // namespace

std::string event_to_json(const EngineEvent& event) {
  // With the replace handler, invalid UTF-8 in a text field becomes the replacement character; the
  // default handler would throw. Valid non-ASCII text is left unescaped.
  return std::visit(Writer{}, event).dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::string_view event_kind(const EngineEvent& event) {
  // Looked up by variant index, so the entries must follow the order of the alternatives and
  // repeat the kind strings that Writer emits. A new event type needs an entry here as well as an
  // overload there.
  static constexpr std::string_view names[] = {"",      "anchor",   "play_state",    "fault",
                                               "stall", "delivery", "table_refused", "engine_unresponsive"};
  return names[event.index()];
}

}  // namespace native_audio
