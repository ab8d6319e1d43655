// One diagnostics record and its JSON line.
//
// Every log file of the diagnostics directory holds events in exactly one layout, written by our
// own writer so member order, escaping and number forms never depend on a library's choices.
// Everything here is pure: no clock reads, no locks, no failure.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace diagnostics {

// Severity scale. Producers use only these six; every other byte still gets a name when written
// (below 40 reads as INFO, above 40 as FATAL).
inline constexpr std::uint8_t LEVEL_TRACE = 10;
inline constexpr std::uint8_t LEVEL_DEBUG = 20;
inline constexpr std::uint8_t LEVEL_INFO = 30;
inline constexpr std::uint8_t LEVEL_WARN = 40;
inline constexpr std::uint8_t LEVEL_ERROR = 50;
inline constexpr std::uint8_t LEVEL_FATAL = 60;

// Which process a record is about; stored as its byte in Event::proc.
enum class ProcKind : std::uint8_t {
    Host = 0,    // the host program itself
    Python = 1,  // the search service (its standard error and the host's records about it)
    Web = 2,     // the web front end
};

// The value of one field: text, signed 64-bit integer, float, boolean or null.
class FieldValue {
public:
    struct Null {};
    using Storage = std::variant<std::string, std::int64_t, double, bool, Null>;

    FieldValue() : value_(Null{}) {}
    FieldValue(std::string text) : value_(std::move(text)) {}
    FieldValue(std::string_view text) : value_(std::string(text)) {}
    FieldValue(const char* text) : value_(std::string(text ? text : "")) {}
    FieldValue(bool b) : value_(b) {}
    template <std::integral T>
        requires(!std::same_as<std::remove_cv_t<T>, bool>)
    FieldValue(T n) : value_(static_cast<std::int64_t>(n)) {}
    template <std::floating_point T>
    FieldValue(T x) : value_(static_cast<double>(x)) {}

    static FieldValue null() { return FieldValue(); }

    const Storage& value() const { return value_; }
    bool is_null() const { return std::holds_alternative<Null>(value_); }
    bool operator==(const FieldValue& other) const;

private:
    Storage value_;
};

// Fields are kept sorted by key in plain byte order; each key occurs once.
using Fields = std::map<std::string, FieldValue>;

// One diagnostics record. `event` and `msg` must refer to text that lives as long as the process
// (string literals); anything that varies belongs in `fields`.
struct Event {
    std::string ts;           // UTC time, as made by rfc3339_utc
    std::string launch_id;    // this run's launch id
    std::string_view event;   // dotted event name, e.g. "sidecar.spawn"
    std::string_view msg;     // short constant message
    Fields fields;
    std::uint64_t mono_ms = 0;
    std::uint64_t seq = 0;
    std::uint32_t gen = 0;
    std::uint8_t proc = 0;    // a ProcKind byte
    std::uint8_t level = LEVEL_INFO;

    // The event as one JSON object on one line, without a line terminator.
    std::string to_json_line() const;
};

// Name written for a level byte ("TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL").
std::string_view level_name(std::uint8_t level);

// Tag written in "proc" for a process code; codes above 2 are never stored.
std::string_view proc_tag(std::uint8_t proc);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for unix seconds and milliseconds (0..999), proleptic Gregorian.
std::string rfc3339_utc(std::int64_t unix_seconds, std::uint32_t millis);
// The same text written into out, which holds at least RFC3339_MAX bytes; answers its length.
// Allocates nothing and is safe inside a signal handler.
inline constexpr std::size_t RFC3339_MAX = 48;
std::size_t rfc3339_utc_into(char* out, std::int64_t unix_seconds, std::uint32_t millis);

namespace event {

// Appends the JSON-escaped form of text (without quotes) to buffer.
void json_escape_into(std::string& buffer, std::string_view text);
// The same escaping handed out piece by piece; allocates nothing itself, so a signal handler may
// use it with a fixed buffer.
void json_escape_to(std::string_view text, void (*put)(void* ctx, std::string_view piece), void* ctx);

// Appends a float as the shortest digits that read back as the same double, in positional
// notation without exponent and without a trailing ".0"; non-finite values append null.
void write_f64_into(std::string& buffer, double value);

}  // namespace event
}  // namespace diagnostics
