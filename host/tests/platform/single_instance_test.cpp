#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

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

// Sets (or, with null, removes) an environment variable for the life of the object.
struct EnvVar {
    std::string name;
    std::optional<std::string> saved;
    EnvVar(std::string n, const char* value) : name(std::move(n)) {
        if (const char* old = std::getenv(name.c_str())) saved = old;
        if (value) ::setenv(name.c_str(), value, 1);
        else ::unsetenv(name.c_str());
    }
    ~EnvVar() {
        if (saved) ::setenv(name.c_str(), saved->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
};

TEST(InstanceDir, UsesTheRuntimeDirectoryElseAPrivateOneUnderTmpThenTheCacheFolder) {
    const std::string tmp_dir = "/tmp/app.sonvex.ornit-" + std::to_string(::getuid());
    struct Case {
        const char* runtime;
        const char* cache;
        const char* home;
        std::vector<fs::path> expected;
    };
    const Case cases[] = {
        {"/run/user/1234", "/c", "/h", {"/run/user/1234/app.sonvex.ornit", "/c/app.sonvex.ornit"}},
        {nullptr, "/c", "/h", {tmp_dir, "/c/app.sonvex.ornit"}},
        {"", "relative", "/h", {tmp_dir, "/h/.cache/app.sonvex.ornit"}},
        {nullptr, nullptr, nullptr, {tmp_dir}},
    };
    for (const auto& c : cases) {
        EnvVar run("XDG_RUNTIME_DIR", c.runtime), cache("XDG_CACHE_HOME", c.cache), home("HOME", c.home);
        EXPECT_EQ(platform::instance_dirs("app.sonvex.ornit"), c.expected);
    }
}

// Without a runtime directory the folder under /tmp may have been made first by another local
// user (or left open to others): it is left alone, and the program starts from the user's cache
// folder instead, where a second launch finds it.
TEST(InstanceDir, AFolderUnderTmpThatIsNotPrivateIsPassedOverForTheCacheFolder) {
    const std::string app = "app.sonvex.ornit.test-" + std::to_string(::getpid());
    const fs::path scratch = fs::path(::testing::TempDir()) / ("sic-" + std::to_string(::getpid()));
    const fs::path cache = scratch / "cache";
    const fs::path in_tmp = "/tmp/" + app + "-" + std::to_string(::getuid());
    const fs::path ours = scratch / "ours";
    EnvVar run("XDG_RUNTIME_DIR", nullptr), cache_home("XDG_CACHE_HOME", cache.c_str());
    // A folder under /tmp with this mode, handed to another user when `owner` is not ours.
    auto folder = [&](mode_t mode, uid_t owner) {
        fs::create_directory(in_tmp);
        ASSERT_EQ(::chmod(in_tmp.c_str(), mode), 0);
        if (owner != ::getuid()) {
            ASSERT_EQ(::chown(in_tmp.c_str(), owner, owner), 0);
        }
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        bool needs_root;
    };
    const Case cases[] = {
        {"another user's, open to all", [&] { folder(0777, 65534); }, true},
        {"another user's, private to them", [&] { folder(0700, 65534); }, true},
        {"ours, but open to all", [&] { folder(0777, ::getuid()); }, false},
        {"a link to a private folder of ours",
         [&] {
             fs::create_directories(ours);
             ASSERT_EQ(::chmod(ours.c_str(), 0700), 0);
             fs::create_directory_symlink(ours, in_tmp);
         },
         false},
        {"a file", [&] { std::ofstream(in_tmp) << "x"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can hand a folder to another user
        std::error_code ec;
        fs::remove_all(scratch, ec);
        fs::remove(in_tmp, ec);
        fs::remove_all(in_tmp, ec);
        c.make();
        struct stat before{};
        ASSERT_EQ(::lstat(in_tmp.c_str(), &before), 0);

        auto first = SingleInstance::acquire_first(platform::instance_dirs(app));
        ASSERT_TRUE(first.has_value()) << first.error();
        EXPECT_EQ(first->role(), SingleInstance::Role::Primary);
        EXPECT_EQ(first->dir(), cache / app);
        struct stat st{};
        ASSERT_EQ(::stat((cache / app).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        auto second = SingleInstance::acquire_first(platform::instance_dirs(app));
        ASSERT_TRUE(second.has_value()) << second.error();
        ASSERT_EQ(second->role(), SingleInstance::Role::Secondary);
        ASSERT_TRUE(second->ask_primary_to_show().has_value());
        ASSERT_TRUE(readable(first->listen_fd(), 2000));
        EXPECT_TRUE(first->accept_request());

        // The folder in the way is as it was, and nothing was made in it or through it.
        struct stat after{};
        ASSERT_EQ(::lstat(in_tmp.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_FALSE(fs::exists(in_tmp / "instance.lock", ec));
        EXPECT_FALSE(fs::exists(ours / "instance.lock", ec));
        fs::remove(in_tmp, ec);
        fs::remove_all(in_tmp, ec);
    }
    std::error_code ec;
    fs::remove_all(scratch, ec);
}

// A run that started from the cache folder stays the one instance when the folder under /tmp that
// sent it there has gone by the next launch.
TEST(InstanceDir, ARunInTheCacheFolderIsFoundOnceTheTmpFolderIsFreeAgain) {
    const std::string app = "app.sonvex.ornit.test-" + std::to_string(::getpid());
    const fs::path scratch = fs::path(::testing::TempDir()) / ("sif-" + std::to_string(::getpid()));
    const fs::path in_tmp = "/tmp/" + app + "-" + std::to_string(::getuid());
    EnvVar run("XDG_RUNTIME_DIR", nullptr), cache_home("XDG_CACHE_HOME", (scratch / "cache").c_str());
    std::error_code ec;
    fs::remove_all(in_tmp, ec);
    fs::create_directory(in_tmp);
    ASSERT_EQ(::chmod(in_tmp.c_str(), 0777), 0);
    auto first = SingleInstance::acquire_first(platform::instance_dirs(app));
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_EQ(first->dir(), scratch / "cache" / app);
    fs::remove_all(in_tmp);
    auto second = SingleInstance::acquire_first(platform::instance_dirs(app));
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->role(), SingleInstance::Role::Secondary);
    EXPECT_EQ(second->dir(), scratch / "cache" / app);
    ASSERT_TRUE(second->ask_primary_to_show().has_value());
    ASSERT_TRUE(readable(first->listen_fd(), 2000));
    EXPECT_TRUE(first->accept_request());
    fs::remove_all(in_tmp, ec);
    fs::remove_all(scratch, ec);
}

TEST_F(SingleInstanceTest, ADirectoryOwnedBySomeoneElseIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto got = SingleInstance::acquire(dir);
    EXPECT_FALSE(got.has_value());
}
