/*
 * Tests the liveness check from the inside out: first the parser and the console text as plain
 * functions, then the loop, then the probes over real sockets. The loop gets its time, pid, port
 * and probe results from FakeEnv, so hours pass without waiting. A scenario fills the queues and
 * stop_at, calls run, and then reads what FakeEnv recorded. The socket tests use ScriptedServer
 * and real time, with the shortened limits of quick().
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "sidecar/liveness.h"
#include "scripted_server.h"

namespace {

namespace lv = sidecar::liveness;
using namespace std::chrono_literals;
using lv::Verdict;

// ------------------------------------------------------------------ the response parser

TEST(LivenessParse, ResponseTable) {
    // The at_end flag decides what missing bytes mean: while more may come the answer is
    // Incomplete, but once the stream has ended the same bytes are Malformed. An answer with
    // status 200 whose body is no JSON, or has no true or false under data.warming, still counts
    // as answered, with no flag. A length counts body bytes: 26 covers {"data":{"warming":false}}
    // exactly, so "trailing" is ignored. The huge length is treated as unusable; taken as a number
    // it would make the short body Malformed.
    struct Case {
        std::string bytes;
        bool at_end;
        Verdict verdict;
    } cases[] = {
        {"", false, Verdict::Incomplete},
        {"", true, Verdict::Malformed},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false, Verdict::Incomplete},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", true, Verdict::Malformed},
        {"HTTP/1.1 503 Busy\r\n\r\n", false, Verdict::Malformed},
        {"HTTP/1.1 401 No\r\n\r\n{}", true, Verdict::Malformed},
        {"HTTP/2.0 200 OK\r\n\r\n", true, Verdict::Malformed},
        {"HTTP/1.0 200\r\n\r\n", true, Verdict::AnsweredNoFlag},  // twelve bytes of header are enough
        {"HTTP/1.0 20\r\n\r\n", true, Verdict::Malformed},
        {"HTTP/1.1 200 OK\r\nContent-Length: 34\r\n\r\n{\"data\":{\"warming\":true},\"x\":1234}", false,
         Verdict::AnsweredWarming},
        {"HTTP/1.1 200 OK\r\ncontent-LENGTH: 26\r\n\r\n{\"data\":{\"warming\":false}}trailing", false,
         Verdict::AnsweredWarm},
        {"HTTP/1.0 200 OK\r\nContent-Length: 40\r\n\r\n{\"data\":{\"warming\":false}}", false, Verdict::Incomplete},
        {"HTTP/1.0 200 OK\r\nContent-Length: 40\r\n\r\n{\"data\":{\"warming\":false}}", true, Verdict::Malformed},
        // Without a usable length the body runs to the end of the stream.
        {"HTTP/1.1 200 OK\r\n\r\n{\"data\":{\"warming\":false}}", false, Verdict::Incomplete},
        {"HTTP/1.1 200 OK\r\n\r\n{\"data\":{\"warming\":false}}", true, Verdict::AnsweredWarm},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\nContent-Length: +26\r\n\r\n{\"data\":{\"warming\":false}}", false,
         Verdict::AnsweredWarm},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n{\"data\":{\"warming\":true}}", true, Verdict::AnsweredWarming},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n{}", true, Verdict::AnsweredNoFlag},
        {"HTTP/1.1 200 OK\r\nNoColonHere\r\nContent-Length: 2\r\n\r\n{}", false, Verdict::AnsweredNoFlag},
        {"HTTP/1.1 200 OK\r\n\r\nnot json", true, Verdict::AnsweredNoFlag},
        {"HTTP/1.1 200 OK\r\n\r\n{\"data\":{\"warming\":\"yes\"}}", true, Verdict::AnsweredNoFlag},
        {"HTTP/1.1 200 OK\r\n\r\n{\"warming\":false}", true, Verdict::AnsweredNoFlag},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lv::parse_response(c.bytes, c.at_end), c.verdict) << c.bytes << " at_end=" << c.at_end;
}

TEST(LivenessParse, RequestIsExactlyTheFiftyEightBytes) {
    EXPECT_EQ(lv::PING_REQUEST.size(), 58u);
    EXPECT_EQ(lv::PING_REQUEST, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST(LivenessReportText, ConsoleLines) {
    // Durations are shortened for the console: 42,340 ms shows as 42.3s in the warm report, while
    // 1,800,400 ms shows as 1800s in the ceiling report. A Tracking without a pid gives an empty
    // text.
    EXPECT_EQ(lv::console_line(lv::Tracking{77}), "[sidecar-liveness] tracking pid=77; grace 30s");
    EXPECT_EQ(lv::console_line(lv::Tracking{std::nullopt}), "");
    EXPECT_EQ(lv::console_line(lv::WarmReport{7, 42'340ms}),
              "[sidecar-liveness] pid=7 reports warm after 42.3s; strict probes from here");
    EXPECT_EQ(lv::console_line(lv::WarmingCeiling{7, 1800'400ms}),
              "[sidecar-liveness] pid=7 still not warm after 1800s; the ceiling ends its warming regime");
    EXPECT_EQ(lv::console_line(lv::PingFail{lv::Regime::Warming, 7, 2, 30s}),
              "[sidecar-liveness] /ping failed (2/3) [warming, 30s]");
    EXPECT_EQ(lv::console_line(lv::TokenFail{lv::Regime::Ceiling, 7, 1, 10s}),
              "[sidecar-liveness] /health with the token failed (1/3) [ceiling, 10s]");
    EXPECT_EQ(lv::console_line(lv::KillHung{lv::Regime::Warm, 7, 3, 100s}),
              "[sidecar-liveness] sidecar hung - killing pid=7 [warm regime, 3 failed probes]");
}

// ------------------------------------------------------------------ the loop on a fake clock

class FakeEnv : public lv::Env {
public:
    // Moved forward by sleep and by failed probes; a probe that is answered takes no time.
    lv::Duration now{0};
    // Empty while no service runs.
    std::optional<std::uint32_t> pid_value;
    // Zero stands for a port that is not known yet, and the loop must not probe it.
    std::uint16_t port_value = 0;
    bool shutdown_value = false;
    // Probe outcomes in order; once exhausted the probe answers "still warming" / true.
    std::deque<lv::WarmingOutcome> warming;
    std::deque<bool> strict;
    std::deque<bool> token;
    // Everything the loop reported, in order; of() picks one kind out of it.
    std::vector<lv::LivenessReport> reports;
    std::vector<std::pair<lv::Duration, std::uint32_t>> kills;
    // Start times of the probes, noted before a failure adds its time-out to the clock.
    std::vector<lv::Duration> warming_calls, strict_calls, token_calls;
    // Counts answered pings, so that a test can check that each was followed by one token request.
    std::size_t strict_answered = 0;
    std::function<void(FakeEnv&)> on_sleep;  // lets a scenario change the state as time passes
    // Ends the scenario. A service that keeps answering would otherwise let the loop run on, as
    // only a shutdown stops it.
    lv::Duration stop_at{std::chrono::hours(2)};

    lv::Duration elapsed() override { return now; }
    // The clock moves first, then the hook runs, then the end is checked. A pid changed by the
    // hook is thus in place when the loop next looks at it. The result is false once shutdown is
    // set, which tells the loop to stop.
    bool sleep(lv::Duration d) override {
        now += d;
        if (on_sleep) on_sleep(*this);
        if (now >= stop_at) shutdown_value = true;
        return !shutdown_value;
    }
    void report(const lv::LivenessReport& r) override { reports.push_back(r); }
    std::optional<std::uint32_t> pid() override { return pid_value; }
    std::uint16_t port() override { return port_value; }
    bool shutdown() override { return shutdown_value; }
    bool strict_probe(std::uint16_t) override {
        strict_calls.push_back(now);
        bool ok = true;
        if (!strict.empty()) {
            ok = strict.front();
            strict.pop_front();
        }
        // A failed ping uses up the 5 s that the loop reports as its time-out.
        if (!ok) now += 5s;
        // Adds 1 for an answered ping and 0 for a failed one.
        strict_answered += ok;
        return ok;
    }
    bool token_probe(std::uint16_t) override {
        token_calls.push_back(now);
        bool ok = true;
        if (!token.empty()) {
            ok = token.front();
            token.pop_front();
        }
        if (!ok) now += 10s;  // an unanswered request uses its time-out
        return ok;
    }
    lv::WarmingOutcome warming_probe(std::uint32_t, std::uint16_t) override {
        warming_calls.push_back(now);
        auto out = lv::WarmingOutcome::StillWarming;
        if (!warming.empty()) {
            out = warming.front();
            warming.pop_front();
        }
        if (out == lv::WarmingOutcome::Failed) now += 30s;  // a failed warming probe uses its budget
        return out;
    }
    // Only notes the call and leaves pid_value alone: the process seems to survive unless a
    // scenario changes the pid in on_sleep.
    void kill(std::uint32_t pid) override { kills.emplace_back(now, pid); }

    // Copies the reports of type T in their order; get_if gives null for the other kinds, which
    // are skipped.
    template <typename T>
    std::vector<T> of() const {
        std::vector<T> out;
        for (const auto& r : reports)
            if (auto* x = std::get_if<T>(&r)) out.push_back(*x);
        return out;
    }
};

TEST(LivenessLoop, AServiceWithoutAPortIsNeverProbed) {
    FakeEnv env;
    env.pid_value = 10;
    // Ten minutes is far beyond the 30 s grace, so the missing port alone explains why no probe
    // was made. The pid is still reported as tracked.
    env.stop_at = 10min;
    lv::run(env);
    EXPECT_TRUE(env.warming_calls.empty());
    EXPECT_TRUE(env.strict_calls.empty());
    ASSERT_EQ(env.of<lv::Tracking>().size(), 1u);
    EXPECT_EQ(env.of<lv::Tracking>()[0].pid, 10u);
}

TEST(LivenessLoop, WarmAnswerSwitchesToStrictProbesOnce) {
    FakeEnv env;
    env.pid_value = 10;
    env.port_value = 5000;
    env.warming = {lv::WarmingOutcome::StillWarming, lv::WarmingOutcome::Warm};
    env.stop_at = 2min;
    lv::run(env);
    // Grace 30 s, then warming probes every 10 s until warm, then strict probes.
    ASSERT_EQ(env.warming_calls.size(), 2u);
    EXPECT_EQ(env.warming_calls[0], 30s);
    EXPECT_EQ(env.warming_calls[1], 40s);
    ASSERT_EQ(env.of<lv::WarmReport>().size(), 1u);
    // Counted from the moment the pid was first seen, here time 0, and not from the end of the
    // grace.
    EXPECT_EQ(env.of<lv::WarmReport>()[0].tracked, 40s);
    ASSERT_FALSE(env.strict_calls.empty());
    EXPECT_EQ(env.strict_calls[0], 50s);
}

TEST(LivenessLoop, NoReadableFlagKeepsWarmingUntilTheCeiling) {
    FakeEnv env;
    env.pid_value = 10;
    env.port_value = 5000;
    // The warming queue is left empty, so each probe says StillWarming, which is also what a real
    // probe makes of an answer without a readable flag. The 30 s beyond the ceiling at 1800 s
    // leave time for strict probes to begin.
    env.stop_at = 1830s;
    lv::run(env);
    ASSERT_EQ(env.of<lv::WarmingCeiling>().size(), 1u);
    EXPECT_GE(env.of<lv::WarmingCeiling>()[0].tracked, 1800s);
    ASSERT_FALSE(env.strict_calls.empty());
    EXPECT_GE(env.strict_calls.front(), 1800s);
    EXPECT_LT(env.warming_calls.back(), 1800s);
}

TEST(LivenessLoop, ThreeWarmingFailuresKillNoEarlierThan110s) {
    FakeEnv env;
    env.pid_value = 10;
    env.port_value = 5000;
    env.warming = {lv::WarmingOutcome::Failed, lv::WarmingOutcome::Failed, lv::WarmingOutcome::Failed};
    env.stop_at = 200s;
    lv::run(env);
    auto fails = env.of<lv::PingFail>();
    ASSERT_EQ(fails.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(fails[i].fails, i + 1);
        EXPECT_EQ(fails[i].regime, lv::Regime::Warming);
        EXPECT_EQ(fails[i].timeout, 30s);
    }
    ASSERT_EQ(env.kills.size(), 1u);
    EXPECT_EQ(env.kills[0].second, 10u);
    // Each failure takes its 30 s budget, with a 10 s wait between two probes: 3 * 30 + 2 * 10 =
    // 110 s. The first probe starts at 30 s, so the kill comes at 140 s.
    EXPECT_GE(env.kills[0].first - env.warming_calls.front(), 110s);
    ASSERT_EQ(env.of<lv::KillHung>().size(), 1u);
    EXPECT_EQ(env.of<lv::KillHung>()[0].fails, 3u);
}

TEST(LivenessLoop, SamePidAfterAKillIsKilledAgainAtTheNextFailure) {
    FakeEnv env;
    env.pid_value = 10;
    env.port_value = 5000;
    env.warming = {lv::WarmingOutcome::Warm};
    // Failures one to three lead to the first kill. The pid stays the same, so the count goes on
    // to 4, which is already past the limit, and one more failure is enough for the second kill.
    env.strict = {false, false, false, false};
    env.stop_at = 300s;
    lv::run(env);
    auto fails = env.of<lv::PingFail>();
    ASSERT_GE(fails.size(), 4u);
    EXPECT_EQ(fails[3].fails, 4u);
    EXPECT_EQ(fails[3].regime, lv::Regime::Warm);
    EXPECT_EQ(fails[3].timeout, 5s);
    ASSERT_EQ(env.kills.size(), 2u);
    // The wait after the first kill lasted its 15 s; the second kill followed the next probe.
    EXPECT_GE(env.kills[1].first - env.kills[0].first, 15s);
    // A wait of 15 s and a failed ping of 5 s make 20 s. Another grace or three fresh failures
    // would go well past this bound.
    EXPECT_LE(env.kills[1].first - env.kills[0].first, 21s);
}

TEST(LivenessLoop, ANewPidAfterAKillStartsAFreshGrace) {
    FakeEnv env;
    env.pid_value = 10;
    env.port_value = 5000;
    // Three failures end pid 10 and the fourth is left for pid 11. If the count were carried over,
    // that one would be number 4 and bring a second kill.
    env.warming = {lv::WarmingOutcome::Failed, lv::WarmingOutcome::Failed, lv::WarmingOutcome::Failed,
                   lv::WarmingOutcome::Failed};
    env.on_sleep = [](FakeEnv& e) {
        if (!e.kills.empty()) e.pid_value = 11;  // the watchdog respawned it
    };
    env.stop_at = 250s;
    lv::run(env);
    ASSERT_EQ(env.kills.size(), 1u);
    auto tracking = env.of<lv::Tracking>();
    ASSERT_EQ(tracking.size(), 2u);
    EXPECT_EQ(tracking[1].pid, 11u);
    // The fourth failure belongs to the new pid and counts from 1.
    auto fails = env.of<lv::PingFail>();
    ASSERT_EQ(fails.size(), 4u);
    EXPECT_EQ(fails[3].fails, 1u);
    EXPECT_EQ(fails[3].pid, 11u);
}

TEST(LivenessLoop, AVanishedAndReturnedPidIsTreatedAsNew) {
    FakeEnv env;
    env.pid_value = 10;
    env.port_value = 5000;
    // Counts the loop's sleeps, so the pid is gone for exactly one of them.
    int sleeps = 0;
    env.on_sleep = [&](FakeEnv& e) {
        ++sleeps;
        if (sleeps == 3) e.pid_value.reset();
        if (sleeps == 4) e.pid_value = 10;
    };
    env.stop_at = 200s;
    lv::run(env);
    auto tracking = env.of<lv::Tracking>();
    // Three reports are needed: the pid, its absence, and the pid again. The same number after a
    // gap may belong to another process, as systems reuse pids.
    ASSERT_GE(tracking.size(), 3u);
    EXPECT_EQ(tracking[0].pid, 10u);
    EXPECT_FALSE(tracking[1].pid);
    EXPECT_EQ(tracking[2].pid, 10u);
}

TEST(LivenessLoop, AbandonedProbeIsNotCounted) {
    FakeEnv env;
    env.pid_value = 10;
    env.port_value = 5000;
    // The loop must go on after the abandoned probe, and the real failure that follows must be
    // number 1; if both counted, it would be number 2.
    env.warming = {lv::WarmingOutcome::Abandoned, lv::WarmingOutcome::Failed};
    env.stop_at = 100s;
    lv::run(env);
    auto fails = env.of<lv::PingFail>();
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].fails, 1u);
}

TEST(LivenessLoop, AnUnansweredTokenRequestCountsAsAFailedProbe) {
    struct Case {
        const char* name;
        std::deque<bool> strict, token;
        std::size_t kills, ping_fails, token_fails;
    } cases[] = {
        {"three unanswered token requests in a row", {}, {false, false, false}, 1, 0, 3},
        {"an answer between them starts the count again", {}, {false, false, true, false, false}, 0, 0, 4},
        {"failed pings and token requests count together", {false, true, true}, {false, false}, 1, 1, 2},
        {"a ping that failed is followed by no token request", {false, false, false}, {}, 1, 3, 0},
    };
    for (const auto& c : cases) {
        FakeEnv env;
        env.pid_value = 10;
        env.port_value = 5000;
        env.warming = {lv::WarmingOutcome::Warm};
        env.strict = c.strict;
        env.token = c.token;
        env.stop_at = 300s;
        lv::run(env);
        EXPECT_EQ(env.kills.size(), c.kills) << c.name;
        EXPECT_EQ(env.of<lv::PingFail>().size(), c.ping_fails) << c.name;
        auto token_fails = env.of<lv::TokenFail>();
        EXPECT_EQ(token_fails.size(), c.token_fails) << c.name;
        for (const auto& f : token_fails) {
            EXPECT_EQ(f.regime, lv::Regime::Warm) << c.name;
            EXPECT_EQ(f.timeout, 10s) << c.name;
        }
        // Only after an answered ping, and never while the service warms up.
        EXPECT_EQ(env.token_calls.size(), env.strict_answered) << c.name;
        if (c.kills) {
            auto hung = env.of<lv::KillHung>();
            ASSERT_FALSE(hung.empty()) << c.name;
            EXPECT_EQ(hung[0].fails, 3u) << c.name;
        }
    }
}

TEST(LivenessLoop, ShutdownEndsTheLoop) {
    FakeEnv env;
    // Set before the first pass, so the loop has to return without reporting anything.
    env.shutdown_value = true;
    lv::run(env);
    EXPECT_TRUE(env.reports.empty());
}

// ------------------------------------------------------------------ the probes on real sockets

using sidecar_test::ScriptedServer;

// The length must match the body byte for byte: false is one letter longer than true, hence 26
// here and 25 below. With a larger number the probe would wait for bytes that do not come.
const std::string ok_warm = "HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\n{\"data\":{\"warming\":false}}";
const std::string ok_warming = "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n{\"data\":{\"warming\":true}}";

// Limits for probes that run in real time. The budget of 1500 ms has room for many retries 50 ms
// apart, so a test can see several attempts and still end soon.
sidecar::LivenessTimings quick() {
    sidecar::LivenessTimings t;
    t.warming_budget = 1500ms;
    t.warming_retry = 50ms;
    t.warming_connect = 200ms;
    t.warming_read = 100ms;
    t.strict_timeout = 1s;
    return t;
}

TEST(LivenessProbe, StrictProbeSendsTheRequestAndNeedsOnlyTheStatusLine) {
    // The decision needs twelve bytes, "HTTP/1.x 200", and no line end. "HTTP/1.1 20" has eleven
    // and fails when the stream ends.
    struct Case {
        std::string reply;
        bool ok;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", true},
        {"HTTP/1.0 200", true},
        {"HTTP/1.1 503 Unavailable\r\n\r\n", false},
        {"HTTP/2.0 200 OK\r\n\r\n", false},
        {"HTTP/1.1 20", false},
    };
    for (const auto& c : cases) {
        ScriptedServer srv({{c.reply}});
        EXPECT_EQ(lv::strict_probe(srv.port(), 1s), c.ok) << c.reply;
        // Exactly one request: a strict probe does not try again, since repeating is left to the
        // loop. The check also guards the index below.
        ASSERT_EQ(srv.requests().size(), 1u);
        EXPECT_EQ(srv.requests()[0], lv::PING_REQUEST);
    }
}

TEST(LivenessProbe, TokenProbeSendsTheTokenAndNeedsAnyStatusLineInTime) {
    // Any three-digit status will do, even 401 or 503. What fails is a cut status, another
    // protocol, or an answer after 600 ms when the limit is 300 ms.
    struct Case {
        sidecar_test::ScriptedServer::Reply reply;
        bool ok;
    } cases[] = {
        {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"}, true},
        {{"HTTP/1.0 401 Unauthorized\r\n\r\n"}, true},  // answered: the probe asks for an answer, not a verdict
        {{"HTTP/1.1 503"}, true},
        {{"HTTP/1.1 20"}, false},
        {{"SSH-2.0-x\r\n\r\n"}, false},
        {{"HTTP/1.1 200 OK\r\n\r\n", 600ms}, false},  // later than the time-out
    };
    for (const auto& c : cases) {
        ScriptedServer srv({c.reply});
        EXPECT_EQ(lv::token_probe(srv.port(), "secret", 300ms), c.ok) << c.reply.bytes;
        ASSERT_EQ(srv.requests().size(), 1u);
        EXPECT_EQ(srv.requests()[0],
                  "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer secret\r\n"
                  "Connection: close\r\n\r\n");
    }
}

TEST(LivenessProbe, StrictProbeFailsOnAClosedPort) {
    std::uint16_t port;
    {
        // The inner scope destroys the server before the probe starts. What remains is a port
        // number that was in use a moment ago and on which nothing should listen now.
        ScriptedServer srv({});
        port = srv.port();
    }
    EXPECT_FALSE(lv::strict_probe(port, 500ms));
}

TEST(LivenessProbe, WarmingProbeReadsTheFlag) {
    ScriptedServer warm({{ok_warm}});
    EXPECT_EQ(lv::warming_probe({warm.port(), {}, {}}, quick()), lv::WarmingOutcome::Warm);
    ScriptedServer warming({{ok_warming}});
    EXPECT_EQ(lv::warming_probe({warming.port(), {}, {}}, quick()), lv::WarmingOutcome::StillWarming);
    // An answer that is no JSON proves that the service is alive, so the result is StillWarming
    // and not Failed.
    ScriptedServer plain({{"HTTP/1.1 200 OK\r\n\r\nnot json"}});
    EXPECT_EQ(lv::warming_probe({plain.port(), {}, {}}, quick()), lv::WarmingOutcome::StillWarming);
}

TEST(LivenessProbe, WarmingProbeRetriesA503AndAShortBodyWithinItsBudget) {
    // The second reply promises 90 body bytes but sends 8 and ends, which the parser calls
    // Malformed. Like the 503 it costs one attempt, and the third reply settles the result, hence
    // three requests.
    ScriptedServer srv({{"HTTP/1.1 503 Busy\r\n\r\n"},
                        {"HTTP/1.1 200 OK\r\nContent-Length: 90\r\n\r\n{\"data\":"},
                        {ok_warm}});
    EXPECT_EQ(lv::warming_probe({srv.port(), {}, {}}, quick()), lv::WarmingOutcome::Warm);
    EXPECT_EQ(srv.requests().size(), 3u);
    for (const auto& r : srv.requests()) EXPECT_EQ(r, lv::PING_REQUEST);
}

TEST(LivenessProbe, WarmingProbeFailsWhenTheBudgetRunsOut) {
    ScriptedServer srv({{"HTTP/1.1 503 Busy\r\n\r\n"}});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(lv::warming_probe({srv.port(), {}, {}}, quick()), lv::WarmingOutcome::Failed);
    // The bound lies 100 ms below the budget in quick(), so the probe may end slightly early but
    // must not give up after the first 503.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
    EXPECT_GE(srv.requests().size(), 2u);
}

TEST(LivenessProbe, WarmingProbeIsAbandonedWhenThePidMovesOn) {
    ScriptedServer srv({{ok_warm, 300ms}});
    // Written by the mover and read through the callback during the probe, so it must be atomic.
    std::atomic<bool> current{true};
    std::thread mover([&] {
        std::this_thread::sleep_for(100ms);
        current = false;
    });
    // The pid moves on after 100 ms and the reply comes after 300 ms, so the probe has to ask the
    // callback while it is still waiting. Asking only at the start would return Warm.
    auto out = lv::warming_probe({srv.port(), {}, [&] { return current.load(); }}, quick());
    // Joined before the check, because the thread uses a local variable and a std::thread
    // destroyed while joinable ends the program.
    mover.join();
    EXPECT_EQ(out, lv::WarmingOutcome::Abandoned);
}

}  // namespace
