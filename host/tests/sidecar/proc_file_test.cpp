// Reading other processes' /proc files (the host's reader, which the tests' scans share): a process
// that has gone counts as gone, whenever it went.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/proc_file.h"

namespace {

namespace fs = std::filesystem;
using proc_test::environ_entries;
using proc_test::read_proc_file;
using proc_test::running;

TEST(ProcFile, EnvironmentBlocksSplitIntoTheirEntries) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(environ_entries(std::string_view("A=1\0B=x=y\0", 10)), (V{"A=1", "B=x=y"}));
    EXPECT_EQ(environ_entries(std::string_view("A=1\0\0B=2", 9)), (V{"A=1", "B=2"}));
    EXPECT_EQ(environ_entries("A=1"), (V{"A=1"}));
    EXPECT_EQ(environ_entries(""), V{});
}

// The files of a process are opened while it runs and read after it has ended and been reaped:
// the kernel then fails the read itself (a stream would throw "No such process").
TEST(ProcFile, AProcessThatEndsBetweenTheOpenAndTheReadCountsAsGone) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const fs::path dir = "/proc/" + std::to_string(child);
    ASSERT_TRUE(running(static_cast<std::uint32_t>(child)));
    // A child that has not exec'd shows the block it was started with, as ours.
    const auto env = read_proc_file(dir / "environ");
    ASSERT_TRUE(env.has_value());
    EXPECT_FALSE(environ_entries(*env).empty());
    EXPECT_EQ(env, read_proc_file("/proc/self/environ"));

    const int held[] = {::open((dir / "stat").c_str(), O_RDONLY | O_CLOEXEC),
                        ::open((dir / "environ").c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(held[0], 0);
    ASSERT_GE(held[1], 0);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);

    // /proc/self/fd/N opens again the file held open above, of the process that has gone.
    for (int fd : held) {
        const fs::path again = "/proc/self/fd/" + std::to_string(fd);
        SCOPED_TRACE(fs::read_symlink(again).string());
        std::optional<std::string> got;
        EXPECT_NO_THROW(got = read_proc_file(again));
        EXPECT_TRUE(!got || got->empty()) << *got;
        ::close(fd);
    }
    EXPECT_FALSE(read_proc_file(dir / "stat").has_value());
    EXPECT_FALSE(running(static_cast<std::uint32_t>(child)));
}

}  // namespace
