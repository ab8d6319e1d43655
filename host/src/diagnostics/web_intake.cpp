/*
 * Turns JSON log records into events and writes them to a sink, admitting event names, levels and
 * fields by the fixed tables below. decode_batch checks the shape of the records and refuses the
 * whole batch on the first error. ingest then passes each record through build_event, where an
 * unknown event or level drops the record, while an unlisted or unsuitable field drops just that
 * field. ingest_global does the same with the sink, launch id and minimum level of the
 * process-wide diagnostics state.
 */
#include "diagnostics/web_intake.h"

#include <algorithm>
#include <array>
#include <limits>

#include "diagnostics/global.h"

namespace diagnostics::web_intake {

namespace {

using Json = nlohmann::json;

// Event names that may be written, each with its message. The message in the log comes from this
// table, so a record has no way to supply its own. The array size must be raised along with each
// added row, or the build fails.
constexpr std::array<AcceptedEvent, 20> kEvents = {{
    {"app.mount", "app mounted"},
    {"sidecar.port_resolved", "sidecar port resolved"},
    {"sidecar.retry", "request retried"},
    {"request.failed", "request failed"},
    {"file_unavailable", "file unavailable"},
    {"audio.ctx", "audio context event"},
    {"audio.wedge", "audio context wedged"},
    {"export.failed", "export render failed"},
    {"export.native_failed", "native export render failed"},
    {"export.source_rate_unknown", "export source rate unknown"},
    {"export.source_rate_mismatch", "export source rate mismatch"},
    {"updater.phase", "updater phase"},
    {"updater.error", "updater error"},
    {"error.uncaught", "uncaught error"},
    {"app.recovery_restore", "session restore applied"},
    {"app.recovery_capture", "session snapshot captured"},
    {"app.recovery_reap", "unusable session snapshot reaped"},
    {"audio.native_host_absent", "no native audio host answered"},
    {"audio.native_host_refused", "native audio host declined"},
    {"startup_fault.rendered", "startup fault screen rendered"},
}};

struct LevelName {
    std::string_view name;
    std::uint8_t value;
};

// Names are matched exactly, including case: "WARN" is found, while "warn" is not and causes
// build_event to drop the record.
constexpr std::array<LevelName, 6> kLevels = {{
    {"TRACE", LEVEL_TRACE},
    {"DEBUG", LEVEL_DEBUG},
    {"INFO", LEVEL_INFO},
    {"WARN", LEVEL_WARN},
    {"ERROR", LEVEL_ERROR},
    {"FATAL", LEVEL_FATAL},
}};

// The rule a field's value must meet. Number and Boolean are decided by JSON type in
// passing_value; the others require a string and are decided in string_passes. A new string rule
// needs its own case there, because the fallthrough answer is false and would drop every string
// given for it.
enum class Check {
    Number,
    Boolean,
    Token,
    Kind,
    Action,
    HostFault,
    ExportCode,
    Source,
    Endpoint,
    Version,
    SectionList,
};

struct AllowedField {
    std::string_view name;
    Check check;
};

// Field names that may be stored, each with the rule for its value. Keep the size equal to the
// number of rows: too small fails to compile, while too large leaves blank rows at the end whose
// empty name would match an empty key.
constexpr std::array<AllowedField, 57> kFields = {{
    {"port", Check::Number},
    {"status", Check::Number},
    {"parsed", Check::Number},
    {"attempt", Check::Number},
    {"file_id", Check::Number},
    {"hw_rate", Check::Number},
    {"accum_s", Check::Number},
    {"reported", Check::Number},
    {"ctx_rate", Check::Number},
    {"uptime_ms", Check::Number},
    {"stalled_s", Check::Number},
    {"ctx_age_ms", Check::Number},
    {"app_file_id", Check::Number},
    {"snapshot_ts", Check::Number},
    {"retry_in_ms", Check::Number},
    {"current_time", Check::Number},
    {"divergence_s", Check::Number},
    {"preview_seek", Check::Number},
    {"preview_volume", Check::Number},
    {"preview_file_id", Check::Number},
    {"search_query_len", Check::Number},
    {"app_auditioned_n", Check::Number},
    {"search_lock_layers", Check::Number},
    {"auditioned_applied_n", Check::Number},
    {"has_app", Check::Boolean},
    {"file_ok", Check::Boolean},
    {"has_search", Check::Boolean},
    {"preview_ok", Check::Boolean},
    {"has_preview", Check::Boolean},
    {"after_prepare", Check::Boolean},
    {"state_snapshot", Check::Boolean},
    {"search_filters", Check::Boolean},
    {"preview_region", Check::Boolean},
    {"search_applied", Check::Boolean},
    {"app_section_ok", Check::Boolean},
    {"preview_loop_file", Check::Boolean},
    {"preview_file_match", Check::Boolean},
    {"preview_loop_region", Check::Boolean},
    {"sub", Check::Token},
    {"why", Check::Token},
    {"state", Check::Token},
    {"phase", Check::Token},
    {"where", Check::Token},
    {"level", Check::Token},
    {"reason", Check::Token},
    {"variant", Check::Token},
    {"error_class", Check::Token},
    {"search_view", Check::Token},
    {"snapshot_via", Check::Token},
    {"kind", Check::Kind},
    {"action", Check::Action},
    {"host_fault", Check::HostFault},
    {"error_code", Check::ExportCode},
    {"source", Check::Source},
    {"endpoint", Check::Endpoint},
    {"app_version", Check::Version},
    {"failed_sections", Check::SectionList},
}};

// Closed value sets for the string rules. A string outside its set loses the field but not the
// record, so a new value has to be added here before it shows up in the log.
constexpr std::array<std::string_view, 3> kKinds = {"sidecar_start_failed", "resources_missing", "unknown"};
constexpr std::array<std::string_view, 1> kActions = {"restart_sonvex"};
constexpr std::array<std::string_view, 4> kHostFaults = {"timeout", "no_bridge", "invoke_rejected",
                                                         "answered_not_true"};
constexpr std::array<std::string_view, 4> kSources = {"dev", "coreaudio", "visibility", "devicechange"};
// The region export's error codes, plus "untyped" for failures that carried none.
constexpr std::array<std::string_view, 33> kExportCodes = {
    "untyped",
    "unsupported", "sidecar_port_unknown", "http_client_failed", "stream_fetch_failed", "file_unavailable",
    "stream_status_error", "stream_body_failed", "stream_fetch_timeout", "declared_rate_unavailable",
    "render_task_failed", "write_invalid_name", "write_missing_key", "write_dir_create_failed",
    "write_claim_create_failed", "write_names_exhausted", "write_fresh_write_failed", "write_rewrite_failed",
    "probe_unreadable", "no_audio_track", "timeline_unproven", "monitoring_unadmitted", "rate_unreadable",
    "rate_disputed", "no_decoder", "packet_read_failed", "decode_failed", "rate_changed_midstream",
    "channels_changed_midstream", "empty_decode", "rendered_rate_mismatch", "riff_oversize", "header_overflow"};

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A string of min..max bytes, each allowed by `ok`. Any byte above 0x7F fails `ok`, so the byte
// limits are character limits as well.
template <class Pred>
bool chars_within(std::string_view s, std::size_t min, std::size_t max, Pred ok) {
    // Length is tested first, so an oversized string is refused without scanning it.
    if (s.size() < min || s.size() > max) return false;
    return std::all_of(s.begin(), s.end(), ok);
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

bool string_passes(Check check, std::string_view s) {
    switch (check) {
        case Check::Token:
            // Spaces, slashes and colons are not allowed, which keeps free text out:
            // "decode_error" passes, "could not decode" does not.
            return chars_within(s, 1, 64, [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
        case Check::Kind: return one_of(s, kKinds);
        case Check::Action: return one_of(s, kActions);
        case Check::HostFault: return one_of(s, kHostFaults);
        case Check::ExportCode: return one_of(s, kExportCodes);
        case Check::Source: return one_of(s, kSources);
        case Check::Endpoint:
            // The empty test must come before front(), which is undefined on an empty view. Upper
            // case, dots, "?" and "%" are refused, so a route template such as "/files/{id}"
            // passes but "/files?id=3" does not.
            return !s.empty() && s.front() == '/' && chars_within(s, 1, 64, [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '-' ||
                       c == '{' || c == '}';
            });
        case Check::Version:
            return chars_within(s, 1, 32, [](char c) { return ascii_alnum(c) || c == '+' || c == '.' || c == '_' || c == '-'; });
        case Check::SectionList:
            return chars_within(s, 1, 128, [](char c) { return ascii_alnum(c) || c == ',' || c == '.' || c == '_' || c == '-'; });
        // passing_value handles these two before it would call this function; they are listed so
        // that the switch names every rule.
        case Check::Number:
        case Check::Boolean: return false;
    }
    return false;
}

// The stored value when `value` passes `check`.
std::optional<FieldValue> passing_value(Check check, const Json& value) {
    // Null is handled ahead of the type checks, so a null number, flag or string is kept as an
    // explicit null. A null source is the exception: that field is left out.
    if (value.is_null()) {
        if (check == Check::Source) return std::nullopt;
        return FieldValue::null();
    }
    switch (check) {
        case Check::Number:
            // The JSON library's is_number_integer() is true for unsigned values as well, so the
            // second test singles out those held in signed form.
            if (value.is_number_integer() && !value.is_number_unsigned()) return FieldValue(value.get<std::int64_t>());
            if (value.is_number_unsigned()) {
                auto u = value.get<std::uint64_t>();
                // Integers are stored as int64 where they fit. 9223372036854775807 still fits;
                // 9223372036854775808 would turn negative, so it is stored as a double, which
                // keeps the magnitude but can lose low digits.
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return FieldValue(static_cast<std::int64_t>(u));
                }
                return FieldValue(static_cast<double>(u));
            }
            if (value.is_number_float()) return FieldValue(value.get<double>());
            return std::nullopt;
        case Check::Boolean:
            if (value.is_boolean()) return FieldValue(value.get<bool>());
            return std::nullopt;
        // Every remaining rule is a string rule. Values are not converted between types, so a port
        // sent as "8080" is dropped rather than parsed.
        default:
            if (!value.is_string()) return std::nullopt;
            const auto& s = value.get_ref<const std::string&>();
            if (!string_passes(check, s)) return std::nullopt;
            return FieldValue(s);
    }
}

const AllowedField* find_field(std::string_view name) {
    for (const auto& f : kFields) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// Describes a value for an error message. Numbers and booleans are quoted, as in "integer `-3`",
// but strings, arrays and objects are named by type alone, so their content stays out of the error
// text.
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean `" + v.dump() + "`";
        case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "a sequence";
        case Json::value_t::object: return "a map";
        default: return "an unexpected value";
    }
}

// Decodes one record, stopping at the first problem, so the order of the checks decides which
// error is reported when several fields are bad. Keys other than the six read here are ignored.
std::expected<WebRecord, std::string> decode_record(const Json& r) {
    if (!r.is_object()) return std::unexpected("invalid type: " + describe(r) + ", expected a record object");
    WebRecord out;
    auto text = [&](const char* key, std::string& into) -> std::expected<void, std::string> {
        auto it = r.find(key);
        if (it == r.end()) return std::unexpected(std::string("missing field `") + key + "`");
        if (!it->is_string()) {
            return std::unexpected(std::string("field `") + key + "`: invalid type: " + describe(*it) +
                                   ", expected a string");
        }
        into = it->get<std::string>();
        return {};
    };
    // Accepts non-negative integers in either stored form. -1 is refused, and so is 1.0, because
    // the library holds it as a floating point value.
    auto u64 = [&](const char* key, std::uint64_t& into) -> std::expected<void, std::string> {
        auto it = r.find(key);
        if (it == r.end()) return std::unexpected(std::string("missing field `") + key + "`");
        // A value built in memory may hold a non-negative integer in signed form.
        if (it->is_number_unsigned() || (it->is_number_integer() && it->template get<std::int64_t>() >= 0)) {
            into = it->template get<std::uint64_t>();
            return {};
        }
        return std::unexpected(std::string("field `") + key + "`: invalid value: " + describe(*it) +
                               ", expected u64");
    };
    if (auto e = text("ts", out.ts); !e) return std::unexpected(e.error());
    if (auto e = u64("mono_ms", out.mono_ms); !e) return std::unexpected(e.error());
    if (auto e = u64("seq", out.seq); !e) return std::unexpected(e.error());
    if (auto e = text("level", out.level); !e) return std::unexpected(e.error());
    if (auto e = text("event", out.event); !e) return std::unexpected(e.error());
    // fields may be absent, and the record then keeps its default value. If the key is present it
    // must be an object; an explicit null is an error. The names and values inside are not judged
    // here but later, in accept_fields.
    if (auto it = r.find("fields"); it != r.end()) {
        if (!it->is_object()) {
            return std::unexpected("field `fields`: invalid type: " + describe(*it) + ", expected a map");
        }
        out.fields = *it;
    }
    return out;
}

// Reads exactly n decimal digits into value. The caller must ensure that from + n lies within s,
// as nothing is bounds-checked here. Signs and spaces count as failures, and value then holds just
// the digits read so far.
bool digits(std::string_view s, std::size_t from, std::size_t n, int& value) {
    value = 0;
    for (std::size_t i = from; i < from + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

// All or nothing: one malformed record discards those already decoded. The error carries the
// zero-based position, for example "record 2: missing field `seq`". Unknown events and levels are
// not errors at this stage; build_event sorts them out.
std::expected<std::vector<WebRecord>, std::string> decode_batch(const Json& records) {
    if (!records.is_array()) return std::unexpected("invalid type: " + describe(records) + ", expected a sequence");
    std::vector<WebRecord> out;
    out.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto rec = decode_record(records[i]);
        if (!rec) return std::unexpected("record " + std::to_string(i) + ": " + rec.error());
        out.push_back(std::move(*rec));
    }
    return out;
}

std::optional<AcceptedEvent> accepted_event(std::string_view name) {
    for (const auto& e : kEvents) {
        if (e.event == name) return e;
    }
    return std::nullopt;
}

std::optional<std::uint8_t> level_value(std::string_view name) {
    for (const auto& l : kLevels) {
        if (l.name == name) return l.value;
    }
    return std::nullopt;
}

// Filters field by field and reports nothing about what it leaves out. With {"port": 8080,
// "color": "red", "file_ok": 1}, just port is kept: color is not in the table and file_ok is not a
// boolean. Anything other than an object gives no fields.
Fields accept_fields(const Json& fields) {
    Fields out;
    if (!fields.is_object()) return out;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const AllowedField* allowed = find_field(it.key());
        if (!allowed) continue;
        if (auto v = passing_value(allowed->check, it.value())) out.insert_or_assign(std::string(allowed->name), *v);
    }
    return out;
}

bool is_exact_utc_millis(std::string_view ts) {
    // 0123456789012345678901234
    // YYYY-MM-DDTHH:MM:SS.mmmZ
    if (ts.size() != 24) return false;
    // The length check above makes every index used here and in the digits calls valid, so it has
    // to stay first.
    if (ts[4] != '-' || ts[7] != '-' || ts[10] != 'T' || ts[13] != ':' || ts[16] != ':' || ts[19] != '.' ||
        ts[23] != 'Z') {
        return false;
    }
    int year, month, day, hour, minute, second, millis;
    if (!digits(ts, 0, 4, year) || !digits(ts, 5, 2, month) || !digits(ts, 8, 2, day) || !digits(ts, 11, 2, hour) ||
        !digits(ts, 14, 2, minute) || !digits(ts, 17, 2, second) || !digits(ts, 20, 3, millis)) {
        return false;
    }
    // Hour 24 and second 60 are refused, so a leap second makes build_event use the clock instead
    // of the record's time.
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 59;
}

// Builds the event to write, or nothing when the event name or level is not in its table. The
// minimum level is not applied here; ingest does that.
std::optional<Event> build_event(const WebRecord& record, const std::string& launch_id, const WallClock& now) {
    auto accepted = accepted_event(record.event);
    if (!accepted) return std::nullopt;
    auto level = level_value(record.level);
    if (!level) return std::nullopt;
    Event e;
    // The record's own time is kept if it has the exact fixed form. Any other spelling, such as
    // one without milliseconds or with a "+00:00" offset, is replaced by the current time, and the
    // record itself still goes through.
    if (is_exact_utc_millis(record.ts)) {
        e.ts = record.ts;
    } else {
        // An empty now selects the real clock; passing a function lets the caller fix the time.
        auto [secs, millis] = now ? now() : wall_clock_now();
        e.ts = rfc3339_utc(secs, millis);
    }
    e.launch_id = launch_id;
    e.event = accepted->event;
    e.msg = accepted->msg;
    e.fields = accept_fields(record.fields);
    e.mono_ms = record.mono_ms;
    // Sequence number and monotonic time are the sender's own values, not taken from the
    // Recorder's counter, so order and gaps in them describe the sender's stream.
    e.seq = record.seq;
    e.gen = 0;
    e.proc = static_cast<std::uint8_t>(ProcKind::Web);
    e.level = *level;
    return e;
}

// Answers how many events were handed to the sink. Of three records, one with an unknown event and
// one below the minimum level, the result is 1. A line the sink then loses is still counted, since
// write() reports no failure; such losses show in the sink's dropped().
std::size_t ingest(const std::vector<WebRecord>& records, const IngestTarget& target) {
    std::size_t written = 0;
    // The limit applies to records examined, not written: refused ones use it up too, and records
    // beyond it are ignored without an error.
    const std::size_t looked_at = std::min(records.size(), MAX_RECORDS);
    for (std::size_t i = 0; i < looked_at; ++i) {
        auto event = build_event(records[i], target.launch_id, target.now);
        // An event exactly at the minimum level is written. The null test must come first, because
        // event is dereferenced right after it.
        if (!event || event->level < target.min_level) continue;
        target.sink.write(*event);
        ++written;
    }
    return written;
}

std::size_t ingest_global(const std::vector<WebRecord>& records) {
    const global::DiagState* state = global::DIAG();
    // With no diagnostics state or no web sink the batch is discarded, and 0 looks the same to the
    // caller as a batch in which nothing was accepted.
    if (!state || !state->web_sink) return 0;
    // The launch id is the recorder's, which ties these events to the host's own for the same
    // launch. The empty last member leaves the clock unset, so build_event falls back to
    // wall_clock_now().
    IngestTarget target{*state->web_sink, state->recorder.launch_id(), state->min_level, {}};
    return ingest(records, target);
}

}  // namespace diagnostics::web_intake
