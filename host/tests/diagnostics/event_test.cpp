/*
 * Checks how one diagnostics record is turned into one line of JSON, and the parts that line is
 * made of: escaped text, printed numbers, level and process names, and the timestamp. The
 * whole-line tests start from sample_event, change a few members and compare the result of
 * to_json_line. The table tests call the lower-level writers directly, so a failure there points
 * at one part instead of a whole line. Exact spelling counts as well as meaning, so most
 * expectations compare text, and parsing back is used where the value itself matters.
 */
#include "diagnostics/event.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace diagnostics {
namespace {

// The fields are left empty so that each test adds just what it needs. The process is held as its
// byte code, hence the cast, and becomes the tag "python" only when the line is written.
Event sample_event() {
    Event ev;
    ev.ts = "2025-03-07T09:04:05.042Z";
    ev.launch_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    ev.event = "sidecar.spawn";
    ev.msg = "sidecar spawned";
    ev.mono_ms = 1234;
    ev.seq = 7;
    ev.gen = 2;
    ev.proc = static_cast<std::uint8_t>(ProcKind::Python);
    ev.level = LEVEL_WARN;
    return ev;
}

TEST(JsonLine, WritesEveryMemberInFixedOrderWithoutSpaces) {
    Event ev = sample_event();
    ev.fields.emplace("port", 8123);
    ev.fields.emplace("ok", true);
    EXPECT_EQ(ev.to_json_line(),
              R"({"ts":"2025-03-07T09:04:05.042Z","mono_ms":1234,"launch_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
              R"("proc":"python","gen":2,"seq":7,"level":"WARN","event":"sidecar.spawn","msg":"sidecar spawned",)"
              R"("fields":{"ok":true,"port":8123}})");
}

TEST(JsonLine, EmptyFieldsCloseTheRecordDirectly) {
    std::string line = sample_event().to_json_line();
    EXPECT_TRUE(line.ends_with(R"("fields":{}})")) << line;
    // The line carries no line feed of its own, so ending it is left to whoever writes it. One
    // inside the text would split the record in two for any reader that goes line by line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Byte order puts capitals before the underscore and the underscore before small letters: Z is
// 0x5A, _ is 0x5F, l is 0x6C and v is 0x76. A locale-aware or case-blind sort would give another
// order.
TEST(JsonLine, FieldsAreWrittenInByteOrderWhateverTheInsertionOrder) {
    Event ev = sample_event();
    ev.fields.emplace("via", "stderr");
    ev.fields.emplace("line", "x");
    ev.fields.emplace("Zeta", FieldValue::null());
    ev.fields.emplace("_u", -1);
    EXPECT_TRUE(ev.to_json_line().ends_with(R"("fields":{"Zeta":null,"_u":-1,"line":"x","via":"stderr"}})"))
        << ev.to_json_line();
}

// The largest mono_ms would come out as -1 if it passed through a signed type, and the smallest
// int64 has no positive counterpart, so a printer that negates first would overflow. A seq of 0 is
// still written, not left out.
TEST(JsonLine, MaxUnsignedCountersAndExtremeIntegers) {
    Event ev = sample_event();
    ev.mono_ms = std::numeric_limits<std::uint64_t>::max();
    ev.seq = 0;
    ev.gen = std::numeric_limits<std::uint32_t>::max();
    ev.fields.emplace("min", std::numeric_limits<std::int64_t>::min());
    ev.fields.emplace("max", std::numeric_limits<std::int64_t>::max());
    std::string line = ev.to_json_line();
    EXPECT_NE(line.find(R"("mono_ms":18446744073709551615,)"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("gen":4294967295,"seq":0,)"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("max":9223372036854775807,"min":-9223372036854775808})"), std::string::npos) << line;
}

TEST(JsonLine, EscapesTextEverywhereAndReadsBackAsJson) {
    Event ev = sample_event();
    ev.launch_id = "id\"\\";
    ev.fields.emplace("k\ney", "v\t\x1b");
    std::string line = ev.to_json_line();
    auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["launch_id"], "id\"\\");
    EXPECT_EQ(parsed["fields"]["k\ney"], "v\t\x1b");
    // The raw text is checked besides the parsed value because a parser accepts either spelling of
    // the line feed. This also shows that keys are escaped just as values are.
    EXPECT_NE(line.find(R"("k\ney":"v\t\u001b")"), std::string::npos) << line;
}

struct EscapeCase {
    std::string in;
    std::string out;
};

TEST(JsonEscape, ControlCharactersQuotesAndUnicode) {
    // Only the quote, the backslash and bytes below 0x20 are escaped; DEL (0x7F) and the slash
    // pass unchanged. A cut-off sequence gives one replacement character for each of its bytes, so
    // two here. The literal with \xff is split because a hex escape would otherwise take the
    // following b as a further digit.
    const std::vector<EscapeCase> cases = {
        {"\t", "\\t"},
        {"\n", "\\n"},
        {"\r", "\\r"},
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"\x1b", "\\u001b"},
        {"\b", "\\u0008"},  // no short escape for backspace
        {"\f", "\\u000c"},  // nor for form feed
        {std::string(1, '\0'), "\\u0000"},
        {"\x1f", "\\u001f"},
        {"\x7f", "\x7f"},
        {"/", "/"},
        {"é→", "é→"},
        {"a\tb\nc\x1b", "a\\tb\\nc\\u001b"},
        {"", ""},
        {"a\xff" "b", "a\uFFFD" "b"},          // a stray byte is replaced, keeping the line valid UTF-8
        {"\xe2\x86", "\uFFFD\uFFFD"},    // a cut-off sequence too
        {"\xf0\x9f\x94\x8a", "\U0001F50A"},
    };
    for (const auto& c : cases) {
        // The starting text shows that the escaper appends to the buffer and leaves what is
        // already there alone.
        std::string buf = "prefix:";
        event::json_escape_into(buf, c.in);
        EXPECT_EQ(buf, "prefix:" + c.out) << "input bytes: " << c.in.size();
    }
}

struct FloatCase {
    double in;
    std::string out;
};

TEST(JsonNumbers, FloatsArePositionalShortestAndNullWhenNotFinite) {
    // JSON has no exponent-free shorthand and no NaN or infinity, so large and small values are
    // spelled out and non-finite ones become null. DBL_MAX is its 17 shortest digits followed by
    // 292 zeros, 309 digits in all; the smallest subnormal is 323 zeros after the point and then a
    // 5. Negative zero keeps its sign.
    const std::vector<FloatCase> cases = {
        {3.0, "3"},
        {0.5, "0.5"},
        {1e21, "1000000000000000000000"},
        {1e-7, "0.0000001"},
        {-0.0, "-0"},
        {0.0, "0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {1.0 / 3.0, "0.3333333333333333"},
        {100.0, "100"},
        {1234567.0, "1234567"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {5e-324, "0." + std::string(323, '0') + "5"},
        {DBL_MAX, "17976931348623157" + std::string(292, '0')},
    };
    for (const auto& c : cases) {
        std::string buf;
        event::write_f64_into(buf, c.in);
        EXPECT_EQ(buf, c.out) << "value " << c.in;
    }
}

TEST(JsonNumbers, RandomFloatsReadBackExactlyWithoutExponent) {
    // The fixed seed gives the same values on every run, so a failure can be repeated.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 2000; ++i) {
        // Using raw bits as the double spreads the values over the whole exponent range,
        // subnormals included, which drawing evenly from an interval would not do.
        std::uint64_t bits = rng();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        if (!std::isfinite(x)) continue;
        std::string buf;
        event::write_f64_into(buf, x);
        EXPECT_EQ(buf.find_first_of("eE"), std::string::npos) << buf;
        // Plain equality is intended: the shortest digits must still name exactly this double, so
        // no tolerance is allowed.
        EXPECT_EQ(std::strtod(buf.c_str(), nullptr), x) << buf;
    }
}

TEST(JsonNumbers, NonFiniteFieldStaysInTheLineAsNull) {
    Event ev = sample_event();
    ev.fields.emplace("gain", std::nan(""));
    EXPECT_TRUE(ev.to_json_line().ends_with(R"("fields":{"gain":null}})"));
}

// A string literal is the trap here: a pointer converts to bool by a built-in conversion, which
// C++ prefers to building a std::string, so without care "text" would be stored as true. Narrower
// integers widen to int64 and a float widens to double.
TEST(FieldValues, ConstructionPicksTheRightAlternative) {
    EXPECT_TRUE(std::holds_alternative<std::string>(FieldValue("text").value()));
    EXPECT_TRUE(std::holds_alternative<std::string>(FieldValue(std::string_view("sv")).value()));
    EXPECT_TRUE(std::holds_alternative<bool>(FieldValue(true).value()));
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(FieldValue(std::uint32_t{5}).value()));
    EXPECT_TRUE(std::holds_alternative<std::int64_t>(FieldValue(-3).value()));
    EXPECT_TRUE(std::holds_alternative<double>(FieldValue(2.5f).value()));
    EXPECT_TRUE(FieldValue::null().is_null());
}

// A byte that is not one of the named levels falls to one of two sides of 40: below it reads INFO,
// above it FATAL. So 39 is INFO and 41 is FATAL, and even 45, which lies under ERROR at 50, is
// FATAL.
TEST(Levels, NamedForEveryByte) {
    const std::vector<std::pair<int, std::string_view>> named = {
        {0, "INFO"},   {9, "INFO"},   {10, "TRACE"}, {15, "INFO"},  {20, "DEBUG"}, {30, "INFO"},
        {39, "INFO"},  {40, "WARN"},  {41, "FATAL"}, {45, "FATAL"}, {50, "ERROR"}, {55, "FATAL"},
        {60, "FATAL"}, {255, "FATAL"},
    };
    for (auto [byte, name] : named) EXPECT_EQ(level_name(static_cast<std::uint8_t>(byte)), name) << byte;
    for (int b = 0; b < 256; ++b) {
        if (b == 10 || b == 20 || b == 40 || b == 50) continue;
        EXPECT_EQ(level_name(static_cast<std::uint8_t>(b)), b < 40 ? "INFO" : "FATAL") << b;
    }
}

TEST(ProcTags, OneTagPerProcessCode) {
    EXPECT_EQ(proc_tag(0), "host");
    EXPECT_EQ(proc_tag(1), "python");
    EXPECT_EQ(proc_tag(2), "web");
}

struct TimeCase {
    std::int64_t seconds;
    std::uint32_t millis;
    std::string text;
};

// Seconds before 1970 must round down to the earlier day: -1 is second 86399 of the day before,
// where division that truncates would give day 0. The millis count forward even then, so -86400
// with 1 is one millisecond after midnight. The table also covers a leap day in 2000 and both ends
// of the four-digit years.
TEST(Timestamp, Rfc3339UtcForm) {
    const std::vector<TimeCase> cases = {
        {0, 0, "1970-01-01T00:00:00.000Z"},
        {-1, 0, "1969-12-31T23:59:59.000Z"},
        {951782400, 5, "2000-02-29T00:00:00.005Z"},
        {1709251199, 999, "2024-02-29T23:59:59.999Z"},
        {1741338245, 42, "2025-03-07T09:04:05.042Z"},
        {951868800, 0, "2000-03-01T00:00:00.000Z"},
        {-2203891200, 0, "1900-03-01T00:00:00.000Z"},  // 1900 is not a leap year
        {253402300799, 999, "9999-12-31T23:59:59.999Z"},
        {-62167219200, 0, "0000-01-01T00:00:00.000Z"},
        {-86400, 1, "1969-12-31T00:00:00.001Z"},
    };
    for (const auto& c : cases) {
        std::string text = rfc3339_utc(c.seconds, c.millis);
        EXPECT_EQ(text, c.text) << c.seconds;
        EXPECT_EQ(text.size(), 24u);
    }
}

}  // namespace
}  // namespace diagnostics
