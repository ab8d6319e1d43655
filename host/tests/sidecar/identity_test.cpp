#include <gtest/gtest.h>

#include <signal.h>

#include "sidecar/identity.h"
#include "sidecar/token.h"
#include "support.h"

namespace {

namespace id = sidecar::sidecar_identity;
using namespace std::chrono_literals;
using sidecar_test::running;
using sidecar_test::spawn_shell;

const sidecar::KillTimings fast{std::chrono::milliseconds(300), std::chrono::milliseconds(20), 40,
                                std::chrono::milliseconds(10)};

TEST(ProcStat, FieldsAfterTheLastParenthesis) {
    // The command name may itself hold ") " and digits.
    std::string line = "1234 (we) ird ) 5) S 77 1234 1234 0 -1 4194304 100 0 0 0 1 2 0 0 20 0 1 0 987654 0 0";
    auto info = id::parse_stat(line);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, 'S');
    EXPECT_EQ(info->ppid, 77u);
    EXPECT_EQ(info->start_ticks, 987654u);
    EXPECT_FALSE(info->zombie());
    auto zombie = id::parse_stat("9 (x) Z 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 55 0 0");
    ASSERT_TRUE(zombie);
    EXPECT_TRUE(zombie->zombie());
    EXPECT_FALSE(id::parse_stat("9 (x) S 1 2"));
    EXPECT_FALSE(id::parse_stat("no parenthesis"));
}

TEST(ProcEnviron, MarkerIsTheFirstInstanceEntryBeforeTheEnd) {
    using namespace std::string_literals;
    EXPECT_EQ(id::marker_from_environ("A=1\0SONVEX_SIDECAR_INSTANCE=abc.0\0SONVEX_SIDECAR_INSTANCE=x\0"s), "abc.0");
    EXPECT_FALSE(id::marker_from_environ("A=1\0\0SONVEX_SIDECAR_INSTANCE=late\0"s));
    EXPECT_FALSE(id::marker_from_environ("XSONVEX_SIDECAR_INSTANCE=a\0"s));
    EXPECT_EQ(id::marker_from_environ("SONVEX_SIDECAR_INSTANCE=\xff\0"s), "\xEF\xBF\xBD");
    EXPECT_EQ(id::pid_list({812, 815}), "[812, 815]");
}

TEST(ProcScan, SeesAChildsMarkerExecutableAndParent) {
    std::string tag = id::run_id::RUN() + ".scan-test";
    pid_t pid = spawn_shell("exec sleep 30", {"SONVEX_SIDECAR_INSTANCE=" + tag});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(sidecar_test::eventually([&] { return id::exec_path(pid) == "/usr/bin/sleep"; }));
    EXPECT_EQ(id::marker_of(pid), tag);
    auto scanned = id::scan();
    EXPECT_NE(std::find(scanned.begin(), scanned.end(), id::Proc{static_cast<std::uint32_t>(pid), tag}), scanned.end());
    auto info = id::proc_info(pid);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ppid, static_cast<std::uint32_t>(::getpid()));
    ::kill(pid, SIGKILL);
    sidecar_test::reap(pid);
}

TEST(Terminate, KillStopsTheServiceAndItsInheritedWorkers) {
    std::string tag = id::tag();
    // The "service" starts a worker that inherits its environment.
    pid_t pid = spawn_shell("sleep 30 & sleep 30 & wait", {"SONVEX_SIDECAR_INSTANCE=" + tag});
    ASSERT_GT(pid, 0);
    id::register_spawn(pid, tag);
    ASSERT_TRUE(sidecar_test::eventually([&] { return sidecar_test::tagged(tag).size() == 3; }));
    std::thread reaper([pid] { int s; ::waitpid(pid, &s, 0); });
    id::kill(pid, fast);
    reaper.join();
    EXPECT_TRUE(sidecar_test::tagged(tag).empty());
    EXPECT_FALSE(id::spawn_marker(pid));  // a clean kill forgets the spawn
}

TEST(Terminate, AServiceIgnoringSigtermIsKilledAfterTheGrace) {
    std::string tag = id::tag();
    pid_t pid = spawn_shell("trap '' TERM; sleep 30 & wait; sleep 30", {"SONVEX_SIDECAR_INSTANCE=" + tag});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(sidecar_test::eventually([&] { return sidecar_test::tagged(tag).size() == 2; }));
    std::thread reaper([pid] { int s; ::waitpid(pid, &s, 0); });
    auto select = [&](const std::vector<id::Proc>& procs) {
        std::vector<std::uint32_t> ids;
        for (const auto& p : procs)
            if (p.marker == tag) ids.push_back(p.pid);
        return ids;
    };
    auto report = id::terminate(select, std::nullopt, fast);
    reaper.join();
    EXPECT_EQ(report.found, 2u);
    EXPECT_EQ(report.killed_after_grace, 2u);
    EXPECT_TRUE(report.survivors.empty());
    EXPECT_FALSE(running(pid));
}

TEST(Terminate, AProcessWhoseStartTimeDoesNotMatchIsNeverSignalled) {
    // An unrelated program (no marker) that took over a recorded pid.
    pid_t pid = spawn_shell("exec sleep 30");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(sidecar_test::eventually([&] { return id::exec_path(pid) == "/usr/bin/sleep"; }));
    auto info = id::proc_info(pid);
    ASSERT_TRUE(info);
    auto report = id::terminate(id::kill_untagged(), id::Registered{static_cast<std::uint32_t>(pid), info->start_us + 1},
                                fast);
    EXPECT_EQ(report.found, 0u);
    EXPECT_TRUE(running(pid));
    // With the matching start time it is exactly that process that goes.
    std::thread reaper([pid] { int s; ::waitpid(pid, &s, 0); });
    report = id::terminate(id::kill_untagged(), id::Registered{static_cast<std::uint32_t>(pid), info->start_us}, fast);
    reaper.join();
    EXPECT_TRUE(report.survivors.empty());
    EXPECT_FALSE(running(pid));
}

TEST(Terminate, KillRunIgnoresThisRunAndTheEmptyId) {
    EXPECT_EQ(id::kill_run(id::run_id::RUN(), fast), 0u);
    EXPECT_EQ(id::kill_run("", fast), 0u);
}

TEST(Terminate, KillWithNoRegisteredSpawnTouchesNothingElse) {
    // Another running service of this run keeps its own tag and survives a kill of a stranger pid.
    std::string tag = id::tag();
    pid_t pid = spawn_shell("exec sleep 30", {"SONVEX_SIDECAR_INSTANCE=" + tag});
    ASSERT_GT(pid, 0);
    id::register_spawn(pid, tag);
    ASSERT_TRUE(sidecar_test::eventually([&] { return sidecar_test::tagged(tag).size() == 1; }));
    id::kill(999999, fast);
    EXPECT_TRUE(running(pid));
    std::thread reaper([pid] { int s; ::waitpid(pid, &s, 0); });
    id::kill(pid, fast);
    reaper.join();
    EXPECT_FALSE(running(pid));
}

}  // namespace
