// What a command answers: a JSON value, a plain error text, a coded error object, or raw bytes.
// The four shapes travel unchanged from the command to the wire (see ipc_wire.h).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace app {

// Member order matters on the wire (records are answered in their declared order).
using Json = nlohmann::ordered_json;

struct ErrorText {
    std::string text;
    bool operator==(const ErrorText&) const = default;
};

// Errors the page branches on by code (loads and region exports): {code, message}.
struct CodedError {
    std::string code;
    std::string message;
    bool operator==(const CodedError&) const = default;
};

struct RawBytes {
    std::vector<std::uint8_t> bytes;
    bool operator==(const RawBytes&) const = default;
};

using CommandAnswer = std::variant<Json, ErrorText, CodedError, RawBytes>;

inline CommandAnswer ok(Json value = nullptr) { return CommandAnswer{std::move(value)}; }
inline CommandAnswer err(std::string text) { return CommandAnswer{ErrorText{std::move(text)}}; }

}  // namespace app
