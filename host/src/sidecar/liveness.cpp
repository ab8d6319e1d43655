/*
 * Watches a running service for hangs by asking it over loopback HTTP whether it still answers,
 * and kills it after a run of consecutive failed probes. The loop in run holds all decisions and
 * reaches clock, sleep, state, sockets and kill only through Env; Live is the Env built on the
 * shared SidecarState, and start runs the two on a detached thread. A newly seen pid first gets a
 * grace period, then patient warming probes, then strict ones once it reports warm or the warming
 * ceiling has passed. Nothing here starts a service: after a kill the loop waits for the state to
 * show another pid.
 */
#include "sidecar/liveness.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "diagnostics/event.h"
#include "diagnostics/sidecar_output_intake.h"
#include "sidecar/diag_bridge.h"
#include "sidecar/identity.h"
#include "sidecar/local_tcp.h"
#include "sidecar/token.h"

namespace sidecar::liveness {
using namespace std::chrono;
using clock_type = steady_clock;

std::string_view regime_name(Regime r) {
    switch (r) {
        case Regime::Warming: return "warming";
        case Regime::Warm: return "warm";
        case Regime::Ceiling: return "ceiling";
    }
    // The switch names each case without a default, so this line is reached only by a value
    // outside them.
    return "warming";
}

// ---------------------------------------------------------------- response parsing

namespace {

// Header names are compared without regard to case. Folding touches A to Z only, so the result
// does not depend on the locale.
bool ieq_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (l(a[i]) != l(b[i])) return false;
    }
    return true;
}

// The result is a view into the caller's bytes and must not outlive them. Input of blanks alone
// gives an empty view.
std::string_view trim_ws(std::string_view s) {
    auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && sp(s.front())) s.remove_prefix(1);
    while (!s.empty() && sp(s.back())) s.remove_suffix(1);
    return s;
}

// Accepts one optional plus sign and then digits alone: "+42" gives 42, while "+", "-1" and "4, 4"
// give none. A number too large for size_t makes from_chars report an error and also gives none,
// so the caller treats it as no length at all.
std::optional<std::size_t> content_length_value(std::string_view v) {
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return n;
}

// Twelve bytes are the eight of the version and the four of " 200", so the reason phrase is not
// needed. "HTTP/1.1 204" is refused.
bool status_ok(std::string_view bytes) {
    return bytes.size() >= 12 && (bytes.starts_with("HTTP/1.1") || bytes.starts_with("HTTP/1.0")) &&
           bytes.substr(8, 4) == " 200";
}

}  // namespace

// The third argument turns parse exceptions off, so broken JSON comes back as a discarded value. A
// body without a boolean data.warming still proves that the service answered; warming_probe counts
// it as still warming, never as warm.
Verdict parse_warming(std::string_view body) {
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return Verdict::AnsweredNoFlag;
    auto data = json.find("data");
    if (data == json.end() || !data->is_object()) return Verdict::AnsweredNoFlag;
    auto warming = data->find("warming");
    if (warming == data->end() || !warming->is_boolean()) return Verdict::AnsweredNoFlag;
    return warming->get<bool>() ? Verdict::AnsweredWarming : Verdict::AnsweredWarm;
}

// Judges everything received so far, from the start each time, so the caller can call it again
// after each read. at_end says the peer has closed: what was Incomplete before then becomes
// Malformed. With a Content-Length of 20 and 12 body bytes, the verdict is Incomplete while the
// connection is open and Malformed once it is closed.
Verdict parse_response(std::string_view bytes, bool at_end) {
    auto blank = bytes.size() < 4 ? std::string_view::npos : bytes.find("\r\n\r\n");
    if (blank == std::string_view::npos) return at_end ? Verdict::Malformed : Verdict::Incomplete;
    std::string_view head = bytes.substr(0, blank);
    if (!status_ok(head)) return Verdict::Malformed;
    std::string_view body = bytes.substr(blank + 4);
    // A head that is not valid UTF-8 has its headers ignored, so its body is taken to run until
    // the connection closes.
    if (diagnostics::utf8_lossy::valid(head)) {
        std::size_t pos = head.find("\r\n");
        while (pos != std::string_view::npos) {
            std::size_t start = pos + 2;
            std::size_t end = head.find("\r\n", start);
            std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
            // Moves on before the checks below, so each continue goes to the next header line. The
            // last header has no line end inside head, so pos becomes npos and the loop stops
            // after it.
            pos = end;
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            if (!ieq_ascii(trim_ws(line.substr(0, colon)), "content-length")) continue;
            auto n = content_length_value(trim_ws(line.substr(colon + 1)));
            if (!n) continue;
            // Bytes beyond the stated length are cut off and do not disturb the JSON parse.
            if (body.size() >= *n) return parse_warming(body.substr(0, *n));
            return at_end ? Verdict::Malformed : Verdict::Incomplete;
        }
    }
    // Without a usable length only the close marks the end of the body, so no verdict on it is
    // possible earlier.
    return at_end ? parse_warming(body) : Verdict::Incomplete;
}

// ---------------------------------------------------------------- the loop

void run(Env& env, const LivenessTimings& t) {
    std::uint32_t tracked = 0;
    Duration tracked_since{0};
    std::uint32_t fails = 0;
    bool warm = false;
    bool ceiling_reported = false;
    // Counts from the moment the pid was first seen, so the grace period is part of it and uses up
    // some of the warming ceiling.
    auto tracked_for = [&] { return env.elapsed() - tracked_since; };

    // WaitPid polls until there is a pid, NewPid gives it its grace and resets the counters, and
    // Cycle makes one probe per turn. tracked is set in NewPid before Cycle first compares against
    // it.
    enum class Step { WaitPid, NewPid, Cycle } step = Step::WaitPid;
    std::uint32_t next_pid = 0;
    for (;;) {
        if (step == Step::WaitPid) {
            if (env.shutdown()) return;
            if (auto p = env.pid()) {
                next_pid = *p;
                step = Step::NewPid;
                continue;
            }
            // A false from sleep means shutdown, here and at every other sleep in this loop, so
            // each of them ends the run.
            if (!env.sleep(t.idle_poll)) return;
            continue;
        }
        if (step == Step::NewPid) {
            tracked_since = env.elapsed();
            env.report(Tracking{next_pid});
            // The pid is not looked at during the grace. If it changes meanwhile, the first cycle
            // notices the difference and gives the new pid a full grace of its own.
            if (!env.sleep(t.grace)) return;
            tracked = next_pid;
            fails = 0;
            warm = false;
            ceiling_reported = false;
            step = Step::Cycle;
            continue;
        }
        // Probe cycle.
        if (env.shutdown()) return;
        auto current = env.pid();
        if (!current) {
            env.report(Tracking{std::nullopt});
            if (!env.sleep(t.idle_poll)) return;
            step = Step::WaitPid;
            continue;
        }
        if (*current != tracked) {
            next_pid = *current;
            step = Step::NewPid;
            continue;
        }
        const std::uint16_t port = env.port();
        // Port 0 means there is nothing to probe yet. It is not counted as a failure, and fails
        // keeps its value.
        if (port == 0) {
            if (!env.sleep(t.idle_poll)) return;
            continue;
        }
        Regime regime;
        bool ok = false;
        bool token_failed = false;
        // Strict regimes: "/ping", then the token holder's request once "/ping" has answered.
        auto strict = [&] {
            // The token request is made only after "/ping" succeeded, so token_failed tells the
            // two faults apart and decides which report is posted below. Both count towards the
            // same threshold.
            ok = env.strict_probe(port);
            if (ok && !env.token_probe(port)) {
                ok = false;
                token_failed = true;
            }
        };
        // warm stays set until a new pid is taken up, so a service that has once reported warm
        // does not get the patient probe back.
        if (warm) {
            regime = Regime::Warm;
            strict();
        } else if (tracked_for() >= t.warming_ceiling) {
            if (!ceiling_reported) {
                env.report(WarmingCeiling{tracked, tracked_for()});
                ceiling_reported = true;
            }
            regime = Regime::Ceiling;
            strict();
        } else {
            regime = Regime::Warming;
            switch (env.warming_probe(tracked, port)) {
                // This continue belongs to the outer loop: an abandoned probe is neither a success
                // nor a failure, and the next turn reads the shutdown flag and the pid again.
                case WarmingOutcome::Abandoned: continue;
                case WarmingOutcome::Warm:
                    env.report(WarmReport{tracked, tracked_for()});
                    warm = true;
                    ok = true;
                    break;
                // Still warming counts as a success, so a slow start that keeps answering is not
                // taken for a hang before the ceiling.
                case WarmingOutcome::StillWarming: ok = true; break;
                case WarmingOutcome::Failed: ok = false; break;
            }
        }
        if (ok) {
            // Only failures in a row count: after two failures and one success the next failure is
            // number one again.
            fails = 0;
            if (!env.sleep(t.pause)) return;
            continue;
        }
        ++fails;
        if (token_failed) {
            env.report(TokenFail{regime, tracked, fails, t.token_timeout});
        } else {
            const Duration timeout =
                regime == Regime::Warming ? Duration(t.warming_budget) : Duration(t.strict_timeout);
            env.report(PingFail{regime, tracked, fails, timeout});
        }
        if (fails < FAIL_THRESHOLD) {
            if (!env.sleep(t.pause)) return;
            continue;
        }
        env.report(KillHung{regime, tracked, fails, tracked_for()});
        env.kill(tracked);
        const Duration deadline = env.elapsed() + t.after_kill_wait;
        // Waits for a different pid. An empty pid does not end the wait, as the service may be
        // between stop and restart. If the time runs out with the same pid still in the state,
        // fails is not reset, so one more failed probe is enough to kill it again, while a success
        // clears the count.
        for (;;) {
            if (env.elapsed() >= deadline) break;
            if (env.shutdown()) return;
            auto p = env.pid();
            if (p && *p != tracked) break;
            if (!env.sleep(t.after_kill_poll)) return;
        }
    }
}

// ---------------------------------------------------------------- sockets

namespace {

using local_tcp::send_all;
using local_tcp::set_timeout;

// The lower bound matters: a socket timeout of zero means waiting without limit. A remainder of
// 0.4 ms is cut to 0 by the cast and raised to 1 ms, and so is a negative one.
milliseconds clamp_ms(clock_type::duration d, milliseconds hi) {
    auto ms = duration_cast<milliseconds>(d);
    return std::clamp(ms, milliseconds(1), hi);
}

}  // namespace

// The timeout is given to the connect, the sends and the receive separately, so the whole probe
// can last longer than one timeout.
bool strict_probe(std::uint16_t port, milliseconds timeout) {
    auto conn = local_tcp::connect(port, timeout);
    if (!conn) return false;
    set_timeout(conn->fd, SO_RCVTIMEO, timeout);
    set_timeout(conn->fd, SO_SNDTIMEO, timeout);
    if (!send_all(conn->fd, PING_REQUEST)) return false;
    char buf[32];
    ssize_t n;
    do {
        n = ::recv(conn->fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    // Covers an error (-1), a close (0) and a reply whose first piece is too short for the status;
    // unlike token_probe, this does not read on.
    if (n < 12) return false;
    return status_ok(std::string_view(buf, static_cast<std::size_t>(n)));
}

// Connection: close asks the service to end the connection after its reply. The returned text
// contains the token, so it should not go into a log line.
std::string token_request(std::string_view token) {
    return "GET " + std::string(TOKEN_PROBE_PATH) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           std::string(token) + "\r\nConnection: close\r\n\r\n";
}

// One deadline covers connect, send and all reads; each step gets only what is left of it. Any
// three-digit status passes, 401 or 503 as well as 200, because the question is whether the
// service still answers such a request, not what it answers.
bool token_probe(std::uint16_t port, std::string_view token, milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    auto conn = local_tcp::connect(port, timeout);
    if (!conn) return false;
    auto left = [&] { return clamp_ms(deadline - clock_type::now(), timeout); };
    set_timeout(conn->fd, SO_SNDTIMEO, left());
    if (!send_all(conn->fd, token_request(token))) return false;
    // The status line only; the reply may come in pieces.
    std::string head;
    // Each read asks only for the missing bytes: after "HTTP/1" (6) it asks for 6 more. So head
    // ends at exactly 12 bytes, which makes the indexes 9 to 11 below valid.
    while (head.size() < 12) {
        if (clock_type::now() >= deadline) return false;
        set_timeout(conn->fd, SO_RCVTIMEO, left());
        char buf[32];
        ssize_t n = ::recv(conn->fd, buf, 12 - head.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        head.append(buf, static_cast<std::size_t>(n));
    }
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return (head.starts_with("HTTP/1.1 ") || head.starts_with("HTTP/1.0 ")) && digit(head[9]) && digit(head[10]) &&
           digit(head[11]);
}

// Keeps trying, on new connections where needed, until the service answers or the budget is spent.
// Failed means the budget ran out without an answer; Abandoned means shutdown, or that the probed
// service is no longer the current one, and must not be counted against it. Either callback may be
// empty: that reads as no shutdown and as still current.
WarmingOutcome warming_probe(const WarmingContext& ctx, const LivenessTimings& t) {
    const auto deadline = clock_type::now() + t.warming_budget;
    auto shutdown = [&] { return ctx.shutdown && ctx.shutdown(); };
    auto current = [&] { return !ctx.current || ctx.current(); };
    if (shutdown()) return WarmingOutcome::Abandoned;
    // A pause cut short at the deadline; false when the probe is to be abandoned.
    auto pause = [&] {
        auto left = deadline - clock_type::now();
        if (left > clock_type::duration::zero())
            std::this_thread::sleep_for(std::min<clock_type::duration>(t.warming_retry, left));
        return !shutdown();
    };
    // Checks again after the answer, because the service may have been replaced during the request
    // and the answer must not be credited to the wrong pid.
    auto settle = [&](Verdict v) {
        if (shutdown() || !current()) return WarmingOutcome::Abandoned;
        return v == Verdict::AnsweredWarm ? WarmingOutcome::Warm : WarmingOutcome::StillWarming;
    };
    auto answered = [](Verdict v) {
        return v == Verdict::AnsweredWarm || v == Verdict::AnsweredWarming || v == Verdict::AnsweredNoFlag;
    };

    for (;;) {
        if (!current()) return WarmingOutcome::Abandoned;
        auto now = clock_type::now();
        if (now >= deadline) return WarmingOutcome::Failed;
        auto conn = local_tcp::connect(ctx.port, clamp_ms(deadline - now, t.warming_connect));
        if (!conn) {
            // A connect that timed out has already spent its waiting time, so the next try follows
            // at once. Other errors, such as a refused connection, can return immediately and need
            // the pause to keep this from becoming a busy loop.
            if (conn.error() == ETIMEDOUT || conn.error() == EAGAIN) continue;
            if (!pause()) return WarmingOutcome::Abandoned;
            continue;
        }
        set_timeout(conn->fd, SO_SNDTIMEO, clamp_ms(deadline - clock_type::now(), milliseconds::max()));
        if (!send_all(conn->fd, PING_REQUEST)) {
            conn->reset();
            if (!pause()) return WarmingOutcome::Abandoned;
            continue;
        }
        std::string buf;
        buf.reserve(512);
        // Stays false when the inner loop ends because the budget is spent; then there is no pause
        // and the outer check returns Failed.
        bool retry = false;
        for (;;) {
            // Parsing before each read lets a reply with a Content-Length be accepted as soon as
            // its body is complete, without waiting for the close. On the first pass the empty
            // buffer simply gives Incomplete.
            Verdict v = parse_response(buf, false);
            if (answered(v)) {
                conn->reset();
                return settle(v);
            }
            if (v == Verdict::Malformed) {
                retry = true;
                break;
            }
            auto left = deadline - clock_type::now();
            if (left <= clock_type::duration::zero()) break;  // the outer check reports the failure
            if (shutdown() || !current()) return WarmingOutcome::Abandoned;
            // The read waits at most one short slice, so shutdown and a change of service are
            // noticed between slices even when the service sends nothing.
            set_timeout(conn->fd, SO_RCVTIMEO, clamp_ms(left, t.warming_read));
            char chunk[1024];
            ssize_t n = ::recv(conn->fd, chunk, sizeof chunk, 0);
            if (n < 0) {
                // A slice that ran out is no failure: the connection and the bytes already in buf
                // are kept, so a slow service can finish the same request.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT || errno == EINTR) continue;
                retry = true;
                break;
            }
            if (n == 0) {
                // The close completes a reply that gave no length, so the same bytes are judged
                // once more with at_end set.
                Verdict end = parse_response(buf, true);
                if (answered(end)) {
                    conn->reset();
                    return settle(end);
                }
                retry = true;
                break;
            }
            buf.append(chunk, static_cast<std::size_t>(n));
            // Bounds the memory a never-ending reply can take. The check follows the append, so
            // buf can exceed the limit by at most one chunk before the try is given up.
            if (buf.size() > MAX_WARMING_RESPONSE) {
                retry = true;
                break;
            }
        }
        conn->reset();
        if (retry && !pause()) return WarmingOutcome::Abandoned;
    }
}

// ---------------------------------------------------------------- production environment

namespace {

double seconds_f(Duration d) { return duration_cast<nanoseconds>(d).count() / 1e9; }

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Whole seconds are shown as seconds, all else in milliseconds: 2000 ms gives "2s" and 1500 ms
// gives "1500ms".
std::string duration_debug(Duration d) {
    auto ms = duration_cast<milliseconds>(d).count();
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

}  // namespace

// An empty result means there is nothing to print, as when the tracked pid has gone. The last
// branch takes every type not named before it, so a new kind of report needs its own branch or the
// members used there.
std::string console_line(const LivenessReport& report) {
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, Tracking>) {
                return r.pid ? "[sidecar-liveness] tracking pid=" + std::to_string(*r.pid) + "; grace 30s" : "";
            } else if constexpr (std::is_same_v<T, WarmReport>) {
                return "[sidecar-liveness] pid=" + std::to_string(r.pid) + " reports warm after " +
                       fixed(seconds_f(r.tracked), 1) + "s; strict probes from here";
            } else if constexpr (std::is_same_v<T, WarmingCeiling>) {
                return "[sidecar-liveness] pid=" + std::to_string(r.pid) + " still not warm after " +
                       fixed(seconds_f(r.tracked), 0) + "s; the ceiling ends its warming regime";
            } else if constexpr (std::is_same_v<T, PingFail> || std::is_same_v<T, TokenFail>) {
                const std::string what = std::is_same_v<T, PingFail> ? std::string("/ping")
                                                                     : std::string(TOKEN_PROBE_PATH) + " with the token";
                return "[sidecar-liveness] " + what + " failed (" + std::to_string(r.fails) + "/" +
                       std::to_string(FAIL_THRESHOLD) + ") [" + std::string(regime_name(r.regime)) + ", " +
                       duration_debug(r.timeout) + "]";
            } else {
                return "[sidecar-liveness] sidecar hung - killing pid=" + std::to_string(r.pid) + " [" +
                       std::string(regime_name(r.regime)) + " regime, " + std::to_string(r.fails) +
                       " failed probes]";
            }
        },
        report);
}

Live::Live(std::shared_ptr<SidecarState> state, LivenessTimings timings, KillTimings kill_timings)
    : state_(std::move(state)), timings_(timings), kill_timings_(kill_timings), started_(clock_type::now()) {}

Duration Live::elapsed() { return clock_type::now() - started_; }

// Sleeps in slices so that shutdown is noticed after about one slice rather than after the whole
// pause. The flag is read once more at the end, so true means it was not set when the sleep
// finished.
bool Live::sleep(Duration d) {
    const auto deadline = clock_type::now() + d;
    for (;;) {
        if (state_->shutdown.load()) return false;
        auto left = deadline - clock_type::now();
        if (left <= clock_type::duration::zero()) break;
        std::this_thread::sleep_for(std::min<clock_type::duration>(left, timings_.sleep_slice));
    }
    return !state_->shutdown.load();
}

// Sends each report two ways: as a console line, if it has one, and as a structured event.
// Tracking matches no branch below, so it reaches the console only.
void Live::report(const LivenessReport& report) {
    if (auto line = console_line(report); !line.empty()) diag::console(std::move(line));
    std::visit(
        [](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, WarmReport>) {
                diag::emit("liveness.warm", diagnostics::LEVEL_INFO, "sidecar reported warm",
                           {{"pid", r.pid}, {"tracked_s", seconds_f(r.tracked)}});
            } else if constexpr (std::is_same_v<T, WarmingCeiling>) {
                diag::emit("liveness.warming_ceiling", diagnostics::LEVEL_WARN, "warming regime ended by its ceiling",
                           {{"pid", r.pid}, {"tracked_s", seconds_f(r.tracked)}});
            } else if constexpr (std::is_same_v<T, PingFail> || std::is_same_v<T, TokenFail>) {
                constexpr bool ping = std::is_same_v<T, PingFail>;
                diag::emit(ping ? "liveness.ping_fail" : "liveness.token_fail", diagnostics::LEVEL_WARN,
                           ping ? "sidecar ping failed" : "sidecar token request failed",
                           {{"fails", r.fails},
                            {"threshold", FAIL_THRESHOLD},
                            {"regime", std::string(regime_name(r.regime))},
                            {"timeout_ms", static_cast<std::int64_t>(duration_cast<milliseconds>(r.timeout).count())}});
            } else if constexpr (std::is_same_v<T, KillHung>) {
                diag::emit("liveness.kill_hung", diagnostics::LEVEL_ERROR, "hung sidecar killed",
                           {{"pid", r.pid},
                            {"regime", std::string(regime_name(r.regime))},
                            {"fails", r.fails},
                            {"tracked_s", seconds_f(r.tracked)}});
            }
        },
        report);
}

std::optional<std::uint32_t> Live::pid() { return state_->copy_pid(); }
std::uint16_t Live::port() { return state_->port.load(); }
bool Live::shutdown() { return state_->shutdown.load(); }
bool Live::strict_probe(std::uint16_t port) { return liveness::strict_probe(port, timings_.strict_timeout); }
bool Live::token_probe(std::uint16_t port) {
    return liveness::token_probe(port, sidecar_token::TOKEN(), timings_.token_timeout);
}

WarmingOutcome Live::warming_probe(std::uint32_t pid, std::uint16_t port) {
    WarmingContext ctx;
    ctx.port = port;
    ctx.shutdown = [this] { return state_->shutdown.load(); };
    // Both values must still match. An empty pid compares unequal to any number, so a service that
    // has stopped also makes the probe Abandoned.
    ctx.current = [this, pid, port] { return state_->copy_pid() == pid && state_->port.load() == port; };
    return liveness::warming_probe(ctx, timings_);
}

void Live::kill(std::uint32_t pid) { sidecar_identity::kill(pid, kill_timings_); }

void start(std::shared_ptr<SidecarState> state, LivenessTimings timings, KillTimings kill_timings) {
    try {
        // The thread holds its own copies of the timings and a share of the state, so the state
        // outlives the caller for as long as the probe runs. Nobody joins the thread; the shutdown
        // flag in the state is what ends run.
        std::thread([state, timings, kill_timings] {
            Live env(state, timings, kill_timings);
            run(env, timings);
        }).detach();
    } catch (...) {
        // Without a probe the service still runs; only hangs go unnoticed.
        diag::console("[sidecar-liveness] could not start the liveness probe");
    }
}

}  // namespace sidecar::liveness
