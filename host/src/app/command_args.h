// Reading a command's page arguments from its JSON argument object. A key that is missing or has
// the wrong type gives the one argument error the page knows:
// "invalid args `<key>` for command `<command>`: <reason>".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_answer.h"

namespace app {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

class Args {
public:
    Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

    std::expected<std::string, std::string> string(std::string_view key) const;
    std::expected<bool, std::string> boolean(std::string_view key) const;
    std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
    std::expected<std::int64_t, std::string> i64(std::string_view key) const;
    std::expected<double, std::string> f64(std::string_view key) const;
    // Absent or null gives none.
    std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key) const;
    std::expected<std::vector<std::string>, std::string> strings(std::string_view key) const;
    std::expected<Json, std::string> array(std::string_view key) const;
    // The value as it is, for a record reader that judges its shape itself (an object, or an
    // array of its fields).
    std::expected<Json, std::string> value(std::string_view key) const;

private:
    std::expected<const Json*, std::string> field(std::string_view key) const;
    std::string fail(std::string_view key, std::string_view reason) const;

    std::string_view command_;
    const Json& args_;
};

// How a JSON value is named in argument errors, e.g. "integer `-1`", "floating point `1.5`", "null".
std::string describe_json(const Json& value);

}  // namespace app
