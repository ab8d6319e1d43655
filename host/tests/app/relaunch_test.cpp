// Relaunch: the helper's script, arguments and environment, the program it starts, a real helper
// run, and the command's order of record, spawn and exit request.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <thread>

#include "app/relaunch.h"
#include "shell_fakes.h"

using namespace shell_test;
namespace fs = std::filesystem;
namespace rl = app::relaunch;

namespace {

// The condition is tried once more after the limit, so a change during the last pause still
// counts.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

struct Relaunch : ::testing::Test {
    fs::path dir = unique_test_dir("relaunch");
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // A program that notes that it ran and whether `watched` still existed then; given the file
    // the helper notes its polls in, also how many lines that file held.
    fs::path marker_program(pid_t watched, const std::optional<fs::path>& polls = std::nullopt) {
        fs::path prog = dir / "started.sh";
        const std::string pid = std::to_string(watched);
        // A missing polls file counts as 0 lines, and tr drops the padding that some versions of
        // wc add. Without a polls file the marker line ends at the process id.
        const std::string counted =
            polls ? " after $(cat '" + polls->string() + "' 2>/dev/null | wc -l | tr -d ' ') polls" : "";
        // kill -0 sends no signal and only asks whether the process exists. The stream is a
        // temporary, closed at the end of this statement; a script still open for writing could
        // not be executed. The paths stand in single quotes, so they may hold spaces but no single
        // quote.
        std::ofstream(prog) << "#!/bin/sh\nif kill -0 " << pid << " 2>/dev/null; then echo \"started $0 beside " << pid
                            << counted << "\"; else echo \"started $0 after " << pid << counted << "\"; fi > '"
                            << (dir / "marker").string() << "'\n";
        fs::permissions(prog, fs::perms::owner_all);
        return prog;
    }
    // The marker's line once it is whole: the shell creates the file before it writes the line.
    std::optional<std::string> marker_line() {
        std::string line;
        const bool whole = eventually(
            [&] {
                // Opened anew on each try, as the file may not exist yet or may have grown since
                // the last look.
                std::ifstream in(dir / "marker");
                std::string text((std::istreambuf_iterator<char>(in)), {});
                if (text.empty() || text.back() != '\n') return false;
                line = text.substr(0, text.size() - 1);
                return true;
            },
            std::chrono::seconds(10));
        if (!whole) return std::nullopt;
        return line;
    }
};

}  // namespace

TEST(RelaunchPlan, TheHelperIsAShellWaitingForThisPidThenStartingTheProgram) {
    auto argv = rl::helper_argv(4242, "/opt/sonvex ornit/sonvex-ornit");
    ASSERT_EQ(argv.size(), 6u);
    EXPECT_EQ(argv[0], "/bin/sh");
    EXPECT_EQ(argv[1], "-c");
    EXPECT_EQ(argv[2], rl::wait_script(150));
    // After "sh -c script" the next argument becomes $0, so this name takes that place and the
    // process id and the program arrive as $1 and $2.
    EXPECT_EQ(argv[3], "sonvex-relaunch");
    EXPECT_EQ(argv[4], "4242");
    EXPECT_EQ(argv[5], "/opt/sonvex ornit/sonvex-ornit");
    // At most 150 pauses of 0.2 s, so about 30 s of waiting. "$2" is quoted, which keeps a path
    // with a space in one piece, and exec puts the program in the shell's place, so no helper
    // stays behind.
    EXPECT_EQ(rl::wait_script(150),
              "i=0\n"
              "while kill -0 \"$1\" 2>/dev/null && [ \"$i\" -lt 150 ]; do\n"
              "  /bin/sleep 0.2\n"
              "  i=$((i + 1))\n"
              "done\n"
              "exec \"$2\"\n");
}

TEST(RelaunchPlan, TheDevelopmentFaultSwitchesDoNotReachTheNewRun) {
    std::vector<std::string> host = {"HOME=/home/ada",
                                     "SONVEX_DEV_PLAYBACK_FAULT=stall",
                                     "SONVEX_DEV_PLAYBACK_FAULT_MS=5",
                                     "SONVEX_DEV_STARTUP_FAULT=1",
                                     "SONVEX_DEV_SIDECAR_FAULT=crash",
                                     "SONVEX_DEV_SIDECAR_PORT_TIMEOUT_MS=10",
                                     "SONVEX_NATIVE_FILL_FAULT_MS=20",
                                     "SONVEX_NATIVE_FILL_FAULT_MS_EXTRA=kept",
                                     "SONVEX_DEV_SIDECAR_FAULT",  // no '=': still the variable's name
                                     "SONVEX_DEV_MODELS_HEAL_FAULT=swap-crash",
                                     "SONVEX_UNDER_TEST=1",  // the new run is no test run
                                     "DISPLAY=:0"};
    // Names are compared whole, up to the '=': the one ending in _EXTRA merely begins like a
    // switch and is kept. The kept entries stay in their order.
    EXPECT_EQ(rl::helper_environment(host),
              (std::vector<std::string>{"HOME=/home/ada", "SONVEX_NATIVE_FILL_FAULT_MS_EXTRA=kept", "DISPLAY=:0"}));
}

TEST(RelaunchPlan, AnUpdatedProgramIsStartedFromItsPathNotAsTheDeletedFile) {
    // Linux adds " (deleted)" to the link of a running program whose file was removed or replaced,
    // as an update does. The ending is cut only when no file of the full name exists; a missing
    // file without the ending is passed on unchanged.
    struct Case {
        const char* link;
        bool exists;
        const char* program;
    } cases[] = {
        {"/opt/sonvex/sonvex-ornit", true, "/opt/sonvex/sonvex-ornit"},
        {"/opt/sonvex/sonvex-ornit (deleted)", false, "/opt/sonvex/sonvex-ornit"},
        // A file really named so is started as it is.
        {"/opt/sonvex/odd (deleted)", true, "/opt/sonvex/odd (deleted)"},
        {"/opt/sonvex/sonvex-ornit", false, "/opt/sonvex/sonvex-ornit"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rl::program_from_exe_link(c.link, [&](const fs::path&) { return c.exists; }), fs::path(c.program))
            << c.link;
    }
}

TEST_F(Relaunch, TheRealHelperWaitsForTheOldProcessToEndBeforeItStartsTheProgram) {
    // The old process lives until the test closes the pipe, however slowly the machine runs.
    int gate[2];
    // Close-on-exec keeps the helper from holding a copy of the write end; with such a copy open,
    // the old process would never see the pipe close.
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    pid_t old = ::fork();
    if (old == 0) {
        ::close(gate[1]);
        char byte;
        // The read blocks until the last write end is closed and then returns 0, which ends the
        // loop. Only an interrupted read is repeated.
        while (::read(gate[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(gate[0]);
    ASSERT_GT(old, 0);
    fs::path prog = marker_program(old);
    const bool spawned = rl::spawn_helper(rl::helper_argv(old, prog), rl::helper_environment({"PATH=/usr/bin:/bin"}))
                             .has_value();
    // Longer than one 0.2 s pause of the helper, so a helper that did not wait would have had time
    // to leave its marker.
    if (spawned) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Only noted here and checked after the old process is reaped: a failed ASSERT leaves the test
    // at once, and the child would stay blocked on the pipe.
    const bool early = fs::exists(dir / "marker");
    // End and reap the old process, so it does not linger as a zombie that kill -0 sees.
    ::close(gate[1]);
    ::waitpid(old, nullptr, 0);
    ASSERT_TRUE(spawned);
    EXPECT_FALSE(early) << "started while the old process was still alive";
    // "after" is the script's own finding that the process id was gone when the program started.
    EXPECT_EQ(marker_line(), "started " + prog.string() + " after " + std::to_string(old));
}

TEST_F(Relaunch, TheHelperGivesUpWaitingAfterItsPollsAndStartsTheProgramAnyway) {
    // This test process never ends during the test: the helper looks at it three times, pausing
    // as it always does after each look (and noting the look), then starts the program anyway.
    const fs::path polls = dir / "polls";
    // Takes the place of the script's usual pause: it adds one line to the polls file, then pauses
    // as usual.
    const std::string pause = "echo poll >> '" + polls.string() + "'; " + std::string(rl::kPollPause);
    fs::path prog = marker_program(::getpid(), polls);
    ASSERT_TRUE(rl::spawn_helper(rl::helper_argv(::getpid(), prog, 3, pause), {}));
    // The loop body runs with i at 0, 1 and 2, and at 3 the limit ends it, hence three lines.
    // "beside" shows that the watched process was still alive.
    EXPECT_EQ(marker_line(), "started " + prog.string() + " beside " + std::to_string(::getpid()) + " after 3 polls");
}

TEST_F(Relaunch, TheNewRunInheritsNoDescriptorOfTheOldOne) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);  // deliberately without close-on-exec
    // A copy made by dup2 never has close-on-exec set, so the descriptor would pass through to the
    // new program unless starting the helper closes it. The fixed number lets the script look for
    // it by name.
    ASSERT_EQ(::dup2(p[1], 200), 200);
    fs::path prog = dir / "fds.sh";
    std::ofstream(prog) << "#!/bin/sh\nif [ -e /proc/$$/fd/200 ]; then echo leaked; else echo closed; fi > '"
                        << (dir / "marker").string() << "'\n";
    fs::permissions(prog, fs::perms::owner_all);
    // No polls at all: the watched process is this test, which lives on, and the helper would
    // otherwise wait for it in vain.
    auto started = rl::spawn_helper(rl::helper_argv(::getpid(), prog, 0), {});
    ::close(200);
    ::close(p[0]);
    ::close(p[1]);
    ASSERT_TRUE(started);
    EXPECT_EQ(marker_line(), std::string("closed"));
}

TEST_F(Relaunch, AHelperThatCannotStartIsAnError) {
    // The failed start comes back as the result of the call itself, so the command can still
    // decide not to exit.
    auto r = rl::spawn_helper({(dir / "no-such-shell").string()}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("could not spawn relaunch helper: ") + std::strerror(ENOENT));
}

TEST_F(Relaunch, TheCommandRecordsStartsTheHelperThenAsksToExit) {
    std::vector<std::string> log;
    std::vector<std::string> seen_argv, seen_env;
    app::Neighbours nb = test_neighbours();
    nb.running_program = [] { return std::expected<fs::path, std::string>(fs::path("/opt/sonvex/sonvex-ornit")); };
    nb.spawn_relaunch_helper = [&](const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        log.push_back("spawn");
        seen_argv = argv;
        seen_env = env;
        return std::expected<void, std::string>();
    };
    nb.request_exit = [&](int code) { log.push_back("exit " + std::to_string(code)); };
    ::setenv("SONVEX_DEV_SIDECAR_FAULT", "crash", 1);
    // The switch is in this process's environment while the command runs, so it would turn up in
    // seen_env if the command handed that environment on unfiltered.
    TestApp t(app::ShellDirs{dir, dir}, nb);
    auto answer = invoke(t.application, "relaunch_app", app::Json::object());
    ::unsetenv("SONVEX_DEV_SIDECAR_FAULT");

    EXPECT_EQ(ok_value(answer), app::Json(nullptr));
    EXPECT_EQ(log, (std::vector<std::string>{"spawn", "exit 0"}));
    // Built without a poll count, so the command must use the default of 150 and this process's
    // own id.
    EXPECT_EQ(seen_argv, rl::helper_argv(::getpid(), "/opt/sonvex/sonvex-ornit"));
    for (const auto& e : seen_env) EXPECT_FALSE(e.starts_with("SONVEX_DEV_SIDECAR_FAULT=")) << e;
    auto recs = t.diag.snapshot();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].event, "updater.relaunch");
    EXPECT_EQ(recs[0].msg, "relaunching app");
}

TEST_F(Relaunch, AFailedHelperKeepsTheProgramRunningAndAnswersTheError) {
    // In the first case the program's path cannot be found, so the helper is never tried and the
    // empty spawn result goes unused. In the second the path is known but the start fails.
    struct Case {
        std::expected<fs::path, std::string> program;
        std::expected<void, std::string> spawn;
        std::string error;
        bool spawned;
    } cases[] = {
        {std::unexpected(std::string("No such file or directory")), {}, "No such file or directory", false},
        {fs::path("/opt/x"), std::unexpected(std::string("could not spawn relaunch helper: Resource temporarily unavailable")),
         "could not spawn relaunch helper: Resource temporarily unavailable", true},
    };
    for (const auto& c : cases) {
        bool spawned = false, exited = false;
        app::Neighbours nb = test_neighbours();
        nb.running_program = [&] { return c.program; };
        nb.spawn_relaunch_helper = [&](const std::vector<std::string>&, const std::vector<std::string>&) {
            spawned = true;
            return c.spawn;
        };
        nb.request_exit = [&](int) { exited = true; };
        TestApp t(app::ShellDirs{dir, dir}, nb);
        EXPECT_EQ(error_text(invoke(t.application, "relaunch_app", app::Json::object())), c.error);
        EXPECT_EQ(spawned, c.spawned);
        // Exit is asked for only once a helper has started; otherwise the program would close with
        // nothing to bring it back.
        EXPECT_FALSE(exited);
        // Relaunch errors go to the page without a command-error record.
        for (const auto& r : t.diag.snapshot()) EXPECT_NE(r.event, "ipc.command_error");
    }
}
