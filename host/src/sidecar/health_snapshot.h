// What the running search service says about itself, for the diagnostics bundle: one plain
// "GET /health" with the run's bearer token, read with hard limits, never an error. Anything that
// goes wrong gives the unreachable object (diagnostics::bundle::unreachable_health()), so a
// bundle is still written when the service is down, hung or answers nonsense.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sidecar::health {

// The reply is read up to this many bytes; a longer one is cut (and then does not parse).
inline constexpr std::size_t REPLY_CAP = 1'000'000;

struct Limits {
    std::chrono::milliseconds connect{2000};  // one attempt
    std::chrono::milliseconds io{2000};       // per write and per read
};

// The request line and headers, ending in the blank line.
std::string request(std::string_view token);

// The body of a raw reply as JSON: the text between the first and the second blank line (or the
// end), trimmed. The status line and headers are not looked at, so an error envelope is kept as
// it came; a chunked body does not parse. Invalid UTF-8 is replaced before parsing; nesting
// deeper than the bundle's writer takes is refused.
nlohmann::json parse_reply(std::string_view bytes);

// Asks the service on 127.0.0.1:port. Port 0 gives the unreachable object without connecting.
nlohmann::json snapshot(std::uint16_t port, std::string_view token, Limits limits = {});

}  // namespace sidecar::health
