/*
 * Checks the questions the page asks about the host: which source paths are no longer regular
 * files, where the program lies, and which configured mount points are not mounted. The path
 * checks work on real files in a directory made for each test, called directly and once through
 * the command. The parsers for os-release, UTF-8, fstab and mountinfo take their text as
 * arguments, so those tests need nothing from the machine they run on.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "app/host_queries.h"
#include "app/system_info.h"
#include "shell_fakes.h"

namespace fs = std::filesystem;
using namespace shell_test;

namespace {
// Provides two regular files, a folder, a link to the first file and a link whose target never
// exists. SetUp clears the directory first, so leftovers can't make create_symlink fail.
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
    // Seven paths go in and five come back. The file and the link to it are dropped because the
    // link is followed; the folder, the dangling link and the empty path count as missing, and the
    // repeated path is answered twice.
    EXPECT_EQ(app::missing_source_paths({missing, folder, file, missing, dangling, link, ""}),
              (std::vector<std::string>{missing, folder, missing, dangling, ""}));
    EXPECT_TRUE(app::missing_source_paths({}).empty());
}

// Paths come named as the search service names them: a byte that is not UTF-8 as U+EF80 + byte -
// 0x80. The check looks at the file's own bytes and answers the names as given.
TEST_F(HostQueries, NamesThatAreNotUtf8AreCheckedByTheirBytes) {
    std::ofstream((dir / "caf\xe9.wav").string()) << "x";
    // The file on disk has the raw byte 0xE9. Its name form is U+EF80 + 0xE9 - 0x80 = U+EFE9,
    // which is EE BF A9 in UTF-8.
    const std::string present = (dir / "caf\xee\xbf\xa9.wav").string();
    // Stands for the byte 0xFF in the same way (U+EFFF), but no such file exists. It must come
    // back in this form, not as the decoded byte.
    const std::string absent = (dir / "gone\xee\xbf\xbf.wav").string();
    EXPECT_EQ(app::missing_source_paths({present, absent, file}), (std::vector<std::string>{absent}));
}

TEST_F(HostQueries, AFileBehindAnUnsearchableFolderCountsAsMissing) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
    fs::create_directories(dir / "locked");
    std::string inside = (dir / "locked" / "c.wav").string();
    std::ofstream(inside) << "z";
    // Without search permission on the folder, the file inside can't be examined, although it
    // exists.
    fs::permissions(dir / "locked", fs::perms::none);
    auto got = app::missing_source_paths({inside});
    // Restored before the check so that TearDown can delete the folder whatever the result.
    fs::permissions(dir / "locked", fs::perms::owner_all);
    EXPECT_EQ(got, (std::vector<std::string>{inside}));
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
    // canonical resolves the /proc link to the running program's real path, so the command must
    // answer that path and not the link.
    EXPECT_EQ(fs::path(path), fs::canonical("/proc/self/exe"));
}

// Double quotes, single quotes and a trailing carriage return are stripped from the value. The key
// must match the whole name at the start of a line: BUILD_ID and XVERSION_ID don't count, and a
// text without the key gives an empty string.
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
    // A sequence cut short after its lead byte becomes a single replacement character.
    EXPECT_EQ(app::to_valid_utf8("\xC3"), "\xEF\xBF\xBD");
    // Each of the three bytes is replaced on its own, so one encoded surrogate yields three
    // replacement characters.
    EXPECT_EQ(app::to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// A library under a mount point the system is set up for but has not mounted is on a disk or share
// that is not there.
TEST(UnmountedMountPoints, ConfiguredButNotMountedInFstabOrder) {
    // Root, /home and /data are mounted below. The swap entries, the relative "proc", the comments
    // and the short line name no mount point to report. /srv/nas/sfx appears twice, once with a
    // trailing slash, and is answered once without it; \040 is decoded to a space. noauto doesn't
    // exclude an entry.
    const std::string fstab =
        "# /etc/fstab: static file system information.\n"
        "UUID=1234  /          ext4  errors=remount-ro 0 1\n"
        "UUID=5678  /home      ext4  defaults          0 2\n"
        "UUID=9abc  none       swap  sw                0 0\n"
        "/swapfile  /swapfile  swap  sw                0 0\n"
        "//nas/sfx  /srv/nas/sfx/  cifs  noauto,user   0 0\n"
        "LABEL=Field\\040Kit /media/field\\040kit vfat noauto,user 0 0\n"
        "\n"
        "   # an indented comment\n"
        "/dev/sdb1  /data      ext4  defaults          0 2\n"
        "/dev/sdb2  /srv/nas/sfx cifs noauto          0 0\n"
        "proc       proc       proc  defaults          0 0\n"
        "short line\n";
    // The mount point is the fifth field of each line, after the root of the mount within its
    // filesystem.
    const std::string mountinfo =
        "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
        "27 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 27 8:2 / /home rw,relatime shared:2 - ext4 /dev/sda2 rw\n"
        "31 27 8:17 / /data rw,relatime shared:3 - ext4 /dev/sdb1 rw\n";
    EXPECT_EQ(app::unmounted_mount_points(fstab, mountinfo),
              (std::vector<std::string>{"/srv/nas/sfx", "/media/field kit"}));
}

TEST(UnmountedMountPoints, AMountedPointIsMatchedByItsDecodedPath) {
    const std::string fstab = "LABEL=X /mnt/two\\040words ext4 defaults 0 0\n";
    // Both texts write the space as \040, so the two paths agree once decoded.
    EXPECT_EQ(app::unmounted_mount_points(fstab, "40 27 8:33 / /mnt/two\\040words rw - ext4 /dev/sdc1 rw\n"),
              std::vector<std::string>{});
    // With nothing mounted, the same entry is reported, in its decoded form.
    EXPECT_EQ(app::unmounted_mount_points(fstab, ""), std::vector<std::string>{"/mnt/two words"});
    EXPECT_TRUE(app::unmounted_mount_points("", "").empty());
}
