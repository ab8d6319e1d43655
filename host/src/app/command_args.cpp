/*
 * Reads typed values out of a command's JSON arguments and words each refusal with the key, the
 * command and the reason. The typed readers go through field, which requires an object and then
 * the key, and check the JSON type before they take the value. Text is never turned into a number
 * or a boolean. Failures come back as error text in the expected, and optional_u64 alone accepts a
 * missing key.
 */
#include "app/command_args.h"

#include <limits>

namespace app {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    std::string s = "invalid args `";
    s.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return s;
}

// Scalars are shown with their value, such as integer `5`, but arrays and objects only by kind, so
// a large argument does not fill the error text.
std::string describe_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string Args::fail(std::string_view key, std::string_view reason) const {
    return invalid_args(key, command_, reason);
}

std::expected<const Json*, std::string> Args::field(std::string_view key) const {
    if (!args_.is_object()) {
        return std::unexpected(fail(key, "invalid type: " + describe_json(args_) + ", expected a map of arguments"));
    }
    auto it = args_.find(std::string(key));
    if (it == args_.end()) return std::unexpected(fail(key, "missing field `" + std::string(key) + "`"));
    // Points into the arguments themselves, so it must not be used once they are changed or
    // destroyed; the public readers copy the value out.
    return &*it;
}

namespace {
std::string wrong(const Json& v, std::string_view expected) {
    return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}
}  // namespace

std::expected<std::string, std::string> Args::string(std::string_view key) const {
    auto f = field(key);
    if (!f) return std::unexpected(f.error());
    if (!(*f)->is_string()) return std::unexpected(fail(key, wrong(**f, "a string")));
    return (*f)->get<std::string>();
}

std::expected<bool, std::string> Args::boolean(std::string_view key) const {
    auto f = field(key);
    if (!f) return std::unexpected(f.error());
    if (!(*f)->is_boolean()) return std::unexpected(fail(key, wrong(**f, "a boolean")));
    return (*f)->get<bool>();
}

std::expected<std::uint64_t, std::string> Args::u64(std::string_view key) const {
    auto f = field(key);
    if (!f) return std::unexpected(f.error());
    const Json& v = **f;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // Parsed non-negative integers are stored as unsigned and were taken above. A signed one can
    // still be positive when the JSON was built in code, so 5 passes and -1 is refused as a bad
    // value, not a bad type.
    if (v.is_number_integer()) {
        std::int64_t n = v.get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
        return std::unexpected(fail(key, "invalid value: " + describe_json(v) + ", expected an unsigned integer"));
    }
    // Floating point lands here even when it is whole, so 3.0 is refused.
    return std::unexpected(fail(key, wrong(v, "an unsigned integer")));
}

std::expected<std::int64_t, std::string> Args::i64(std::string_view key) const {
    auto f = field(key);
    if (!f) return std::unexpected(f.error());
    const Json& v = **f;
    // Must come before the signed check, because is_number_integer is also true for unsigned
    // values. Without the range test, 9223372036854775808 would turn negative in the conversion.
    if (v.is_number_unsigned()) {
        std::uint64_t n = v.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return static_cast<std::int64_t>(n);
        }
        return std::unexpected(fail(key, "invalid value: " + describe_json(v) + ", expected a signed 64-bit integer"));
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::unexpected(fail(key, wrong(v, "an integer")));
}

std::expected<double, std::string> Args::f64(std::string_view key) const {
    auto f = field(key);
    if (!f) return std::unexpected(f.error());
    // Integers count as numbers too, so 2 is read as 2.0.
    if (!(*f)->is_number()) return std::unexpected(fail(key, wrong(**f, "a number")));
    return (*f)->get<double>();
}

std::expected<std::optional<std::uint64_t>, std::string> Args::optional_u64(std::string_view key) const {
    // When the arguments are not an object, this is skipped and u64 below reports that error.
    if (args_.is_object()) {
        auto it = args_.find(std::string(key));
        // Absent and null mean the same here: success with an empty optional.
        if (it == args_.end() || it->is_null()) return std::optional<std::uint64_t>{};
    }
    auto v = u64(key);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::uint64_t>{*v};
}

std::expected<std::vector<std::string>, std::string> Args::strings(std::string_view key) const {
    auto f = field(key);
    if (!f) return std::unexpected(f.error());
    const Json& v = **f;
    if (!v.is_array()) return std::unexpected(fail(key, wrong(v, "a sequence of strings")));
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
        // One wrong element refuses the whole list, and the error describes that element but not
        // its position. An empty array gives an empty list.
        if (!e.is_string()) return std::unexpected(fail(key, wrong(e, "a string")));
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::expected<Json, std::string> Args::array(std::string_view key) const {
    auto f = field(key);
    if (!f) return std::unexpected(f.error());
    if (!(*f)->is_array()) return std::unexpected(fail(key, wrong(**f, "a sequence")));
    // Returns a copy whose elements are unchecked, so the caller must check them.
    return **f;
}

std::expected<Json, std::string> Args::value(std::string_view key) const {
    auto f = field(key);
    if (!f) return std::unexpected(f.error());
    // Any JSON type passes, null included; only a missing key or arguments that are not an object
    // are refused.
    return **f;
}

}  // namespace app
