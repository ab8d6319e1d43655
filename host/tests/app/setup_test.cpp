#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/launch_context.h"
#include "app/setup.h"
#include "app/startup_fault.h"
#include "shell_fakes.h"

using namespace shell_test;
namespace fs = std::filesystem;

namespace {

// Neighbours that only log their calls into the recorder's call log, so the log shows the order
// of records and calls together.
struct Recording {
    // Set by Fixture before setup runs; the callbacks follow this pointer only when they are
    // called.
    FakeDiag* diag = nullptr;
    app::ModelsCheck verdict = app::ModelsCheck::Shipped;
    std::optional<app::HealParams> params = app::HealParams{.models_base = "https://models.example/"};
    app::SidecarConfig started_with;
    // Compared with the test's own thread id to tell a start made inside on_setup from one made on
    // the heal thread.
    std::thread::id start_thread;
    bool heal_busy_at_thread_start = false;
    std::optional<app::HealParams> heal_got;
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;

    // Takes the recorder's mutex, not mu, because emit appends to the same list under it and the
    // heal thread may log as well.
    void log(const std::string& s) {
        std::lock_guard lock(diag->mu);
        diag->calls.push_back(s);
    }

    // The callbacks capture this object and read verdict and params when called, so a test may
    // still change them after the application is built. The object must stay in place and outlive
    // the application.
    app::Neighbours make() {
        app::Neighbours n;
        n.report_feed_binding = [this](app::Application&) { log("feed_binding"); };
        n.start_output_watcher = [this](app::Application&) { log("output_watcher"); };
        n.models_check = [this](const fs::path&, const fs::path&) {
            log("models_check");
            return verdict;
        };
        n.orphan_cleanup = [this](const fs::path&, const fs::path&) { log("orphan_cleanup"); };
        n.heal_params = [this](app::Application&, const fs::path&, const fs::path&) {
            log("heal_params");
            return params;
        };
        n.start_or_report = [this](app::Application&, app::startup_fault::State&, const app::SidecarConfig& c,
                                   std::shared_ptr<app::SidecarState>) {
            log("start_or_report");
            // Everything a test reads after wait_started is written before this lock is released,
            // including heal_got from the heal thread, so the waiting thread sees complete values.
            std::lock_guard lock(mu);
            started_with = c;
            start_thread = std::this_thread::get_id();
            started = true;
            cv.notify_all();
        };
        n.startup_heal = [this](app::Application& a, app::StartupHealJob job) {
            // Read before the flag is cleared below: it shows that setup marked the heal busy
            // before the job began to run.
            heal_busy_at_thread_start = job.heal->busy.load();
            heal_got = job.params;
            log("startup_heal");
            job.heal->busy.store(false);
            // The heal job itself has to start the service. Without this call wait_started would
            // run out its ten seconds.
            a.neighbours().start_or_report(a, *job.fault, job.config, job.sidecar);
        };
        n.orphan_delete = [this](const fs::path&) { log("orphan_delete"); };
        n.stop_current_sidecar = [this](app::SidecarState&) -> std::optional<std::string> {
            log("stop_current_sidecar");
            return std::nullopt;
        };
        return n;
    }

    void wait_started() {
        // The started flag covers a start that came before the wait, whose notification nobody
        // heard. After ten seconds the wait just ends, and the checks that follow see the unset
        // values.
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return started; });
    }
};

struct SetupTest : ::testing::Test {
    fs::path dir = shell_test::unique_test_dir("setup-test");
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // The resources folder exists but is empty, with neither models nor an executable; the data
    // folder is left for setup to create.
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir / "resources");
    }
};

// Builds an application whose neighbours log into its own recorder.
struct Fixture {
    // Declared before the application because the application's callbacks point into it; members
    // are destroyed in reverse order.
    Recording rec;
    FakeDiag diag;
    FakeEvents events;
    app::Runtime runtime{1, 1};
    std::unique_ptr<app::Application> application;

    explicit Fixture(app::ShellDirs dirs, app::ModelsCheck verdict = app::ModelsCheck::Shipped,
                     const std::function<void(app::Neighbours&)>& adjust = {}) {
        rec.diag = &diag;
        rec.verdict = verdict;
        app::Neighbours n = rec.make();
        // Runs after the logging set is complete, so a test can swap one neighbour and keep the
        // others logging.
        if (adjust) adjust(n);
        application = std::make_unique<app::Application>(test_context(), events, diag, runtime, std::move(dirs), n);
    }
    ~Fixture() {
        // The application goes first, while the runtime, the recorder and the callbacks' target
        // that its heal thread may use still exist.
        application.reset();  // joins the heal thread
        runtime.shutdown();
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(diag.mu);
        return diag.calls;
    }
};

}  // namespace

TEST_F(SetupTest, RunsItsStepsInOrderAndStartsTheServiceWithTheBundledModels) {
    Fixture f(app::ShellDirs{dir / "data" / "nested", dir / "resources"});
    ::testing::internal::CaptureStderr();
    app::on_setup(*f.application);
    ::testing::internal::GetCapturedStderr();

    // The whole list is compared, so an extra call fails too: with shipped models neither
    // heal_params nor startup_heal may appear.
    EXPECT_EQ(f.calls(), (std::vector<std::string>{"diag.init", "feed_binding", "record app.start", "output_watcher",
                                                   "models_check", "orphan_cleanup", "start_or_report"}));
    EXPECT_TRUE(fs::is_directory(dir / "data" / "nested"));
    EXPECT_EQ(f.diag.init_dirs, (std::vector<fs::path>{dir / "data" / "nested"}));
    EXPECT_EQ(f.rec.started_with.models, dir / "resources" / "models");
    EXPECT_EQ(f.rec.started_with.exe, dir / "resources" / "binaries" / "sonvex-ornit-sidecar" / "sonvex-ornit-sidecar");
    EXPECT_EQ(f.rec.started_with.data_dir, dir / "data" / "nested");
    // With no heal to wait for, the service is started inside on_setup, so no wait is needed here.
    EXPECT_EQ(f.rec.start_thread, std::this_thread::get_id());

    auto& states = f.application->states();
    ASSERT_NE(states.get<app::startup_fault::State>(), nullptr);
    ASSERT_NE(states.get<app::HealState>(), nullptr);
    ASSERT_NE(states.get<app::SidecarState>(), nullptr);
    EXPECT_EQ(states.get<app::SidecarState>()->data_dir, dir / "data" / "nested");
    EXPECT_EQ(states.get<app::HealState>()->current().to_json().dump(),
              R"({"phase":"idle","modelsVersion":"sonvex-models-v1","canRetry":false})");
    EXPECT_FALSE(states.get<app::startup_fault::State>()->get().has_value());
}

TEST_F(SetupTest, TheStartRecordNamesThisSystem) {
    Fixture f(app::ShellDirs{dir / "data", dir / "resources"});
    app::on_setup(*f.application);
    auto recs = f.diag.snapshot();
    auto it = std::find_if(recs.begin(), recs.end(), [](const Record& r) { return r.event == "app.start"; });
    ASSERT_NE(it, recs.end());
    EXPECT_EQ(it->level, 30);
    EXPECT_EQ(it->msg, "app started");
    EXPECT_EQ(it->text("app_version"), "1.0.2");
    EXPECT_EQ(it->text("variant"), "ornit");
    EXPECT_EQ(it->text("os"), "linux");
    EXPECT_FALSE(it->text("arch").empty());
    // Only the presence is checked, as the value depends on the machine.
    EXPECT_NE(it->field("os_version"), nullptr);
}

TEST_F(SetupTest, CurrentDataModelsAreUsedWithoutAHeal) {
    Fixture f(app::ShellDirs{dir / "data", dir / "resources"}, app::ModelsCheck::Current);
    app::on_setup(*f.application);
    EXPECT_EQ(f.rec.started_with.models, dir / "data" / "models");
    auto calls = f.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "startup_heal"), 0);
}

TEST_F(SetupTest, MissingResourcesPublishAFaultAndStartNoService) {
    // The resources folder is given as an error instead of a path; its text comes back at the end
    // of the fault's detail.
    Fixture f(app::ShellDirs{dir / "data", std::unexpected(std::string("no bundle here"))});
    ::testing::internal::CaptureStderr();
    app::on_setup(*f.application);
    std::string err = ::testing::internal::GetCapturedStderr();

    auto calls = f.calls();
    // The log ends at the fault: no models check, no orphan cleanup and no start follow it.
    EXPECT_EQ(calls, (std::vector<std::string>{"diag.init", "feed_binding", "record app.start", "output_watcher",
                                               "record startup.fault"}));
    auto& states = f.application->states();
    // The heal and service states are registered on this path too, though no service was started.
    ASSERT_NE(states.get<app::HealState>(), nullptr);
    ASSERT_NE(states.get<app::SidecarState>(), nullptr);
    auto fault = states.get<app::startup_fault::State>()->get();
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->kind, app::startup_fault::FaultKind::ResourcesMissing);
    EXPECT_EQ(fault->detail, "cannot locate the application's Resources directory: no bundle here");
    EXPECT_NE(err.find("[startup-fault] kind=resources_missing"), std::string::npos);
    auto events = f.events.snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "startup:fault");
}

TEST_F(SetupTest, MissingModelsHealOnAThreadAndStartTheServiceAfterwards) {
    // Both verdicts must take the same path: heal first, then start from the data folder, never
    // from the resources.
    for (auto verdict : {app::ModelsCheck::Missing, app::ModelsCheck::Stale}) {
        Fixture f(app::ShellDirs{dir / "data", dir / "resources"}, verdict);
        app::on_setup(*f.application);
        f.rec.wait_started();
        EXPECT_TRUE(f.rec.heal_busy_at_thread_start);
        ASSERT_TRUE(f.rec.heal_got.has_value());
        EXPECT_EQ(f.rec.heal_got->models_base, "https://models.example/");
        EXPECT_EQ(f.rec.started_with.models, dir / "data" / "models");
        EXPECT_NE(f.rec.start_thread, std::this_thread::get_id());
        auto heal = f.application->states().get<app::HealState>();
        // Declared after f, so the lock is released before f's destructor joins the heal thread.
        std::lock_guard lock(heal->mu);
        EXPECT_EQ(heal->params->models_base, "https://models.example/");
    }
}

TEST_F(SetupTest, WithoutTheServiceExecutableTheStartIsAFaultAndTheEndpointSaysSoAtOnce) {
    fs::create_directories(dir / "resources" / "models");
    // Puts the required models file in place, so that the missing executable is what fails.
    std::ofstream(dir / "resources" / "models" / std::string(models_heal::REQUIRED_FILE)) << "{}";
    TestApp t(app::ShellDirs{dir / "data", dir / "resources"});
    ::testing::internal::CaptureStderr();
    app::on_setup(t.application);
    // invoke throws when no answer comes within ten seconds, so a command that kept waiting for a
    // service would fail the test here.
    auto answer = invoke(t.application, "get_sidecar_endpoint", app::Json::object());
    ::testing::internal::GetCapturedStderr();
    auto fault = t.application.states().get<app::startup_fault::State>()->get();
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->kind, app::startup_fault::FaultKind::SidecarStartFailed);
    // On Linux this reads "failed to spawn sidecar: No such file or directory".
    EXPECT_EQ(fault->detail, std::string("failed to spawn sidecar: ") + std::strerror(ENOENT));
    EXPECT_EQ(error_text(answer), "sidecar is not coming: launch failed (sidecar_start_failed)");
    auto recs = t.diag.snapshot();
    EXPECT_TRUE(std::any_of(recs.begin(), recs.end(), [](const Record& r) {
        return r.event == "ipc.command_error" && r.text("command") == "get_sidecar_endpoint";
    }));
}

TEST_F(SetupTest, MissingModelsWithoutADownloadSourceSayWhyAndStillStartTheService) {
    // Nothing in the resources or the data directory holds models.
    // The real start-up heal of this build, between logging neighbours.
    Fixture f(app::ShellDirs{dir / "data", dir / "resources"}, app::ModelsCheck::Missing,
              [](app::Neighbours& n) { n.startup_heal = app::default_neighbours().startup_heal; });
    // Takes effect although the application is already built, since the heal_params callback reads
    // it during on_setup.
    f.rec.params = std::nullopt;
    app::on_setup(*f.application);
    f.rec.wait_started();
    EXPECT_EQ(f.rec.started_with.models, dir / "data" / "models");
    auto heal = f.application->states().get<app::HealState>();
    // wait_started returns once the start is recorded, so the heal must have cleared busy and set
    // its final snapshot before it starts the service.
    EXPECT_FALSE(heal->busy.load());
    EXPECT_EQ(heal->current().to_json(), models_heal::no_download_snapshot().to_json());
    auto events = f.events.snapshot();
    // Exactly one event: the heal goes straight to failed, with no progress reported before it.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "models-heal:state");
    EXPECT_EQ(events[0].payload["phase"], "failed");
    EXPECT_EQ(events[0].payload["error"],
              "This build has no update endpoint configured, so the sound-matching models cannot be downloaded. "
              "Reinstall from the full installer.");
    EXPECT_EQ(events[0].payload["canRetry"], false);
    EXPECT_EQ(error_text(invoke(*f.application, "retry_models_heal", app::Json::object())),
              "model recovery is not available in this build");
}

// The five letters must stand together: "xxornitxx" matches, while the space in "Orn it" breaks
// the run. Case is ignored for plain letters, but the Ö in "ÖRNIT" does not count as an O, and an
// empty name falls to plenda.
TEST(BuildVariant, OrnitAnywhereInAnyCaseElsePlenda) {
    struct Case {
        const char* name;
        const char* variant;
    } cases[] = {{"Sonvex Ornit", "ornit"}, {"SONVEX ORNIT", "ornit"}, {"xxornitxx", "ornit"}, {"OrNiT", "ornit"},
                 {"Sonvex Plenda", "plenda"}, {"Orn it", "plenda"}, {"", "plenda"}, {"ÖRNIT", "plenda"}};
    for (const auto& c : cases) EXPECT_EQ(app::build_variant(c.name), c.variant) << c.name;
}
