// The heal threads and commands around a heal run, with the run itself replaced: the retry's
// refusals, the flags it clears whatever ends the run (an exception included), the start-up
// thread's service start, and the exit cancelling a heal that still runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "app/clean_exit.h"
#include "app/heal_threads.h"
#include "app/setup.h"
#include "app/startup_fault.h"
#include "shell_fakes.h"

using namespace shell_test;
namespace fs = std::filesystem;
using models_heal::HealPhase;

namespace {

// Polls the condition every 5 ms until it holds or the limit passes. The last check after the loop
// catches a condition that came true during the final sleep. The steady clock keeps the limit
// unaffected by changes to the system time.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Runs the real retry, start-up and exit code against a replaced heal run and a replaced service
// start. The fixture shares ownership of the heal and sidecar states with the application, so
// tests can set their flags directly and still read them after the application is gone.
struct HealThreads : ::testing::Test {
    fs::path dir = unique_test_dir("heal-threads");
    // What the replaced run does; it sees the context and may publish and call the stop.
    std::function<models_heal::HealOutcome(const models_heal::HealCtx&, const models_heal::OnSnapshot&,
                                           const models_heal::StopService&)>
        body;
    // Atomic because a retry's run counts itself on a heal thread while the test reads the value
    // from its own.
    std::atomic<int> runs{0};
    std::atomic<int> service_starts{0};
    std::unique_ptr<TestApp> t;
    std::shared_ptr<app::HealState> heal = std::make_shared<app::HealState>();
    std::shared_ptr<app::SidecarState> sidecar;

    void SetUp() override {
        fs::create_directories(dir);
        sidecar = std::make_shared<app::SidecarState>(dir);
        app::Neighbours n = test_neighbours();
        // The lambda looks up body at the time of the call, so a test can set or swap it after
        // SetUp. A test that lets a run begin must set it first, since calling an empty
        // std::function throws.
        n.run_heal = [this](const models_heal::HealCtx& ctx, const models_heal::OnSnapshot& publish,
                            const models_heal::StopService& stop) {
            ++runs;
            return body(ctx, publish, stop);
        };
        n.start_or_report = [this](app::Application&, app::startup_fault::State&, const app::SidecarConfig&,
                                   std::shared_ptr<app::SidecarState>) { ++service_starts; };
        // Returns at once, so code that pauses between steps doesn't slow the tests.
        n.pause = [](std::chrono::milliseconds) {};
        t = std::make_unique<TestApp>(app::ShellDirs{dir / "data", dir / "res"}, n);
        // The application manages the same objects the fixture holds, not copies: a flag set
        // through heal or sidecar is the one the commands see.
        t->application.states().manage(heal);
        t->application.states().manage(sidecar);
    }
    void TearDown() override {
        // This must come first: the heal threads use the fixture's members and may use the
        // directory, which is removed next.
        t.reset();  // joins the heal threads
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Gives the heal state the parameters without which a retry is refused. They are written under
    // the state's mutex because heal threads share that state.
    void give_params() {
        std::lock_guard lock(heal->mu);
        heal->params = app::HealParams{"", (dir / "data" / "models").string(), "http://127.0.0.1:9/", "key", true};
    }
    std::optional<app::CommandAnswer> retry() { return invoke(t->application, "retry_models_heal", app::Json::object()); }
};

TEST_F(HealThreads, RetryIsRefusedWithoutADownloadSourceAndWhileAHealRuns) {
    // No parameters have been given yet, so the command is refused before it reaches the run, as
    // the zero count below confirms.
    EXPECT_EQ(error_text(retry()), "model recovery is not available in this build");
    EXPECT_EQ(runs.load(), 0);

    give_params();
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // Holds the first run open until the test releases it, so the second retry is certain to meet
    // a running heal rather than depend on timing.
    body = [&](const models_heal::HealCtx&, const models_heal::OnSnapshot&, const models_heal::StopService&) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return models_heal::HealOutcome::ok();
    };
    EXPECT_EQ(ok_value(retry()), app::Json(nullptr));
    // Asked right after the first retry was answered, so busy has to be set by the time that
    // answer arrives, not at some later point in the run.
    EXPECT_EQ(error_text(retry()), "a model download is already running");
    {
        // The flag changes under the mutex the waiting run uses; otherwise the notification could
        // fall between its check and its wait and be lost.
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(eventually([&] { return !heal->busy.load(); }));
    // release stays true, so this second run passes its wait immediately.
    EXPECT_EQ(ok_value(retry()), app::Json(nullptr)) << "a finished heal lets the next retry in";
    // The body refers to this test's local mutex, condition variable and flag, so the last run has
    // to be finished with them before the test returns.
    ASSERT_TRUE(eventually([&] { return !heal->busy.load(); }));
    // Two accepted retries ran; the refused one in between never reached the run.
    EXPECT_EQ(runs.load(), 2);
}

TEST_F(HealThreads, ARetryClearsTheCancelFlagAndReleasesHoldAndBusyEvenWhenItsRunThrows) {
    give_params();
    heal->cancel.store(true);  // a cancel pressed while nothing ran
    // Starts as true so that the false expected below can only come from the body having read a
    // cleared flag.
    bool cancel_seen = true;
    std::string version;
    body = [&](const models_heal::HealCtx& ctx, const models_heal::OnSnapshot&,
               const models_heal::StopService& stop) -> models_heal::HealOutcome {
        cancel_seen = ctx.cancel->load();
        version = ctx.app_version;
        stop();  // the service is held from here on
        EXPECT_TRUE(sidecar->hold.load());
        throw std::runtime_error("boom");
    };
    ::testing::internal::CaptureStderr();
    // The retry is answered with success even though its run throws: the failure travels through
    // the stored state and the event instead.
    EXPECT_EQ(ok_value(retry()), app::Json(nullptr));
    ASSERT_TRUE(eventually([&] { return !heal->busy.load(); }));
    // Events and records belong to the test application, so they are copied out before it is
    // destroyed.
    auto events = t->events.snapshot();
    auto records = t->diag.snapshot();
    t.reset();  // joins the retry thread, so its outcome line is written
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(cancel_seen);
    EXPECT_EQ(version, "1.0.2");
    EXPECT_FALSE(sidecar->hold.load());
    EXPECT_FALSE(heal->busy.load());
    // The heal state outlives the application through the fixture's own pointer. The exception
    // text "boom" has become the error "model heal failed: boom", with a further retry allowed.
    auto stored = heal->current();
    EXPECT_EQ(stored.phase, HealPhase::Failed);
    EXPECT_EQ(stored.error, "model heal failed: boom");
    EXPECT_TRUE(stored.can_retry);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "models-heal:state");
    // The last event carries the same state that is stored, so a page that listens and one that
    // asks see the same failure.
    EXPECT_EQ(events.back().payload, stored.to_json());
    EXPECT_NE(err.find("[models-heal] retry outcome: Failed { error: \"model heal failed: boom\", stale_present: false }\n"),
              std::string::npos)
        << err;
    // The exception was caught, and still recorded as the panic it is.
    auto panic = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.event == "app.panic"; });
    ASSERT_NE(panic, records.end());
    EXPECT_EQ(panic->level, 60);
    EXPECT_EQ(panic->text("panic_msg"), "boom");
    EXPECT_EQ(panic->text("payload_class"), "owned_text");
}

TEST_F(HealThreads, TheStartUpThreadStartsTheServiceAfterItsRunHoweverTheRunEnded) {
    app::StartupHealJob job{heal, sidecar, std::make_shared<app::startup_fault::State>(),
                            app::SidecarConfig{dir, dir / "data" / "models", dir / "exe"},
                            app::HealParams{"", (dir / "data" / "models").string(), "http://127.0.0.1:9/", "key"}};
    body = [&](const models_heal::HealCtx&, const models_heal::OnSnapshot& publish,
               const models_heal::StopService&) -> models_heal::HealOutcome {
        publish(models_heal::HealSnapshot::at(HealPhase::Checking));
        throw std::runtime_error("disk on fire");
    };
    // The caller marks the heal as busy before the start-up run; run_startup_heal only has to
    // clear the flag at its end.
    heal->busy.store(true);
    ::testing::internal::CaptureStderr();
    // Called directly on the test's thread, so the results can be checked without polling.
    app::run_startup_heal(t->application, job);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(heal->busy.load());
    EXPECT_EQ(service_starts.load(), 1);
    EXPECT_EQ(heal->current().error, "model heal failed: disk on fire");
    EXPECT_NE(err.find("[models-heal] startup outcome: Failed { error: \"model heal failed: disk on fire\""),
              std::string::npos)
        << err;

    // Once the exit has begun, the thread ends without starting a service.
    body = [](const models_heal::HealCtx&, const models_heal::OnSnapshot&, const models_heal::StopService&) {
        // This run ends with an ordinary failed outcome instead of an exception, the other way a
        // heal can fail.
        return models_heal::HealOutcome::failed("download cancelled", false);
    };
    sidecar->shutdown.store(true);
    heal->busy.store(true);
    ::testing::internal::CaptureStderr();
    app::run_startup_heal(t->application, job);
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(heal->busy.load());
    // Still 1 from the first half: the shutdown flag kept the second run from starting the
    // service, yet busy was cleared.
    EXPECT_EQ(service_starts.load(), 1);
}

TEST_F(HealThreads, TheExitCancelsARunningHeal) {
    give_params();
    // Ends only when the cancel flag is set, and nothing but the exit sets it here. If on_exit
    // left the flag alone, the wait below would time out and joining the thread in TearDown would
    // hang.
    body = [](const models_heal::HealCtx& ctx, const models_heal::OnSnapshot&, const models_heal::StopService&) {
        while (!ctx.cancel->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return models_heal::HealOutcome::failed("download cancelled", false);
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ok_value(retry()), app::Json(nullptr));
    app::on_exit(t->application);
    EXPECT_TRUE(eventually([&] { return !heal->busy.load(); }));
    ::testing::internal::GetCapturedStderr();
}

TEST_F(HealThreads, APublishedSnapshotIsStoredBeforeItIsSentAndTheFaultSwitchReachesTheRun) {
    auto s = models_heal::HealSnapshot::at(HealPhase::Downloading);
    s.downloaded_bytes = 5;
    s.total_bytes = 9;
    app::publish_heal_snapshot(t->application, *heal, s);
    // The command answers from the stored snapshot, so this shows the publish kept it as well as
    // sending the event checked below.
    EXPECT_EQ(ok_value(invoke(t->application, "get_models_heal_state", app::Json::object())), app::Json(s.to_json()));
    auto events = t->events.snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "models-heal:state");
    EXPECT_EQ(events[0].payload, app::Json(s.to_json()));

    ::setenv(app::kHealFaultEnv, "no-exchange,swap-rename", 1);
    // The fault switch is read while the context is built, so the variable can be unset straight
    // afterwards and doesn't reach other tests.
    auto ctx = app::heal_context(t->application, heal, app::HealParams{"s", "d", "b", "k", true});
    ::unsetenv(app::kHealFaultEnv);
    EXPECT_TRUE(ctx.faults.no_exchange && ctx.faults.fail_move_in);
    // The context points at the heal state's own flag, not a copy, which is how a cancel set later
    // reaches a run already under way.
    EXPECT_EQ(ctx.cancel.get(), &heal->cancel);
    EXPECT_EQ(ctx.models_base, "b");
    EXPECT_TRUE(ctx.allow_http);
}

}  // namespace
