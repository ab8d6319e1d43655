#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>

#include "app/host_queries.h"
#include "app/system_info.h"
#include "shell_fakes.h"

namespace fs = std::filesystem;
using namespace shell_test;

namespace {
struct HostQueries : ::testing::Test {
    fs::path dir = shell_test::unique_test_dir("host-queries");
    std::string file, other, folder, link, dangling;
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir / "folder");
        file = (dir / "a.wav").string();
        other = (dir / "b.wav").string();
        std::ofstream(file) << "x";
        std::ofstream(other) << "y";
        folder = (dir / "folder").string();
        link = (dir / "link.wav").string();
        dangling = (dir / "dangling.wav").string();
        fs::create_symlink(file, link);
        fs::create_symlink(dir / "gone.wav", dangling);
    }
};
}  // namespace

TEST_F(HostQueries, KeepsOnlyWhatIsNotARegularFileInOrderWithDuplicates) {
    std::string missing = (dir / "missing.wav").string();
    EXPECT_EQ(app::missing_source_paths({file, missing, other}), (std::vector<std::string>{missing}));
    EXPECT_EQ(app::missing_source_paths({missing, folder, file, missing, dangling, link, ""}),
              (std::vector<std::string>{missing, folder, missing, dangling, ""}));
    EXPECT_TRUE(app::missing_source_paths({}).empty());
}

// Paths come named as the search service names them: a byte that is not UTF-8 as U+EF80 + byte -
// 0x80. The check looks at the file's own bytes and answers the names as given.
TEST_F(HostQueries, NamesThatAreNotUtf8AreCheckedByTheirBytes) {
    std::ofstream((dir / "caf\xe9.wav").string()) << "x";
    const std::string present = (dir / "caf\xee\xbf\xa9.wav").string();
    const std::string absent = (dir / "gone\xee\xbf\xbf.wav").string();
    EXPECT_EQ(app::missing_source_paths({present, absent, file}), (std::vector<std::string>{absent}));
}

namespace {

// Runs `body` in a child process as a user without privileges (nobody, when the test runs as root:
// permission bits do not bind root) and answers its lines; none when the child could not drop its
// privileges or did not finish.
std::optional<std::vector<std::string>> as_unprivileged(const std::function<std::vector<std::string>()>& body) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(out[0]);
        constexpr uid_t kNobody = 65534;
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(3);
        std::string text;
        for (const auto& line : body()) text += line + "\n";
        const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 4);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    return lines;
}

}  // namespace

TEST_F(HostQueries, AFileBehindAnUnsearchableFolderCountsAsMissing) {
    fs::create_directories(dir / "locked");
    std::string inside = (dir / "locked" / "c.wav").string();
    std::ofstream(inside) << "z";
    fs::permissions(dir / "locked", fs::perms::none);
    // The file beside the locked folder is seen, so it is the folder that hides the other one.
    auto got = as_unprivileged([&] { return app::missing_source_paths({file, inside}); });
    fs::permissions(dir / "locked", fs::perms::owner_all);
    ASSERT_TRUE(got.has_value()) << "the check could not run without privileges";
    EXPECT_EQ(*got, (std::vector<std::string>{inside}));
}

TEST_F(HostQueries, TheCommandRunsOnThePoolAndAnswersTheSameList) {
    TestApp t(app::ShellDirs{dir, dir});
    std::string missing = (dir / "missing.wav").string();
    auto answer = invoke(t.application, "missing_source_paths", {{"paths", {file, missing, missing}}});
    EXPECT_EQ(ok_value(answer), app::Json({missing, missing}));
}

TEST(ExePath, NamesThisTestProgram) {
    TestApp t(app::ShellDirs{fs::path("/x"), fs::path("/y")});
    std::string path = ok_value(invoke(t.application, "get_exe_path", app::Json::object())).get<std::string>();
    EXPECT_EQ(fs::path(path), fs::canonical("/proc/self/exe"));
}

TEST(SystemInfo, VersionIdFromOsRelease) {
    struct Case {
        const char* text;
        const char* id;
    } cases[] = {{"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12"},
                 {"VERSION_ID=24.04", "24.04"},
                 {"ID=arch\nBUILD_ID=rolling\n", ""},
                 {"VERSION_ID='3.19'\r\n", "3.19"},
                 {"XVERSION_ID=9\n", ""}};
    for (const auto& c : cases) EXPECT_EQ(app::os_release_version_id(c.text), c.id) << c.text;
}

TEST(SystemInfo, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(app::to_valid_utf8("/tmp/caf\xC3\xA9"), "/tmp/caf\xC3\xA9");
    EXPECT_EQ(app::to_valid_utf8("/tmp/\xFFx"), "/tmp/\xEF\xBF\xBDx");
    EXPECT_EQ(app::to_valid_utf8("\xC3"), "\xEF\xBF\xBD");
    EXPECT_EQ(app::to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}
