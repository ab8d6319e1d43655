// The liveness probe: notices a search service that still runs but no longer answers. It polls
// "/ping" over plain TCP on 127.0.0.1 and, after three failed probes in a row, kills the service
// so that the watchdog starts a new one. Patient while the service warms up (loads its models),
// strict once it has said it is warm or once the warming ceiling has passed. "/ping" has threads
// of its own in the service, so in the strict regimes a probe also asks "/health" with the token,
// as the page and the host do: a service whose token holders wait for good counts as hung too.
//
// The loop is written against Env so that a test can drive it with a fake clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sidecar/state.h"
#include "sidecar/timings.h"

namespace sidecar::liveness {

using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view PING_REQUEST =
    "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
inline constexpr std::uint32_t FAIL_THRESHOLD = 3;
// The cheapest request a token holder makes; any status line within the time-out is an answer.
inline constexpr std::string_view TOKEN_PROBE_PATH = "/health";
inline constexpr std::size_t MAX_WARMING_RESPONSE = 8192;

enum class Regime { Warming = 0, Warm = 1, Ceiling = 2 };
std::string_view regime_name(Regime regime);

struct Tracking {
    std::optional<std::uint32_t> pid;
};
struct WarmReport {
    std::uint32_t pid;
    Duration tracked;
};
struct WarmingCeiling {
    std::uint32_t pid;
    Duration tracked;
};
struct PingFail {
    Regime regime;
    std::uint32_t pid;
    std::uint32_t fails;
    Duration timeout;
};
struct KillHung {
    Regime regime;
    std::uint32_t pid;
    std::uint32_t fails;
    Duration tracked;
};
// "/ping" answered but the token holder's request did not; counts with the failed pings.
struct TokenFail {
    Regime regime;
    std::uint32_t pid;
    std::uint32_t fails;
    Duration timeout;
};
using LivenessReport = std::variant<Tracking, WarmReport, WarmingCeiling, PingFail, KillHung, TokenFail>;

// Verdicts of the warming probe's response parser.
enum class Verdict { AnsweredWarm, AnsweredWarming, AnsweredNoFlag, Incomplete, Malformed };
Verdict parse_response(std::string_view bytes, bool at_end);
Verdict parse_warming(std::string_view body);

enum class WarmingOutcome { Warm, StillWarming, Abandoned, Failed };

class Env {
public:
    virtual ~Env() = default;
    // Time since the probe started.
    virtual Duration elapsed() = 0;
    // Waits; false means stop.
    virtual bool sleep(Duration d) = 0;
    virtual void report(const LivenessReport& report) = 0;
    virtual std::optional<std::uint32_t> pid() = 0;
    virtual std::uint16_t port() = 0;
    virtual bool shutdown() = 0;
    virtual bool strict_probe(std::uint16_t port) = 0;
    // The token holder's request (TOKEN_PROBE_PATH); true when it was answered in time.
    virtual bool token_probe(std::uint16_t port) = 0;
    // A warming probe of pid at port; abandoned when the state moves on or shutdown is set.
    virtual WarmingOutcome warming_probe(std::uint32_t pid, std::uint16_t port) = 0;
    virtual void kill(std::uint32_t pid) = 0;
};

// The probe loop; returns only when it sees the shutdown flag.
void run(Env& env, const LivenessTimings& timings = {});

// --- the probes on real sockets ---

// One read of at most 32 bytes after sending the request; true for "HTTP/1.x 200".
bool strict_probe(std::uint16_t port, std::chrono::milliseconds timeout);

// The token probe's request: GET TOKEN_PROBE_PATH with the bearer token, connection closed after it.
std::string token_request(std::string_view token);
// True when a status line ("HTTP/1.x" and three digits) arrives within `timeout` of the connect:
// whatever the status, the service answered a token holder.
bool token_probe(std::uint16_t port, std::string_view token, std::chrono::milliseconds timeout);

struct WarmingContext {
    std::uint16_t port = 0;
    std::function<bool()> shutdown;  // set: abandon
    std::function<bool()> current;   // false once the pid or port changed: abandon
};
WarmingOutcome warming_probe(const WarmingContext& context, const LivenessTimings& timings = {});

// The console line of a report ("" for those without one).
std::string console_line(const LivenessReport& report);

// The production environment over the shared state.
class Live final : public Env {
public:
    Live(std::shared_ptr<SidecarState> state, LivenessTimings timings, KillTimings kill_timings);
    Duration elapsed() override;
    bool sleep(Duration d) override;
    void report(const LivenessReport& report) override;
    std::optional<std::uint32_t> pid() override;
    std::uint16_t port() override;
    bool shutdown() override;
    bool strict_probe(std::uint16_t port) override;
    bool token_probe(std::uint16_t port) override;
    WarmingOutcome warming_probe(std::uint32_t pid, std::uint16_t port) override;
    void kill(std::uint32_t pid) override;

private:
    std::shared_ptr<SidecarState> state_;
    LivenessTimings timings_;
    KillTimings kill_timings_;
    std::chrono::steady_clock::time_point started_;
};

// Starts the probe thread once for the run (detached).
void start(std::shared_ptr<SidecarState> state, LivenessTimings timings = {}, KillTimings kill_timings = {});

}  // namespace sidecar::liveness
