/*
 * Checks how a caller obtains the sidecar's port and token, and how the state keeps the child's
 * pid. The endpoint tests call get_sidecar_endpoint with a fault lookup and a time limit, and set
 * or clear the port through signal_port_ready and clear_port, before the call or while other
 * threads wait. The remaining tests cover the shape and stability of the token and run id, and the
 * difference between copying and taking a pid.
 */
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "sidecar/state.h"
#include "sidecar/token.h"

namespace {

using namespace std::chrono_literals;
using sidecar::SidecarState;

sidecar::FaultKindLookup no_fault() {
    return [] { return std::optional<std::string>(); };
}
sidecar::FaultKindLookup fault(std::string kind) {
    // The kind is captured by value, since the returned lambda outlives the parameter.
    return [kind] { return std::optional<std::string>(kind); };
}

TEST(Endpoint, KnownPortAnswersAtOnceEvenWithAFaultOnRecord) {
    SidecarState state("/d");
    sidecar::signal_port_ready(state, 4321);
    auto ep = sidecar::get_sidecar_endpoint(state, fault("sidecar_start_failed"), 10s);
    ASSERT_TRUE(ep.has_value()) << ep.error();
    EXPECT_EQ(ep->port, 4321);
    EXPECT_EQ(ep->token, sidecar::sidecar_token::TOKEN());
    EXPECT_EQ(ep->to_json().dump(), "{\"port\":4321,\"token\":\"" + ep->token + "\"}");
}

// The limit is 30 s but the answer must come within 5 s, which shows that the fault ended the call
// and not the timeout.
TEST(Endpoint, FaultWithoutPortFailsAtOnce) {
    SidecarState state("/d");
    auto started = std::chrono::steady_clock::now();
    auto ep = sidecar::get_sidecar_endpoint(state, fault("sidecar_start_failed"), 30s);
    ASSERT_FALSE(ep.has_value());
    EXPECT_EQ(ep.error(), "sidecar is not coming: launch failed (sidecar_start_failed)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Endpoint, TimesOutWithoutAPort) {
    SidecarState state("/d");
    auto ep = sidecar::get_sidecar_endpoint(state, no_fault(), 50ms);
    ASSERT_FALSE(ep.has_value());
    EXPECT_EQ(ep.error(), "timed out waiting for sidecar to report its port");
}

TEST(Endpoint, TwoWaitersWakeOnOneSignalAndSeeTheNewPort) {
    SidecarState state("/d");
    // A respawn in progress: the old port was cleared.
    sidecar::signal_port_ready(state, 1111);
    sidecar::clear_port(state);
    EXPECT_EQ(state.port.load(), 0);
    auto a = std::async(std::launch::async, [&] { return sidecar::get_sidecar_endpoint(state, no_fault(), 20s); });
    auto b = std::async(std::launch::async, [&] { return sidecar::get_sidecar_endpoint(state, no_fault(), 20s); });
    // Gives both threads time to begin waiting. A late one would still pass, because the port
    // stays set after the signal.
    std::this_thread::sleep_for(50ms);
    sidecar::signal_port_ready(state, 2222);
    auto ra = a.get();
    auto rb = b.get();
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(ra->port, 2222);
    EXPECT_EQ(rb->port, 2222);
    EXPECT_EQ(ra->token, rb->token);
}

TEST(Endpoint, AFaultPublishedDuringTheWaitDoesNotEndIt) {
    SidecarState state("/d");
    std::atomic<bool> faulted{false};
    // Answers no fault for about the first 30 ms, then a fault. The call must still deliver the
    // port signalled later.
    auto lookup = [&] { return faulted ? std::optional<std::string>("sidecar_start_failed") : std::nullopt; };
    auto f = std::async(std::launch::async, [&] { return sidecar::get_sidecar_endpoint(state, lookup, 20s); });
    std::this_thread::sleep_for(30ms);
    faulted = true;
    std::this_thread::sleep_for(30ms);
    sidecar::signal_port_ready(state, 3333);
    auto r = f.get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->port, 3333);
}

TEST(Endpoint, TaskFailureText) {
    EXPECT_EQ(sidecar::port_wait_task_failed("cancelled"), "port wait task failed: cancelled");
}

TEST(Secrets, TokenAndRunIdShapesAreStableWithinARun) {
    const std::string token = sidecar::sidecar_token::TOKEN();
    const std::string run = sidecar::sidecar_identity::run_id::RUN();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
    EXPECT_TRUE(std::regex_match(run, std::regex("[0-9a-f]{32}"))) << run;
    // Concurrent first users all see the same value.
    std::vector<std::future<std::string>> users;
    for (int i = 0; i < 8; ++i)
        users.push_back(std::async(std::launch::async, [] { return sidecar::sidecar_token::TOKEN(); }));
    for (auto& u : users) EXPECT_EQ(u.get(), token);
    // The token has 64 digits and the run id 32, so only the token's first half is compared; whole
    // strings of different length would differ anyway.
    EXPECT_NE(token.substr(0, 32), run);
}

TEST(Secrets, RandomHexDiffersBetweenCalls) {
    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) seen.insert(sidecar::random_hex(16));
    // The set drops duplicates, so a size of 16 means that no two calls gave the same text.
    EXPECT_EQ(seen.size(), 16u);
}

// Copying leaves the pid in place, while taking it empties the slot, so the final copy finds none.
TEST(State, PidTakeLeavesNone) {
    SidecarState state("/d");
    EXPECT_FALSE(state.take_pid());
    state.store_pid(42);
    EXPECT_EQ(state.copy_pid(), 42u);
    EXPECT_EQ(state.take_pid(), 42u);
    EXPECT_FALSE(state.copy_pid());
}

}  // namespace
