// The runtime's pools: a waiting piece of work never holds up the next one, idle threads retire,
// and the exit stops accepting work without waiting for what still runs.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "app/dispatcher.h"
#include "app/runtime.h"
#include "app/startup_fault.h"
#include "shell_fakes.h"
#include "sidecar/state.h"

using namespace shell_test;
using namespace std::chrono_literals;

namespace {

// Work that blocks until the test opens the gate.
class Gate {
public:
    // Counts itself before it blocks, so wait_for_waiters can tell that the work has really
    // started. Waiters for the count and for the opening share one condition variable, hence
    // notify_all.
    void wait() {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    // The gate never closes again, so work arriving later passes straight through.
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    // Answers false after 10 s, so a pool that holds work back fails the test instead of hanging
    // it.
    bool wait_for_waiters(int n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    // Never goes down: it counts arrivals, not those still blocked.
    int waiting_ = 0;
    bool open_ = false;
};

bool eventually(const std::function<bool()>& cond) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

}  // namespace

TEST(GrowingPool, WaitingWorkNeverHoldsUpTheNextPiece) {
    // Even with 4 kept threads the four blocked pieces occupy them all, so the fifth needs a new
    // thread in each round.
    for (std::size_t kept : {0u, 1u, 4u}) {
        SCOPED_TRACE(kept);
        app::GrowingPool pool(kept, 10s);
        Gate gate;
        for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit([&] { gate.wait(); }));
        // All four must be running first; otherwise the fifth might find a free thread and prove
        // nothing.
        ASSERT_TRUE(gate.wait_for_waiters(4));
        std::promise<void> fifth;
        ASSERT_TRUE(pool.submit([&] { fifth.set_value(); }));
        EXPECT_EQ(fifth.get_future().wait_for(10s), std::future_status::ready) << "the fifth waited for the four";
        EXPECT_GE(pool.threads(), 5u);
        gate.open();
        // The work refers to the gate and the promise, which are destroyed before the pool, so it
        // must have ended by here. The gate is opened first, as drain waits for running work.
        pool.drain();
    }
}

TEST(GrowingPool, IdleThreadsRetireDownToTheKeptOnes) {
    app::GrowingPool pool(1, 50ms);
    Gate gate;
    for (int i = 0; i < 6; ++i) pool.submit([&] { gate.wait(); });
    // Six pieces blocked at the same time need six threads, which makes the exact count below
    // certain.
    ASSERT_TRUE(gate.wait_for_waiters(6));
    EXPECT_EQ(pool.threads(), 6u);
    gate.open();
    EXPECT_TRUE(eventually([&] { return pool.threads() == 1; })) << pool.threads();
    // The kept thread stays and takes new work.
    std::promise<void> later;
    pool.submit([&] { later.set_value(); });
    EXPECT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
    // Still one: the kept thread took the work and no second one was started for it.
    EXPECT_EQ(pool.threads(), 1u);
}

TEST(GrowingPool, AfterStopAcceptingNewWorkIsRefusedAndRunningWorkGoesOn) {
    app::GrowingPool pool(0, 10s);
    Gate gate;
    std::atomic<bool> finished{false};
    pool.submit([&] {
        gate.wait();
        finished = true;
    });
    ASSERT_TRUE(gate.wait_for_waiters(1));
    pool.stop_accepting();  // returns at once: nothing is waited for
    EXPECT_FALSE(pool.submit([] {}));
    // The piece is still held at the gate, which shows that stop_accepting did not wait for it.
    EXPECT_FALSE(finished.load());
    gate.open();
    pool.drain();
    EXPECT_TRUE(finished.load());
}

TEST(RuntimeDispatch, FourEndpointWaitsDoNotHoldUpAFifthPooledCommand) {
    TestApp t(app::ShellDirs{std::unexpected(std::string("none")), std::unexpected(std::string("none"))});
    // No port has been announced in this state, so the endpoint commands have to wait.
    auto state = std::make_shared<app::SidecarState>(std::filesystem::temp_directory_path());
    t.application.states().manage(state);
    t.application.states().manage(std::make_shared<app::startup_fault::State>());

    // The answers may arrive on several pool threads at once, so the list needs a lock.
    std::mutex mu;
    std::vector<app::CommandAnswer> endpoints;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(app::dispatch(t.application, "get_sidecar_endpoint", app::Json::object(), [&](app::CommandAnswer a) {
            std::lock_guard lock(mu);
            endpoints.push_back(std::move(a));
        }));
    }
    std::this_thread::sleep_for(20ms);  // let the four reach their wait
    const auto sent = std::chrono::steady_clock::now();
    std::promise<app::CommandAnswer> fifth;
    ASSERT_TRUE(app::dispatch(t.application, "missing_source_paths", {{"paths", app::Json::array()}},
                              [&](app::CommandAnswer a) { fifth.set_value(std::move(a)); }));
    auto answer = fifth.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_EQ(ok_value(answer.get()), app::Json::array());
    {
        // The block releases the lock before the wait further down takes it again on this same
        // thread.
        std::lock_guard lock(mu);
        // An empty list means all four were still waiting when the fifth answer came.
        EXPECT_TRUE(endpoints.empty()) << "the fifth command answered only after an endpoint wait ended";
    }
    std::printf("[ measure ] a pooled command behind four endpoint waits answered after %.3f ms\n",
                waited.count() / 1000.0);

    // The port arrives: all four waits answer with it.
    sidecar::signal_port_ready(*state, 4321);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return endpoints.size() == 4;
    }));
    // Read without the lock: all four answers are in, so nothing adds to the list any more.
    for (const auto& a : endpoints) EXPECT_EQ(ok_value(a)["port"], 4321);
}
