#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <cstdlib>

#include "platform/single_instance.h"

namespace fs = std::filesystem;
using platform::SingleInstance;

namespace {
struct SingleInstanceTest : ::testing::Test {
    // Short: a Unix socket path has room for about 100 bytes. One process per test under ctest.
    fs::path dir = fs::path(::testing::TempDir()) / ("si-" + std::to_string(::getpid())) / "app.sonvex.ornit";
    void SetUp() override { fs::remove_all(dir.parent_path()); fs::create_directories(dir.parent_path()); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir.parent_path(), ec);
    }
};

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}
}  // namespace

TEST_F(SingleInstanceTest, ASecondLaunchFindsTheFirstAndAsksItToShowItsWindow) {
    auto first = SingleInstance::acquire(dir);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto second = SingleInstance::acquire(dir);
    ASSERT_TRUE(second.has_value()) << second.error();
    ASSERT_EQ(second->role(), SingleInstance::Role::Secondary);
    ASSERT_TRUE(second->ask_primary_to_show().has_value());
    ASSERT_TRUE(readable(first->listen_fd(), 2000));
    EXPECT_TRUE(first->accept_request());
    // Nothing else is waiting.
    EXPECT_FALSE(readable(first->listen_fd(), 0));
}

TEST_F(SingleInstanceTest, TheLockIsFreeAgainOnceTheFirstInstanceEnds) {
    {
        auto first = SingleInstance::acquire(dir);
        ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
    }
    auto again = SingleInstance::acquire(dir);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->role(), SingleInstance::Role::Primary);
}

TEST_F(SingleInstanceTest, AKnockWithoutTheRequestDoesNotShowTheWindow) {
    auto first = SingleInstance::acquire(dir);
    ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = (dir / "instance.sock").string();
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::send(fd, "hello\n", 6, 0);
    ::close(fd);
    ASSERT_TRUE(readable(first->listen_fd(), 2000));
    EXPECT_FALSE(first->accept_request());
}

TEST(InstanceDir, UsesTheRuntimeDirectoryElseAPrivateOneUnderTmp) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
    EXPECT_EQ(platform::instance_dir("app.sonvex.ornit"), fs::path("/run/user/1234/app.sonvex.ornit"));
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(platform::instance_dir("app.sonvex.ornit"),
              fs::path("/tmp/app.sonvex.ornit-" + std::to_string(::getuid())));
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

TEST_F(SingleInstanceTest, ADirectoryOwnedBySomeoneElseIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto got = SingleInstance::acquire(dir);
    EXPECT_FALSE(got.has_value());
}
