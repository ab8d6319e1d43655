/*
 * Checks how the processes of a service are recognised by the SONVEX_SIDECAR_INSTANCE entry in
 * their environment, and how they are then stopped. The first tests feed fixed text to the /proc
 * parsers; the later ones start real shells whose children inherit the marker. Tests that kill
 * first wait until the expected processes are visible, since a shell needs time to start its
 * children. They then reap the shell on a second thread while the kill runs, because an ended
 * child stays a zombie until its parent waits for it.
 */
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
    // Splitting at the first parenthesis would take "ird" for the state. Counted from the last
    // one, the state is first, the parent 77 second, the flags 4194304 seventh and the start time
    // 987654 twentieth.
    auto info = id::parse_stat(line);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->state, 'S');
    EXPECT_EQ(info->ppid, 77u);
    EXPECT_EQ(info->flags, 4194304u);
    EXPECT_EQ(info->start_ticks, 987654u);
    EXPECT_FALSE(info->env_end);  // a line this short does not say
    EXPECT_FALSE(info->zombie());
    auto zombie = id::parse_stat("9 (x) Z 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 55 0 0");
    ASSERT_TRUE(zombie);
    EXPECT_TRUE(zombie->zombie());
    // This line ends before the flags and the start time, so it is refused as a whole instead of
    // giving a partly filled result.
    EXPECT_FALSE(id::parse_stat("9 (x) S 1 2"));
    EXPECT_FALSE(id::parse_stat("no parenthesis"));
}

// A whole line as the kernel writes it, with the flags and where the environment ends.
std::string stat_line(char state, std::uint64_t flags, std::uint64_t env_end) {
    // Only the state, the flags and the end of the environment vary. That last address is the
    // second field from the end, just before the exit code.
    return "31688 (cat) " + std::string(1, state) + " 31665 31665 12036 0 -1 " + std::to_string(flags) +
           " 99 0 0 0 1 0 0 0 20 0 1 0 106424 3133440 413 18446744073709551615 94825272578048 94825272597929 "
           "140724828260528 0 0 0 0 0 0 0 0 0 17 7 0 0 0 0 0 94825272613936 94825272615552 94826018988032 "
           "140724828268999 140724828269019 140724828269019 " +
           std::to_string(env_end) + " 0\n";
}

// An address of 0 alone does not settle the matter, as a kernel thread and a zombie show it too;
// the flags and the state tell those apart. A non-zero address means that the memory is in place
// and the environment really is empty. A line too short to hold the address counts as no
// environment, so it does not ask for another read.
TEST(ProcStat, AnEmptyEnvironmentIsReadAgainOnlyWhileAnExecHasNoneInPlace) {
    const std::uint64_t kthread = 0x00200040;
    struct Case {
        const char* what;
        std::string line;
        id::EmptyEnviron expected;
    } cases[] = {
        {"between the images of an exec", stat_line('R', 4194304, 0), id::EmptyEnviron::Unsettled},
        {"started with an empty environment", stat_line('S', 4194304, 140724828270571),
         id::EmptyEnviron::NoEnvironment},
        {"a kernel thread", stat_line('I', kthread, 0), id::EmptyEnviron::NoEnvironment},
        {"a zombie", stat_line('Z', 4194316, 0), id::EmptyEnviron::Gone},
        {"a kernel that does not say", "9 (x) S 1 9 9 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 55 0 0",
         id::EmptyEnviron::NoEnvironment},
    };
    for (const auto& c : cases) {
        auto info = id::parse_stat(c.line);
        ASSERT_TRUE(info) << c.what;
        EXPECT_EQ(id::empty_environ(*info), c.expected) << c.what;
    }
    // The address needs more than 32 bits, so this also catches a field that would cut it short.
    EXPECT_EQ(id::parse_stat(stat_line('R', 4194304, 140724828270571))->env_end, 140724828270571u);
}

TEST(ProcEnviron, MarkerIsTheFirstInstanceEntryBeforeTheEnd) {
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes inside the literal; without it the string would end after
    // "A=1".
    EXPECT_EQ(id::marker_from_environ("A=1\0SONVEX_SIDECAR_INSTANCE=abc.0\0SONVEX_SIDECAR_INSTANCE=x\0"s), "abc.0");
    // Two NULs in a row make an empty entry, which ends the list, so the marker behind it is not
    // seen.
    EXPECT_FALSE(id::marker_from_environ("A=1\0\0SONVEX_SIDECAR_INSTANCE=late\0"s));
    EXPECT_FALSE(id::marker_from_environ("XSONVEX_SIDECAR_INSTANCE=a\0"s));
    EXPECT_EQ(id::marker_from_environ("SONVEX_SIDECAR_INSTANCE=\xff\0"s), "\xEF\xBF\xBD");
    EXPECT_EQ(id::pid_list({812, 815}), "[812, 815]");
}

TEST(ProcScan, SeesAChildsMarkerExecutableAndParent) {
    std::string tag = id::run_id::RUN() + ".scan-test";
    // With exec the shell is replaced by sleep under the same pid, and the environment carries
    // over, so the marker stays readable on that pid.
    pid_t pid = spawn_shell("exec sleep 30", {"SONVEX_SIDECAR_INSTANCE=" + tag});
    ASSERT_GT(pid, 0);
    // Until the exec is done the pid still shows another program, so the checks below have to wait
    // for it.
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

TEST(ProcScan, AProcessInTheMiddleOfAnExecStillShowsItsMarker) {
    // Every child of the tagged shell is forked with the marker and execs a new image at once; a
    // scan that meets one between its two images must not take it for a process without a marker.
    std::string tag = id::tag();
    pid_t shell = spawn_shell("while :; do /bin/true; done", {"SONVEX_SIDECAR_INSTANCE=" + tag});
    ASSERT_GT(shell, 0);
    ASSERT_TRUE(sidecar_test::eventually([&] { return !sidecar_test::tagged(tag).empty(); }));
    int children_seen = 0;
    // The gap between two images is very short, so many scans are needed for a fair chance of
    // meeting a child inside it.
    for (int round = 0; round < 300; ++round) {
        for (const auto& p : id::scan()) {
            if (p.pid == static_cast<std::uint32_t>(shell)) continue;
            if (p.marker == tag) {
                ++children_seen;
                continue;
            }
            auto info = id::proc_info(p.pid);
            // The parent pid identifies a child of the shell without relying on the marker. A
            // process that ended since the scan gives no info and is passed over.
            if (info && info->ppid == static_cast<std::uint32_t>(shell))
                ADD_FAILURE() << "child " << p.pid << " of the tagged shell scanned without its marker";
        }
    }
    ::kill(shell, SIGKILL);
    sidecar_test::reap(shell);
    // Without this the test would also pass if no scan had ever met a child.
    EXPECT_GT(children_seen, 0);
}

TEST(Terminate, KillStopsTheServiceAndItsInheritedWorkers) {
    std::string tag = id::tag();
    // The "service" starts a worker that inherits its environment.
    pid_t pid = spawn_shell("sleep 30 & sleep 30 & wait", {"SONVEX_SIDECAR_INSTANCE=" + tag});
    ASSERT_GT(pid, 0);
    // Registering ties the pid to its tag. The kill below is given only the pid, and the workers
    // have pids of their own, so the tag is what links them to it.
    id::register_spawn(pid, tag);
    // The three are the shell and its two background sleeps.
    ASSERT_TRUE(sidecar_test::eventually([&] { return sidecar_test::tagged(tag).size() == 3; }));
    std::thread reaper([pid] { int s; ::waitpid(pid, &s, 0); });
    id::kill(pid, fast);
    reaper.join();
    EXPECT_TRUE(sidecar_test::tagged(tag).empty());
    EXPECT_FALSE(id::spawn_marker(pid));  // a clean kill forgets the spawn
}

TEST(Terminate, AServiceIgnoringSigtermIsKilledAfterTheGrace) {
    std::string tag = id::tag();
    // An ignored signal stays ignored across fork and exec, so the sleep disregards SIGTERM as
    // well as the shell. That is why both of the processes found are counted as killed after the
    // grace. The last sleep keeps the shell busy if the first one ends before it.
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
    // A pid can be used again, so a process is identified by pid and start time together. Moving
    // the start time by one is enough to make this a different process: nothing is found and no
    // signal is sent.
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
    // The same call with the registered pid does end the process, so its survival above was due to
    // the pid given and not to the setup.
    id::kill(pid, fast);
    reaper.join();
    EXPECT_FALSE(running(pid));
}

}  // namespace
