// The real program's start-up failures, before any window: a context that cannot be built ends the
// process with 101 and one line on standard error; its test switches act only in a test run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell_fakes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ended {
    int status = -1;  // the raw wait status; -1 when the program had to be killed
    std::string err;
};

// Runs the program with the test's environment changed as given (none removes a variable) and no
// display, and waits up to `limit` for its end.
Ended run_program(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& change,
                  std::chrono::milliseconds limit = 30s) {
    std::map<std::string, std::optional<std::string>> vars = change;
    vars.emplace("DISPLAY", std::nullopt);
    vars.emplace("WAYLAND_DISPLAY", std::nullopt);
    std::vector<std::string> env;
    for (char** e = ::environ; *e; ++e) {
        const std::string entry = *e;
        if (!vars.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : vars)
        if (value) env.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = {SONVEX_APP_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    Ended ended;
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return ended;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, SONVEX_APP_EXE, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (rc != 0) {
        ::close(err[0]);
        return ended;
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{err[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            ::close(err[0]);
            return ended;
        }
        const ssize_t n = ::read(err[0], buf, sizeof buf);
        if (n <= 0) break;
        ended.err.append(buf, static_cast<std::size_t>(n));
    }
    ::close(err[0]);
    ::waitpid(pid, &ended.status, 0);
    return ended;
}

TEST(ProgramStart, AContextThatCannotBeBuiltEndsTheProgramWith101AndOneLine) {
    const fs::path dir = shell_test::unique_test_dir("program-start");
    fs::create_directories(dir);
    std::ofstream(dir / "not-json.json") << "{ this is not a configuration";
    std::ofstream(dir / "empty.json") << "{}";
    struct Case {
        const char* what;
        std::string config;
        std::optional<std::string> under_test;
        int code;
    };
    const std::vector<Case> cases = {
        {"a configuration that is not JSON", (dir / "not-json.json").string(), "1", 101},
        {"a configuration without its fields", (dir / "empty.json").string(), "1", 101},
        // Outside a test run the test configuration is no switch at all: the compiled context is
        // built, and the start fails later, for want of a display.
        {"the same switch outside a test run", (dir / "not-json.json").string(), std::nullopt, 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ended = run_program({"--automation"}, {{"SONVEX_TEST_CONFIG", c.config}, {"SONVEX_UNDER_TEST", c.under_test}});
        ASSERT_TRUE(WIFEXITED(ended.status)) << "status " << ended.status << "\n" << ended.err;
        EXPECT_EQ(WEXITSTATUS(ended.status), c.code) << ended.err;
        if (c.code != 101) continue;
        EXPECT_NE(ended.err.find("the generated application context panicked during its creation"), std::string::npos)
            << ended.err;
        EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
        EXPECT_TRUE(ended.err.ends_with("\n")) << ended.err;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
