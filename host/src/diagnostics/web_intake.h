// Intake of the front end's own diagnostics records (the `diag_ingest` command).
//
// The page may only contribute a narrow set of facts: an event name from a fixed list, a level
// name, and fields from a fixed allowlist whose values pass that field's check. The message, the
// launch id and the process tag are always the host's. Everything else is dropped without a word.
//
// Decoding is all-or-nothing: one malformed record refuses the whole batch before anything is
// written. Filtering is per record and per field and never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/event.h"
#include "diagnostics/sink.h"

namespace diagnostics::web_intake {

// Records looked at per call; the rest of a batch is dropped.
inline constexpr std::size_t MAX_RECORDS = 500;

// One record as the page sends it, after decoding.
struct WebRecord {
    std::string ts;
    std::uint64_t mono_ms = 0;
    std::uint64_t seq = 0;
    std::string level;
    std::string event;
    nlohmann::json fields = nlohmann::json::object();  // always an object
};

// Decodes the `records` argument as a whole. The error is the reason the batch was refused,
// naming the record and key ("record 3: missing field `seq`").
std::expected<std::vector<WebRecord>, std::string> decode_batch(const nlohmann::json& records);

// The host's fixed event name and message for an accepted page event; none when not listed.
struct AcceptedEvent {
    std::string_view event;
    std::string_view msg;
};
std::optional<AcceptedEvent> accepted_event(std::string_view name);

// The level value of an exactly spelled, upper-case level name; none otherwise.
std::optional<std::uint8_t> level_value(std::string_view name);

// The fields that are allowlisted and whose values pass their checks, stored as FieldValues.
Fields accept_fields(const nlohmann::json& fields);

// True for exactly "YYYY-MM-DDTHH:MM:SS.mmmZ" with digits in range; anything else (other
// lengths, offsets, letters, out-of-range months …) is replaced by the host's time, so the
// timestamp can never carry text of the page's choosing into the log.
bool is_exact_utc_millis(std::string_view ts);

// Wall clock as (unix seconds, milliseconds); injected so tests are deterministic.
using WallClock = std::function<std::pair<std::int64_t, std::uint32_t>()>;

// The event to write for one record, or none when its event or level is not listed.
std::optional<Event> build_event(const WebRecord& record, const std::string& launch_id, const WallClock& now);

struct IngestTarget {
    sink::Sink& sink;
    std::string launch_id;
    std::uint8_t min_level = LEVEL_INFO;
    WallClock now;
};

// Writes the acceptable records among the first MAX_RECORDS, in order, on the calling thread.
// Answers how many were written.
std::size_t ingest(const std::vector<WebRecord>& records, const IngestTarget& target);

// Writes through the process-wide recorder's web sink; drops everything before it is initialised.
std::size_t ingest_global(const std::vector<WebRecord>& records);

}  // namespace diagnostics::web_intake
