/*
 * Turns an Event into one line of JSON and formats the parts it needs: escaped strings, numbers
 * and UTC timestamps. to_json_line writes the members in a fixed order and sends each field
 * through append_value, which picks the format by the stored type. json_escape_to does the
 * escaping and hands the pieces to a callback; json_escape_into collects them in a string.
 * rfc3339_utc_into writes into the caller's buffer, and rfc3339_utc wraps it.
 */
#include "diagnostics/event.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "diagnostics/utf8.h"

namespace diagnostics {

bool FieldValue::operator==(const FieldValue& other) const {
    // The type counts as well as the value: integer 1 and double 1.0 differ. This check also
    // guarantees that the std::get below finds the type it asks for.
    if (value_.index() != other.value_.index()) return false;
    if (is_null()) return true;
    return std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, Null>) {
                return true;
            } else {
                return a == std::get<T>(other.value_);
            }
        },
        value_);
}

std::string_view level_name(std::uint8_t level) {
    switch (level) {
        case LEVEL_TRACE: return "TRACE";
        case LEVEL_DEBUG: return "DEBUG";
        case LEVEL_WARN: return "WARN";
        case LEVEL_ERROR: return "ERROR";
        // A level without a case of its own is split at LEVEL_WARN: below it reads INFO, above it
        // FATAL.
        default: return level < LEVEL_WARN ? "INFO" : "FATAL";
    }
}

std::string_view proc_tag(std::uint8_t proc) {
    static constexpr std::array<std::string_view, 3> tags{"host", "python", "web"};
    // Only the three codes are ever stored; anything else is treated as the host's own.
    return proc < tags.size() ? tags[proc] : tags[0];
}

namespace {

void append_unsigned(std::string& out, std::uint64_t n) {
    // Enough for the 20 digits of the largest value. to_chars writes no terminator, so res.ptr
    // marks the end.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

void append_signed(std::string& out, std::int64_t n) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);  // handles INT64_MIN
    out.append(buf, res.ptr);
}

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    event::json_escape_into(out, text);
    out.push_back('"');
}

void append_value(std::string& out, const FieldValue& value) {
    // The types are compared exactly, so a bool is written as true or false and never as a number.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                append_quoted(out, v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                append_signed(out, v);
            } else if constexpr (std::is_same_v<T, double>) {
                event::write_f64_into(out, v);
            } else if constexpr (std::is_same_v<T, bool>) {
                out.append(v ? "true" : "false");
            } else {
                out.append("null");
            }
        },
        value.value());
}

}  // namespace

namespace event {

void json_escape_to(std::string_view text, void (*put)(void* ctx, std::string_view piece), void* ctx) {
    static constexpr char hex[] = "0123456789abcdef";
    // Only ASCII is ever escaped; multi-byte characters are copied whole. Bytes that are not valid
    // UTF-8 (possible in C++ strings, e.g. raw file names) become U+FFFD so every line stays
    // readable as JSON. Runs that need no change are handed on in one piece.
    std::size_t run = 0;
    // Hands on the unchanged text since run, if there is any. It does not move run; the caller
    // does that once it has dealt with the byte at upto. For a"b the pieces are a, then \", then
    // b.
    auto flush = [&](std::size_t upto) {
        if (upto > run) put(ctx, text.substr(run, upto - run));
    };
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            auto [cp, len] = utf8::decode(text, i);
            // The length tells the two cases apart: a genuine U+FFFD in the text takes three bytes
            // and is copied, while a length of 1 marks a bad byte.
            if (cp == 0xFFFD && len == 1) {
                flush(i);
                put(ctx, "\xEF\xBF\xBD");
                run = i + 1;
            }
            i += len;
            continue;
        }
        // 0x7F passes unchanged too, as JSON requires escapes only below 0x20 and for the quote
        // and backslash.
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        flush(i);
        switch (c) {
            case '\t': put(ctx, "\\t"); break;
            case '\n': put(ctx, "\\n"); break;
            case '\r': put(ctx, "\\r"); break;
            case '"': put(ctx, "\\\""); break;
            case '\\': put(ctx, "\\\\"); break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                put(ctx, std::string_view(esc, 6));
            }
        }
        run = ++i;
    }
    flush(text.size());
}

void json_escape_into(std::string& buffer, std::string_view text) {
    json_escape_to(
        text, [](void* ctx, std::string_view piece) { static_cast<std::string*>(ctx)->append(piece); }, &buffer);
}

void write_f64_into(std::string& buffer, double value) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(value)) {
        buffer.append("null");
        return;
    }
    // Shortest round-trip digits in scientific form, then laid out positionally.
    char sci[64];
    // For 1234.5 this gives "1.2345e+03": digits "12345", exponent 3, so the point goes after four
    // digits. Zero gives "0e+00" and ends up as "0"; negative zero keeps its sign.
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
    bool negative = false;
    if (!s.empty() && s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    auto e_pos = s.find('e');
    std::string_view mantissa = s.substr(0, e_pos);
    // The copy supplies the terminator atoi needs; atoi accepts the leading plus sign.
    int exponent = std::atoi(std::string(s.substr(e_pos + 1)).c_str());
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    if (negative) buffer.push_back('-');
    // digits d0 d1 ... with the decimal point after position exponent + 1.
    int point = exponent + 1;
    int n = static_cast<int>(digits.size());
    if (point <= 0) {
        // 0.00025 has digits "25" and point -3, so three zeros go between "0." and the digits.
        buffer.append("0.");
        buffer.append(static_cast<std::size_t>(-point), '0');
        buffer.append(digits);
    } else if (point >= n) {
        // 1500 has digits "15" and point 4, so two zeros follow. No ".0" is added, so a whole
        // double looks like an integer, and a huge one is written out in full.
        buffer.append(digits);
        buffer.append(static_cast<std::size_t>(point - n), '0');
    } else {
        buffer.append(digits, 0, static_cast<std::size_t>(point));
        buffer.push_back('.');
        buffer.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
}

}  // namespace event

// The strings are escaped, so the result holds no raw line feed; none is added at the end either.
// scan_launch_ids looks for the launch_id member with exactly this spacing, so a change to the
// layout here must be made there too.
std::string Event::to_json_line() const {
    std::string out;
    out.reserve(160);
    out.append("{\"ts\":");
    append_quoted(out, ts);
    out.append(",\"mono_ms\":");
    append_unsigned(out, mono_ms);
    out.append(",\"launch_id\":");
    append_quoted(out, launch_id);
    out.append(",\"proc\":");
    append_quoted(out, proc_tag(proc));
    out.append(",\"gen\":");
    append_unsigned(out, gen);
    out.append(",\"seq\":");
    append_unsigned(out, seq);
    out.append(",\"level\":");
    append_quoted(out, level_name(level));
    out.append(",\"event\":");
    append_quoted(out, event);
    out.append(",\"msg\":");
    append_quoted(out, msg);
    out.append(",\"fields\":{");
    bool first = true;
    // Fields keep their stored order, and a repeated key is written again each time.
    for (const auto& [key, value] : fields) {
        if (!first) out.push_back(',');
        first = false;
        append_quoted(out, key);
        out.push_back(':');
        append_value(out, value);
    }
    out.append("}}");
    return out;
}

namespace {

// Writes n with at least `width` digits; answers the end.
char* put_padded(char* out, std::int64_t n, int width) {
    // A minus sign would count towards the width, so rfc3339_utc_into writes the sign itself and
    // passes a positive number.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    for (int len = static_cast<int>(res.ptr - buf); len < width; ++len) *out++ = '0';
    for (const char* p = buf; p != res.ptr; ++p) *out++ = *p;
    return out;
}

}  // namespace

// The buffer needs room for RFC3339_MAX characters. The result is the length written; no
// terminator is added.
std::size_t rfc3339_utc_into(char* out, std::int64_t unix_seconds, std::uint32_t millis) {
    // Floor division so instants before the epoch count back correctly.
    std::int64_t days = unix_seconds / 86400;
    std::int64_t sod = unix_seconds % 86400;
    // Division truncates towards zero, so -1 gives day 0 and second -1; the correction makes it
    // day -1, second 86399, which is 1969-12-31T23:59:59.
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    // Civil date from days since 1970-01-01, in 400-year eras starting 0000-03-01.
    std::int64_t z = days + 719468;
    // The shift by 146096 makes the division round down for negative z, which keeps doe within 0
    // to 146096.
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    // Takes the leap days out before dividing by 365: one every four years, put back each century,
    // and taken out again on the era's last day.
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0; five months from there span 153 days.
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year that began in the calendar year before.
    if (m <= 2) y += 1;

    char* p = out;
    if (y < 0) {
        *p++ = '-';
        p = put_padded(p, -y, 4);
    } else {
        p = put_padded(p, y, 4);
    }
    *p++ = '-';
    p = put_padded(p, m, 2);
    *p++ = '-';
    p = put_padded(p, d, 2);
    *p++ = 'T';
    p = put_padded(p, sod / 3600, 2);
    *p++ = ':';
    p = put_padded(p, (sod % 3600) / 60, 2);
    *p++ = ':';
    p = put_padded(p, sod % 60, 2);
    *p++ = '.';
    // Capped so that the fraction keeps three digits; 1000 is written as 999 and does not carry
    // into the seconds.
    p = put_padded(p, millis > 999 ? 999 : millis, 3);
    *p++ = 'Z';
    return static_cast<std::size_t>(p - out);
}

std::string rfc3339_utc(std::int64_t unix_seconds, std::uint32_t millis) {
    char buf[RFC3339_MAX];
    // buf has no terminator, so the string is built from the returned length.
    return std::string(buf, rfc3339_utc_into(buf, unix_seconds, millis));
}

}  // namespace diagnostics
