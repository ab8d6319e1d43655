// The orderly stop of the search service: exit handling, update preparation, the clean-exit token
// and the stop before a models heal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>

#include "app/clean_exit.h"
#include "app/setup.h"
#include "shell_fakes.h"

using namespace shell_test;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Neighbours whose stops answer a scripted sequence of tags and log every call into the
// recorder's call log, so records and calls show up in one order.
struct ScriptedStops {
    FakeDiag* diag = nullptr;
    std::deque<std::optional<std::string>> tags;
    std::vector<std::chrono::milliseconds> pauses;
    int stops = 0;

    void log(const std::string& s) {
        std::lock_guard lock(diag->mu);
        diag->calls.push_back(s);
    }
    app::Neighbours make() {
        app::Neighbours n = test_neighbours();
        n.orphan_delete = [this](const fs::path&) { log("orphan_delete"); };
        n.stop_current_sidecar = [this](app::SidecarState& s) -> std::optional<std::string> {
            ++stops;
            log(std::string("stop shutdown=") + (s.shutdown.load() ? "1" : "0"));
            if (tags.empty()) return std::nullopt;
            auto t = tags.front();
            tags.pop_front();
            return t;
        };
        n.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
        return n;
    }
};

struct CleanExit : ::testing::Test {
    fs::path dir = unique_test_dir("clean-exit");
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(dir, ec);
    }
    std::vector<std::string> calls(FakeDiag& d) {
        std::lock_guard lock(d.mu);
        return d.calls;
    }
};

}  // namespace

TEST_F(CleanExit, TheTokenHoldsExactlyTheTagAndReachesTheDiskBeforeItReplacesTheOldOne) {
    // The usual umask, under which a file created for everyone to read would come out 0644.
    struct Umask {
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } usual_umask;
    std::ofstream(dir / ".ingest_clean_exit") << "old-tag";
    std::vector<std::string> ops_log;
    app::TokenFileOps real = app::system_token_file_ops();
    app::TokenFileOps ops = real;
    std::map<int, std::string> names;
    ops.open = [&](const char* p, int flags, mode_t mode) {
        int fd = real.open(p, flags, mode);
        names[fd] = fs::path(p) == dir ? "dir" : fs::path(p).filename().string();
        ops_log.push_back("open " + names[fd]);
        return fd;
    };
    ops.write = [&](int fd, const void* d, size_t n) {
        ops_log.push_back("write " + names[fd]);
        return real.write(fd, d, n);
    };
    ops.fsync = [&](int fd) {
        ops_log.push_back("fsync " + names[fd]);
        return real.fsync(fd);
    };
    ops.close = [&](int fd) {
        ops_log.push_back("close " + names[fd]);
        return real.close(fd);
    };
    ops.rename = [&](const char* a, const char* b) {
        ops_log.push_back("rename " + fs::path(a).filename().string() + " " + fs::path(b).filename().string());
        return real.rename(a, b);
    };
    FakeDiag diag;
    app::write_clean_exit_token(diag, dir, "0b3c9d2e-run.7", ops);

    EXPECT_EQ(slurp(dir / ".ingest_clean_exit"), "0b3c9d2e-run.7");
    EXPECT_FALSE(fs::exists(dir / ".ingest_clean_exit.tmp"));
    EXPECT_EQ(ops_log, (std::vector<std::string>{"open .ingest_clean_exit.tmp", "write .ingest_clean_exit.tmp",
                                                 "fsync .ingest_clean_exit.tmp", "close .ingest_clean_exit.tmp",
                                                 "rename .ingest_clean_exit.tmp .ingest_clean_exit", "open dir",
                                                 "fsync dir", "close dir"}));
    EXPECT_TRUE(diag.snapshot().empty());
    struct stat st {};
    ASSERT_EQ(::stat((dir / ".ingest_clean_exit").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "private, like the rest of the data directory";
}

TEST_F(CleanExit, AFailedStepKeepsTheOldTokenLeavesNoTemporaryFileAndIsRecorded) {
    struct Case {
        const char* name;
        int fail_errno;
        std::function<void(app::TokenFileOps&, int)> break_step;
    } cases[] = {
        // A read-only data directory.
        {"open", EACCES, [](app::TokenFileOps& o, int e) { o.open = [e](const char*, int, mode_t) { errno = e; return -1; }; }},
        {"write", ENOSPC, [](app::TokenFileOps& o, int e) { o.write = [e](int, const void*, size_t) { errno = e; return ssize_t(-1); }; }},
        {"fsync", EIO, [](app::TokenFileOps& o, int e) { o.fsync = [e](int) { errno = e; return -1; }; }},
        {"rename", EXDEV, [](app::TokenFileOps& o, int e) { o.rename = [e](const char*, const char*) { errno = e; return -1; }; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(dir / ".ingest_clean_exit", std::ios::trunc) << "old-tag";
        app::TokenFileOps ops = app::system_token_file_ops();
        c.break_step(ops, c.fail_errno);
        FakeDiag diag;
        app::write_clean_exit_token(diag, dir, "new-tag", ops);
        EXPECT_EQ(slurp(dir / ".ingest_clean_exit"), "old-tag");
        EXPECT_FALSE(fs::exists(dir / ".ingest_clean_exit.tmp"));
        auto recs = diag.snapshot();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].event, "app.clean_exit_token");
        EXPECT_EQ(recs[0].level, 40);
        EXPECT_EQ(recs[0].msg, "the clean-exit token could not be written");
        EXPECT_EQ(recs[0].text("error"), std::strerror(c.fail_errno));
    }
}

TEST_F(CleanExit, ExitRecordsRaisesTheFlagRemovesTheRecordAndStopsOnceInThatOrder) {
    struct Case {
        std::optional<std::string> tag;
        bool old_token;
        std::string token_after;
    } cases[] = {
        {std::string("run-1.0"), false, "run-1.0"},
        {std::string("run-1.3"), true, "run-1.3"},
        // Nothing was running (already stopped before an update): the earlier token stays.
        {std::nullopt, true, "from-update"},
        {std::nullopt, false, "<none>"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "data");
        fs::create_directories(dir / "data");
        if (c.old_token) std::ofstream(dir / "data" / ".ingest_clean_exit") << "from-update";
        ScriptedStops script;
        TestApp t(app::ShellDirs{dir / "data", dir / "res"}, script.make());
        script.diag = &t.diag;
        script.tags = {c.tag};
        auto state = std::make_shared<app::SidecarState>(dir / "data");
        t.application.states().manage(state);

        app::on_exit(t.application);

        EXPECT_EQ(calls(t.diag), (std::vector<std::string>{"record app.exit", "orphan_delete", "stop shutdown=1"}));
        EXPECT_EQ(script.stops, 1);
        auto recs = t.diag.snapshot();
        EXPECT_EQ(recs[0].level, 30);
        EXPECT_EQ(recs[0].msg, "app exited");
        ASSERT_NE(recs[0].field("clean"), nullptr);
        EXPECT_EQ(std::get<bool>(*recs[0].field("clean")), true);
        fs::path token = dir / "data" / ".ingest_clean_exit";
        EXPECT_EQ(fs::exists(token) ? slurp(token) : "<none>", c.token_after);
    }
}

TEST_F(CleanExit, ExitBeforeTheSetupStepOnlyRecords) {
    ScriptedStops script;
    TestApp t(app::ShellDirs{dir / "data", dir / "res"}, script.make());
    script.diag = &t.diag;
    app::on_exit(t.application);
    EXPECT_EQ(calls(t.diag), (std::vector<std::string>{"record app.exit"}));
}

TEST_F(CleanExit, UpdatePreparationStopsFiveTimesAndKeepsTheLastTagItSaw) {
    using T = std::optional<std::string>;
    struct Case {
        std::deque<T> tags;
        std::string token;
    } cases[] = {
        {{T("a.0"), T(), T(), T(), T()}, "a.0"},
        // The watchdog respawned between two stops: the later stop's tag wins.
        {{T("a.0"), T(), T("a.1"), T(), T()}, "a.1"},
        {{T(), T(), T(), T(), T()}, "<none>"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "data");
        fs::create_directories(dir / "data");
        ScriptedStops script;
        TestApp t(app::ShellDirs{dir / "data", dir / "res"}, script.make());
        script.diag = &t.diag;
        script.tags = c.tags;
        auto state = std::make_shared<app::SidecarState>(dir / "data");
        t.application.states().manage(state);

        auto answer = invoke(t.application, "prepare_for_update", app::Json::object());
        EXPECT_EQ(ok_value(answer), app::Json(nullptr));
        EXPECT_TRUE(state->shutdown.load());
        EXPECT_EQ(calls(t.diag), (std::vector<std::string>{"record updater.prepare", "orphan_delete",
                                                           "stop shutdown=1", "stop shutdown=1", "stop shutdown=1",
                                                           "stop shutdown=1", "stop shutdown=1"}));
        EXPECT_EQ(script.pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(250)));
        fs::path token = dir / "data" / ".ingest_clean_exit";
        EXPECT_EQ(fs::exists(token) ? slurp(token) : "<none>", c.token);
    }
}

TEST_F(CleanExit, UpdatePreparationWithoutTheSetupStepNamesTheMissingState) {
    TestApp t(app::ShellDirs{dir / "data", dir / "res"});
    EXPECT_EQ(error_text(invoke(t.application, "prepare_for_update", app::Json::object())),
              "state `state` is not managed for command `prepare_for_update`: the setup step has not registered it");
}

TEST_F(CleanExit, TheHealStopHoldsTheWatchdogKillsUnderThePidLockThenWaits) {
    app::SidecarState state(dir);
    state.pid = 4242;
    std::vector<std::string> log;
    app::stop_sidecar_for_heal(
        state,
        [&](std::uint32_t pid) {
            bool locked_elsewhere = !state.pid_mutex.try_lock();
            if (!locked_elsewhere) state.pid_mutex.unlock();
            log.push_back("kill " + std::to_string(pid) + (state.hold.load() ? " held" : " not-held") +
                          (locked_elsewhere ? " under-lock" : " unlocked"));
        },
        [&](std::chrono::milliseconds d) { log.push_back("pause " + std::to_string(d.count())); });
    EXPECT_EQ(log, (std::vector<std::string>{"kill 4242 held under-lock", "pause 1500"}));
    EXPECT_FALSE(state.pid.has_value());

    // No service running: nothing to kill, but the hold and the pause still happen.
    log.clear();
    state.hold = false;
    app::stop_sidecar_for_heal(state, [&](std::uint32_t) { log.push_back("kill"); },
                               [&](std::chrono::milliseconds d) { log.push_back("pause " + std::to_string(d.count())); });
    EXPECT_TRUE(state.hold.load());
    EXPECT_EQ(log, (std::vector<std::string>{"pause 1500"}));
}
