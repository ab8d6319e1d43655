// The strict tar reader and the unpack into a staging folder, on archives written at test time
// by Python's tarfile (hostile entries included) and, where tarfile will not, block by block.
// Every refusal must leave nothing outside the staging folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>

#include "feed/gzip_reader.h"
#include "feed/tar_reader.h"
#include "support/minisign_tool.h"
#include "support/test_bytes.h"

namespace {

using namespace feed_test;

// The tests have a Python script write an archive, stream it through GzipReader into the tar
// reader, and compare what lands in a staging folder, or the error text, with what is expected.
// The archive and its source files lie outside the folder whose listing is compared, so building
// them cannot disturb the check. Staging must be emptied before a second unpack of the same names,
// since an existing file is an error and is not overwritten. SONVEX_SOURCE_DIR must be a string
// literal, because it is joined to the path at compile time.
const fs::path kMakeTar = SONVEX_SOURCE_DIR "/host/tests/support/make_tar.py";

// Members are initialised in the order they are declared, and each path is built from an earlier
// one, so dir must stay first and root must come before staging.
struct TarReading : ::testing::Test {
    TempDir dir{"sonvex-tar"};
    fs::path root = dir / "root";  // staging lives here beside an unrelated folder
    fs::path staging = root / "staging";
    fs::path archive = dir / "archive.tar.gz";

    void SetUp() override {
        // Gives the listing of root something to lose: an unpack that alters or removes a
        // neighbour of staging shows up as a difference.
        write_file(root / "beside" / "keep.txt", "not ours");
        fs::create_directories(staging);
    }

    // Writes the case's archive; files are ARCNAME -> content, added before the case's entries.
    void make(const std::string& tar_case, const std::vector<std::pair<std::string, std::string>>& files = {},
              const std::string& flags = "") {
        std::string cmd = "python3 " + quoted(kMakeTar) + " " + quoted(archive) + " " + tar_case;
        int i = 0;
        for (const auto& [name, content] : files) {
            // Sources get numbered names of their own, so an entry name with folders in it, such
            // as "a/big.bin", needs no matching folder on disk.
            fs::path src = dir / ("src-" + std::to_string(i++));
            write_file(src, content);
            // The shell sees NAME=PATH in single quotes, so a name must not contain a single quote
            // itself.
            cmd += " '" + name + "=" + src.string() + "'";
        }
        // ASSERT_TRUE returns from this helper only, which is why it must be void. The calling
        // test goes on after a failure here.
        ASSERT_TRUE(run(cmd + " " + flags)) << cmd;
    }

    std::expected<void, std::string> unpack(feed::tar::UnpackRules rules = {}) {
        auto gz = feed::GzipReader::open(archive);
        // The "open: " prefix keeps a failure to open apart from the unpack's own errors, which
        // the tests compare word for word.
        if (!gz) return std::unexpected("open: " + gz.error());
        // The reader pulls its input through this function, which borrows gz, so gz has to live
        // until the unpack returns.
        return feed::tar::unpack([&](std::span<std::uint8_t> out) { return gz->read(out); }, staging, rules);
    }
};

TEST_F(TarReading, HostileEntriesAreRefusedWithAClearMessageAndNothingLandsOutsideStaging) {
    struct Case {
        const char* tar_case;
        std::string error;
        // The last case lowers this to 2048 so that its long name breaks the limit; the others
        // keep the default.
        std::uint64_t meta_cap = feed::tar::META_CAP;
    } cases[] = {
        {"dotdot", "archive entry '../escaped.txt' has an unsafe path"},
        {"absolute", "archive entry '/sonvex-tar-test-absolute.txt' has an unsafe path"},
        {"pax-dotdot", "archive entry '../pax-escaped.txt' has an unsafe path"},
        {"symlink", "archive contains a disallowed entry type (Symlink) — refusing to unpack"},
        {"hardlink", "archive contains a disallowed entry type (Link) — refusing to unpack"},
        {"fifo", "archive contains a disallowed entry type (Fifo) — refusing to unpack"},
        {"chardev", "archive contains a disallowed entry type (Char) — refusing to unpack"},
        {"sparse", "archive contains a disallowed entry type (GNUSparse) — refusing to unpack"},
        {"global-header", "archive contains a disallowed entry type (XGlobalHeader) — refusing to unpack"},
        {"bad-size", "corrupt archive entry: unreadable size of 'odd.bin'"},
        {"bad-checksum", "corrupt archive entry: header checksum mismatch"},
        {"lone-pax", "corrupt archive entry: an extended header is not followed by an entry"},
        {"truncated", "could not unpack 'first.bin': unexpected end of archive"},
        {"duplicate", "could not unpack 'twice.txt': File exists"},
        {"file-under-file", "could not unpack 'plainfile/inner': Not a directory"},
        {"long-name-3000", "archive metadata records exceed the 2048-byte limit — refusing", 2048},
    };
    // Taken once, while staging is still empty, and compared after every case.
    const auto before = listing(root);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tar_case);
        fs::remove_all(staging);
        fs::create_directories(staging);
        // first.bin goes in ahead of the case's own entries, so it may already be in staging when
        // a later entry is refused. That is allowed: the checks below concern what lies outside
        // staging.
        make(c.tar_case, {{"first.bin", std::string(4000, 'f')}});
        feed::tar::UnpackRules rules;
        rules.meta_cap = c.meta_cap;
        auto done = unpack(rules);
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), c.error);
        // Nothing beside the staging folder changed, and nothing was written outside root.
        auto after = listing(root);
        // The prefix also matches the staging folder itself, which is listed with a trailing
        // slash.
        std::erase_if(after, [](const auto& kv) { return kv.first.starts_with("staging/"); });
        auto expected = before;
        std::erase_if(expected, [](const auto& kv) { return kv.first.starts_with("staging/"); });
        EXPECT_EQ(after, expected);
        // From staging, "../escaped.txt" is root/escaped.txt. The two checks on dir look one level
        // higher, where the listing of root cannot see.
        EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
        EXPECT_FALSE(fs::exists(dir / "pax-escaped.txt"));
        EXPECT_FALSE(fs::exists(root / "escaped.txt"));
        EXPECT_FALSE(fs::exists("/sonvex-tar-test-absolute.txt"));
        for (const auto& [path, content] : listing(staging)) EXPECT_FALSE(content.starts_with("-> ")) << path;
    }
}

TEST_F(TarReading, HonestArchivesUnpackExactlyWithTheirLongAndSplitNames) {
    struct Case {
        const char* tar_case;
        // Folders are listed with a trailing slash and empty content, and parents count as well.
        // The prefix-name path has 90 + 1 + 94 = 185 characters, too many for the 100-byte name
        // field of a tar header, so it is split at the slash.
        std::map<std::string, std::string> expected;  // below staging, besides first.bin
    } cases[] = {
        {"long-name", {{"deep/", ""}, {"deep/" + std::string(150, 'n') + ".bin", "long"}}},
        {"prefix-name", {{std::string(90, 'a') + "/", ""}, {std::string(90, 'a') + "/" + std::string(90, 'b') + ".bin", "prefixed"}}},
        {"base256-size", {{"big.bin", "hello"}}},
        {"pax-size", {{"paxsized.bin", "hello"}}},
        {"folders", {{"empty/", ""}, {"nested/", ""}, {"nested/deeper/", ""}, {"nested/deeper/file.txt", "nested"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tar_case);
        fs::remove_all(staging);
        fs::create_directories(staging);
        make(c.tar_case, {{"first.bin", "first"}});
        auto done = unpack();
        ASSERT_TRUE(done.has_value()) << done.error();
        auto expected = c.expected;
        expected["first.bin"] = "first";
        // Whole maps are compared, so an extra file or folder fails the test just as a missing one
        // does.
        EXPECT_EQ(listing(staging), expected);
    }
}

TEST_F(TarReading, ArchiveModesAreIgnoredAndAMultiMemberStreamIsOneArchive) {
    const std::string big = pseudo_random(300'000, 3);
    make("plain", {{"a/big.bin", big}, {"small.txt", "small"}}, "--members 3");
    auto done = unpack();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_file(staging / "a" / "big.bin"), big);
    EXPECT_EQ(read_file(staging / "small.txt"), "small");
    // The archive asks for set-id bits and world write; the files get the default mode.
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((staging / "small.txt").c_str(), &st), 0);
    // The 07777 mask keeps the set-id and sticky bits in the comparison, so one taken over from
    // the archive would fail it. With a umask of 022 the expected mode is 0644.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

TEST_F(TarReading, TheCallerMayCreateFilesWithAModeOfItsOwnFromTheEntrysMode) {
    make("plain", {{"bin/run", "#!/bin/sh\n"}, {"data.txt", "d"}});
    std::map<std::string, std::uint32_t> seen;
    feed::tar::UnpackRules rules;
    // The returned mode replaces the default one for that file. For bin/run, 04777 & 0755 = 0755,
    // which drops the set-user-id bit and write access for group and others.
    rules.file_mode = [&](const feed::tar::Entry& e) {
        seen[e.path] = e.mode;
        return e.path == "bin/run" ? e.mode & 0755 : 0600u;
    };
    ASSERT_TRUE(unpack(rules).has_value());
    // The callback sees the archive's mode unaltered, set-id bit included, so masking it is the
    // caller's job.
    EXPECT_EQ(seen, (std::map<std::string, std::uint32_t>{{"bin/run", 04777}, {"data.txt", 04777}}));
    // umask can only be read by setting it, so it is put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((staging / "bin" / "run").c_str(), &st), 0);
    // The umask still applies to a mode the caller chose: 0755 becomes 0700 under a umask of 077.
    EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
    ASSERT_EQ(::stat((staging / "data.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600 & ~mask);
}

TEST_F(TarReading, TheSizeCapCountsDeclaredSizesAndStopsBeforeTheEntryThatCrossesIt) {
    make("plain", {{"a.bin", std::string(100, 'a')}, {"b.bin", std::string(50, 'b')}});
    feed::tar::UnpackRules rules;
    rules.size_cap = 150;  // exactly the total
    ASSERT_TRUE(unpack(rules).has_value());
    EXPECT_EQ(fs::file_size(staging / "b.bin"), 50u);

    fs::remove_all(staging);
    fs::create_directories(staging);
    // One byte short: a.bin brings the sum to 100, which fits, and b.bin would make it 150. The
    // check comes before b.bin is created, so not even an empty file is left.
    rules.size_cap = 149;
    auto over = unpack(rules);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "archive unpacks past the declared size cap (149 bytes) — refusing");
    EXPECT_TRUE(fs::exists(staging / "a.bin"));
    EXPECT_FALSE(fs::exists(staging / "b.bin"));
}

TEST_F(TarReading, TheCallersOwnRefusalAndTheCancelFlagEndTheUnpack) {
    make("marker");
    feed::tar::UnpackRules rules;
    // Text returned here becomes the unpack's error as it stands; nullopt lets the entry through.
    rules.refuse = [](const feed::tar::Entry& e) -> std::optional<std::string> {
        if (e.path == ".sonvex-models-version") return std::string("reserved name");
        return std::nullopt;
    };
    auto refused = unpack(rules);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "reserved name");

    // Raised before the unpack starts, so the result does not depend on timing.
    std::atomic<bool> cancel{true};
    // Clears the refusal above, which could otherwise end the second run in place of the flag.
    rules = {};
    rules.cancel = &cancel;
    rules.cancelled_text = "stopped";
    auto cancelled = unpack(rules);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), "stopped");
}

TEST_F(TarReading, AStreamThatIsNotAGzippedTarCannotBeStarted) {
    struct Case {
        std::string bytes;
        std::string error;
    } cases[] = {
        {"", "corrupt archive: empty file, not in gzip format"},
        {"plain text, not compressed", "corrupt archive: incorrect header check"},
    };
    for (const auto& c : cases) {
        write_file(archive, c.bytes);
        auto done = unpack();
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), c.error);
    }
    // A valid archive followed by bytes that start no further gzip member.
    make("plain", {{"a.bin", "a"}});
    write_file(archive, read_file(archive) + "trailing junk");
    auto trailing = unpack();
    EXPECT_TRUE(trailing.has_value()) << "the tar ends before the junk is reached: " << trailing.error();
    // Reads the same file again without the tar reader, to go past the end of the tar and reach
    // the junk.
    auto gz = feed::GzipReader::open(archive);
    ASSERT_TRUE(gz.has_value());
    std::vector<std::uint8_t> buf(1 << 16);
    // Starts at 1 only so that the loop is entered. It ends on 0, the end of the stream, or on an
    // error, which is what the junk must give when it is read as the next member's header.
    std::expected<std::size_t, std::string> r = 1;
    while (r && *r > 0) r = gz->read(buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "incorrect header check");
}

TEST(SafeTarPath, RelativeCleanPathsOnly) {
    struct Case {
        const char* path;
        bool safe;
    } cases[] = {{"a", true},       {"a/b.txt", true}, {"a/", true},   {"", false},     {"/a", false},
                 {"a//b", false},   {"./a", false},    {"a/../b", false}, {"..", false}, {"a\\b", false},
                 {"c:x", false},    {"a//", false},    {"a/.", false}};
    // One trailing slash is accepted, as folder entries have it, but "a//" has an empty part and
    // is refused. Backslash and colon are refused too, though both are ordinary characters in a
    // POSIX file name.
    for (const auto& c : cases) EXPECT_EQ(feed::tar::safe_rel_path(c.path), c.safe) << c.path;
}

}  // namespace
