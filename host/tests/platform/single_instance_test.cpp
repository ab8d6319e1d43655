#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "platform/single_instance.h"

namespace fs = std::filesystem;
using platform::SingleInstance;

namespace platform {
void PrintTo(SingleInstance::Knock k, std::ostream* os) {
    *os << (k == SingleInstance::Knock::Taken ? "Taken" : "NotListening");
}
}  // namespace platform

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

// The second launch asks the first to show its window, and the first takes the request: the
// second hears that it was taken.
::testing::AssertionResult knocked_and_taken(const SingleInstance& first, const SingleInstance& second) {
    auto knocked = std::async(std::launch::async, [&] { return second.knock(std::chrono::seconds(20)); });
    const bool took = readable(first.listen_fd(), 20000) && first.accept_request();
    auto answer = knocked.get();
    if (!took) return ::testing::AssertionFailure() << "the first did not take a request to show its window";
    if (!answer) return ::testing::AssertionFailure() << "the knock failed: " << answer.error();
    if (*answer != SingleInstance::Knock::Taken) return ::testing::AssertionFailure() << "the knock was not taken";
    return ::testing::AssertionSuccess();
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
    // The second launch waits for the first to read its request.
    EXPECT_TRUE(knocked_and_taken(*first, *second));
    // Nothing else is waiting.
    EXPECT_FALSE(readable(first->listen_fd(), 0));
}

// A launch claims its place: beside a window that listens it is the secondary once the window
// took its request; while the window holding the lock is leaving (it no longer listens) it waits
// and becomes the primary as soon as the lock is let go; a holder that never lets go is an error
// once the limit is spent. The pauses are counted, not timed: the window leaves at a given look.
TEST_F(SingleInstanceTest, ALaunchIsShownTheRunningWindowOrWaitsForTheLeavingOneToLetGo) {
    struct Case {
        const char* what;
        bool listening;
        int let_go_at;  // the pause at which the holder ends; 0: never
        std::optional<SingleInstance::Role> role;
        int pauses;
    };
    const Case cases[] = {
        {"a window that runs and listens", true, 0, SingleInstance::Role::Secondary, 0},
        {"a window leaving, gone at the third pause", false, 3, SingleInstance::Role::Primary, 3},
        {"a window leaving, gone at the first pause", false, 1, SingleInstance::Role::Primary, 1},
        {"a window that neither listens nor lets go", false, 0, std::nullopt, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<SingleInstance> holder;
        {
            auto first = SingleInstance::acquire(dir);
            ASSERT_TRUE(first.has_value()) << first.error();
            holder.emplace(std::move(*first));
        }
        if (!c.listening) holder->stop_listening();
        std::future<bool> shown;
        if (c.listening) {
            shown = std::async(std::launch::async, [&] {
                return readable(holder->listen_fd(), 20000) && holder->accept_request();
            });
        }
        int pauses = 0;
        platform::LockPatience patience{std::chrono::milliseconds(100), std::chrono::milliseconds(10),
                                        [&](std::chrono::milliseconds) {
                                            if (++pauses == c.let_go_at) holder.reset();
                                        }};
        auto claimed = SingleInstance::claim({dir}, patience);
        if (c.listening) {
            EXPECT_TRUE(shown.get()) << "the running window was asked to show itself";
        }
        EXPECT_EQ(pauses, c.pauses);
        if (c.role && claimed) {
            EXPECT_EQ(claimed->role(), *c.role);
        } else if (c.role) {
            ADD_FAILURE() << "no place claimed: " << claimed.error().text;
        } else if (claimed) {
            ADD_FAILURE() << "claimed a place beside a holder that never lets go";
        } else {
            EXPECT_EQ(claimed.error().kind, platform::ClaimError::Kind::NoAnswer);
            EXPECT_NE(claimed.error().text.find(dir.string()), std::string::npos) << claimed.error().text;
        }
    }
}

// A request still queued when the window begins to leave is dropped, and the launch that sent it
// hears so instead of ending as if the window had come forward.
TEST_F(SingleInstanceTest, ARequestTheLeavingWindowDroppedUnreadIsNotTaken) {
    auto first = SingleInstance::acquire(dir);
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = SingleInstance::acquire(dir);
    ASSERT_EQ(second->role(), SingleInstance::Role::Secondary);
    auto knocked = std::async(std::launch::async, [&] { return second->knock(std::chrono::seconds(20)); });
    // The request waits in the queue; the window then stops listening without taking it.
    ASSERT_TRUE(readable(first->listen_fd(), 20000));
    first->stop_listening();
    auto answer = knocked.get();
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, SingleInstance::Knock::NotListening);
    // And the next knock finds nobody listening, while the lock is still held.
    EXPECT_EQ(second->knock(std::chrono::seconds(1)), SingleInstance::Knock::NotListening);
    EXPECT_EQ(SingleInstance::acquire(dir)->role(), SingleInstance::Role::Secondary);
}

// A window killed outright (as a test driver ends its browser) holds its lock and socket until the
// kernel has torn the whole process down, seconds on a busy machine, while a launch can already
// knock. The knock is dropped with the process, and the launch runs the next window.
TEST_F(SingleInstanceTest, AWindowKilledWithARequestQueuedLetsTheLaunchRunTheNextWindow) {
    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const pid_t window = ::fork();
    if (window == 0) {
        ::close(told[0]);
        auto held = SingleInstance::acquire(dir);
        if (!held || held->role() != SingleInstance::Role::Primary) ::_exit(2);
        char holding = 'h';
        if (::write(told[1], &holding, 1) != 1) ::_exit(3);
        // Says when a request waits, and takes none: it is killed first.
        pollfd p{held->listen_fd(), POLLIN, 0};
        ::poll(&p, 1, 60000);
        char waiting = 'q';
        if (::write(told[1], &waiting, 1) != 1) ::_exit(3);
        ::pause();
        ::_exit(0);
    }
    ::close(told[1]);
    ASSERT_GT(window, 0);
    char byte = 0;
    ASSERT_EQ(::read(told[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'h');
    std::thread killer([&] {
        char waiting = 0;
        const bool queued = ::read(told[0], &waiting, 1) == 1;
        ::kill(window, SIGKILL);
        EXPECT_TRUE(queued) << "no request reached the window";
    });
    auto claimed =
        SingleInstance::claim({dir}, platform::LockPatience{std::chrono::seconds(30), std::chrono::milliseconds(10)});
    killer.join();
    ::waitpid(window, nullptr, 0);
    ::close(told[0]);
    ASSERT_TRUE(claimed.has_value()) << claimed.error().text;
    EXPECT_EQ(claimed->role(), SingleInstance::Role::Primary);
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
        EXPECT_TRUE(knocked_and_taken(*first, *second));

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
    EXPECT_TRUE(knocked_and_taken(*first, *second));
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
