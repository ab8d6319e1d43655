// The diagnostics bundle as an archive: which logs go in and in what order, the fixed form of
// every entry, the generated entries, and what a failure leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "diag_test_support.h"
#include "zip_readback.h"
#include "diagnostics/bundle_export.h"
#include "diagnostics/bundle_manifest.h"
#include "diagnostics/global.h"
#include "diagnostics/redact.h"

namespace {

namespace bundle = diagnostics::bundle;
namespace fs = std::filesystem;
using diag_test::read_file;
using diag_test::write_file;
using nlohmann::json;

using zip_readback::Entry;
using zip_readback::find;
using zip_readback::names_of;
using zip_readback::read_archive;

// Gives one host log line in which just the launch id varies; the manifest collects these ids from
// the log.
std::string log_line(const std::string& id) {
    return R"({"ts":"2024-01-01T00:00:00.000Z","mono_ms":1,"launch_id":")" + id + R"(","proc":"host","seq":0})";
}

// The scratch folder is declared first because both paths are made from it. data holds the
// service's configuration, diag the logs and the salt file.
struct BundleExport : ::testing::Test {
    diag_test::ScratchDir root;
    fs::path data = root / "data";
    fs::path diag = root / "diag";
    void SetUp() override {
        fs::create_directories(data);
        fs::create_directories(diag);
    }
    // Leaves out the port and the health callback, so the service counts as unreachable unless a
    // test adds them. The platform is given as fixed text, which keeps the manifest independent of
    // the machine.
    bundle::ExportParams params(const fs::path& dest) const {
        bundle::ExportParams p;
        p.dest = dest.string();
        p.app_version = "1.0.2";
        p.build_variant = "ornit";
        p.data_dir = data;
        p.diag_dir = diag;
        p.platform = {"linux", "12", "x86_64"};
        return p;
    }
};

TEST_F(BundleExport, HoldsTheLogsInNameOrderAndTheGeneratedEntriesEachInTheFixedForm) {
    // Long enough to be accepted, so the root reference in the exported configuration can be
    // worked out again below.
    const std::string salt = "a-salt-of-more-than-16-bytes";
    write_file(diag / "redaction.salt", salt);
    // Two launches in one log; the manifest must list both, in the order in which they appear.
    write_file(diag / "sonvex-host.log", log_line("run-a") + "\n" + log_line("run-b") + "\n");
    write_file(diag / "sonvex-host.log.1", "older host lines\n");
    // Stays out of the bundle, because what follows .log is not a plain rotation number as in
    // sonvex-host.log.1.
    write_file(diag / "sonvex-host.log.corrupt-1700000000", "set aside\n");
    write_file(diag / "sonvex-python.log", "service\n");
    write_file(diag / "sonvex-web.log", "web\n");
    // Number 4 is written before number 3 but comes after it in the archive, so the order follows
    // the names and not the time of writing.
    write_file(diag / "sonvex-web.log.4", "web four\n");
    // The length is spelled out because the text contains a NUL, where a plain C string would end:
    // 10 characters before it, the NUL itself and 11 after it make 22.
    write_file(diag / "sonvex-web.log.3", std::string("web three \0 with a NUL", 22));
    write_file(diag / "sonvex-notes.txt", "not a log\n");
    ::chmod((diag / "sonvex-web.log").c_str(), 0755);
    ::chmod((diag / "sonvex-python.log").c_str(), 0600);
    // A link in the folder is never followed, even to something that looks like a log.
    write_file(root / "elsewhere.txt", "private text from elsewhere");
    fs::create_symlink(root / "elsewhere.txt", diag / "sonvex-link.log");
    // A folder with the name of a log is passed over too, without failing the export.
    fs::create_directories(diag / "sonvex-folder.log");
    write_file(data / "config.json",
               R"({"schema_version":1,"data_dir":"/home/ada/data","library_roots":[{"path":"/home/ada/Foley",)"
               R"("source_path":"/home/ada/Foley/","name":"Foley","enabled":true,"ignored":false}]})");

    std::vector<std::uint16_t> asked;
    auto p = params(root / "out" / "bundle.zip");
    fs::create_directories(root / "out");
    p.port = 4321;
    // Stands in for the running service and notes each port it is asked for. The comparison
    // further down shows that it was called once, with the port from the request.
    p.health = [&](std::uint16_t port) {
        asked.push_back(port);
        return json::parse(R"({"success":true,"error":null,"data":{"audio_files_count":12,"fts5_row_count":11,"device":"cpu"}})");
    };
    auto answer = bundle::export_bundle(p);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, p.dest);
    EXPECT_EQ(asked, std::vector<std::uint16_t>{4321});
    // The archive is built under the partial name, which must be gone after a success.
    EXPECT_FALSE(fs::exists(root / "out" / "bundle.zip.partial"));
    EXPECT_EQ(fs::directory_iterator(root / "out")->path().filename(), "bundle.zip");

    // The manifest leads although it describes the logs behind it. The logs follow by name, so a
    // rotated file stands right after its base name, and the two other generated entries close the
    // archive.
    auto entries = read_archive(p.dest);
    EXPECT_EQ(names_of(entries),
              (std::vector<std::string>{"manifest.json", "logs/sonvex-host.log", "logs/sonvex-host.log.1",
                                        "logs/sonvex-python.log", "logs/sonvex-web.log", "logs/sonvex-web.log.3",
                                        "logs/sonvex-web.log.4", "config.redacted.json", "health.json"}));
    // The form does not depend on the source files: the modes 0755 and 0600 set above both come
    // out as 0644, and no real modification time gets in.
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.method, 8);                  // deflate
        EXPECT_EQ(e.time, 0);                    // 00:00:00
        // A DOS date keeps the day in the low five bits, the month above it and the years since
        // 1980 from bit 9 on. Month 1 gives 32 and day 1 makes it 33, with zero for the year.
        EXPECT_EQ(e.date, (1 << 5) | 1);         // 1980-01-01
        EXPECT_EQ(e.made_by >> 8, 3);            // made on Unix
        EXPECT_EQ(e.external >> 16, 0100644u);   // -rw-r--r--
        EXPECT_EQ(e.extra_len, 0);               // no ZIP64 or other extra fields
        // Version 2.0 of the format, which is what deflate needs; an entry in ZIP64 form would ask
        // for 45.
        EXPECT_EQ(e.needed, 20);
        EXPECT_EQ(e.flags & 1, 0);               // not encrypted
    }
    // Logs are stored exactly as read, and the manifest describes exactly those bytes.
    json manifest = json::parse(find(entries, "manifest.json")->content);
    // Six logs went in; the generated entries are not listed among the included files.
    ASSERT_EQ(manifest["included_files"].size(), 6u);
    for (const auto& f : manifest["included_files"]) {
        const Entry* e = find(entries, f["path"]);
        ASSERT_NE(e, nullptr) << f.dump();
        // Cuts off the five characters of "logs/" to get the name in the log folder.
        std::string file = f["path"].get<std::string>().substr(5);
        EXPECT_EQ(e->content, read_file(diag / file));
        EXPECT_EQ(f["bytes"], e->content.size());
        // The hash is worked out again from the unpacked bytes. The empty name does not matter, as
        // nothing but the sha256 is taken from the result.
        EXPECT_EQ(f["sha256"], bundle::IncludedFile::from_contents("", e->content).sha256);
    }
    // Both counts come from the health reply under other names: audio_files_count 12 becomes
    // files_indexed, and fts5_row_count 11 becomes fts5_rows.
    EXPECT_EQ(manifest["aggregates"], json::parse(R"({"files_indexed":12,"fts5_rows":11})"));
    EXPECT_EQ(manifest["device"]["device"], "cpu");
    EXPECT_EQ(manifest["platform"], json::parse(R"({"os":"linux","os_version":"12","arch":"x86_64"})"));
    auto launches = manifest["launches"]["included"];
    // Two ids come from the host log. The third is this process's own, added at the end although
    // no log line carries it, and it is also the selected one.
    ASSERT_EQ(launches.size(), 3u);
    EXPECT_EQ(launches[0], "run-a");
    EXPECT_EQ(launches[1], "run-b");
    EXPECT_EQ(launches[2], diagnostics::global::LAUNCH_ID());
    EXPECT_EQ(manifest["launches"]["selected"], diagnostics::global::LAUNCH_ID());

    // The text is compared exactly: two spaces of indent, members in alphabetical order and no
    // newline at the end. The reference is made with the salt from the log folder.
    EXPECT_EQ(find(entries, "config.redacted.json")->content,
              "{\n"
              "  \"library_roots\": [\n"
              "    {\n"
              "      \"enabled\": true,\n"
              "      \"ignored\": false,\n"
              "      \"root_ref\": \"root#" + diagnostics::redact::hmac8(salt, "/home/ada/Foley") + "\"\n"
              "    }\n"
              "  ],\n"
              "  \"schema_version\": 1\n"
              "}");
    // The health reply goes in whole, including the members that the manifest does not use, in the
    // same indented and sorted form.
    EXPECT_EQ(find(entries, "health.json")->content,
              "{\n"
              "  \"data\": {\n"
              "    \"audio_files_count\": 12,\n"
              "    \"device\": \"cpu\",\n"
              "    \"fts5_row_count\": 11\n"
              "  },\n"
              "  \"error\": null,\n"
              "  \"success\": true\n"
              "}");
    // Neither the salt, nor the linked file, nor the library's path or name is anywhere in it.
    const std::string archive = read_file(p.dest);
    // Looks through the unpacked contents and the entry names, since deflated bytes would not show
    // a text as it is.
    for (const auto& e : entries) {
        for (const char* secret : {"a-salt-of-more", "private text", "/home/ada", "Foley"}) {
            EXPECT_EQ(e.content.find(secret), std::string::npos) << e.name << " holds " << secret;
            EXPECT_EQ(e.name.find(secret), std::string::npos);
        }
    }
}

// An empty log folder and one that does not exist give the same bundle, and neither makes the
// export fail. Both rounds save to the same name, so the second also replaces the bundle of the
// first.
TEST_F(BundleExport, WithoutLogsConfigurationOrServiceTheThreeGeneratedEntriesRemain) {
    for (const fs::path& dir : {diag, root / "no-such-folder"}) {
        SCOPED_TRACE(dir.string());
        auto p = params(root / "b.zip");
        p.diag_dir = dir;
        auto answer = bundle::export_bundle(p);
        ASSERT_TRUE(answer) << answer.error();
        auto entries = read_archive(root / "b.zip");
        EXPECT_EQ(names_of(entries), (std::vector<std::string>{"manifest.json", "config.redacted.json", "health.json"}));
        // An empty list is written as two brackets with an empty line between them and not as [],
        // so the raw text is searched here; parsing would hide the difference.
        EXPECT_NE(entries[0].content.find("  \"included_files\": [\n\n  ],\n"), std::string::npos);
        EXPECT_EQ(entries[1].content, "{}");
        // With no port and no health callback the entry is still there and says that the service
        // could not be reached. The manifest then falls back to zero counts and an unknown device.
        EXPECT_EQ(entries[2].content, "{\n  \"unreachable\": true\n}");
        json manifest = json::parse(entries[0].content);
        EXPECT_EQ(manifest["aggregates"], json::parse(R"({"files_indexed":0,"fts5_rows":0})"));
        EXPECT_EQ(manifest["device"]["device"], "unknown");
        EXPECT_EQ(manifest["launches"]["included"], json::array({diagnostics::global::LAUNCH_ID()}));
    }
}

// Only the last extension is exchanged, so support.tar.gz keeps its .tar, and the dot in the
// folder name x.d is not mistaken for one. Names that differ just in the extension share a partial
// file: /x/bundle, /x/bundle.zip and /x/bundle.tar all give /x/bundle.zip.partial.
TEST(BundlePartialPath, ReplacesTheExtension) {
    struct Case {
        const char* dest;
        const char* partial;
    } cases[] = {
        {"/x/bundle.zip", "/x/bundle.zip.partial"},
        {"/x/bundle", "/x/bundle.zip.partial"},
        {"/x/bundle.tar", "/x/bundle.zip.partial"},
        {"/x/support.tar.gz", "/x/support.tar.zip.partial"},
        {"/x.d/bundle", "/x.d/bundle.zip.partial"},
    };
    for (const auto& c : cases) EXPECT_EQ(bundle::partial_path(c.dest), fs::path(c.partial)) << c.dest;
}

// An error is the name of the step followed by the system's text for the error number. "create
// zip" is the opening of the partial file and "finalize zip" is its move to the destination. The
// destination is not touched before that last step, so an earlier failure leaves an old bundle as
// it was.
TEST_F(BundleExport, FailuresNameTheirStepAndNeverTouchAnExistingDestination) {
    {
        SCOPED_TRACE("a folder that does not exist");
        // The export does not make the missing folder itself, so the partial file cannot be
        // opened.
        auto answer = bundle::export_bundle(params(root / "missing" / "b.zip"));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), std::string("create zip: ") + std::strerror(ENOENT));
        EXPECT_FALSE(fs::exists(root / "missing"));
    }
    {
        SCOPED_TRACE("a destination that is a folder");
        fs::create_directories(root / "target");
        write_file(root / "target" / "keep.txt", "kept");
        // The name has no extension, so the partial file is target.zip.partial beside the folder.
        // Writing it works; the failure comes at the last step, because a file cannot take the
        // place of a folder.
        auto answer = bundle::export_bundle(params(root / "target"));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), std::string("finalize zip: ") + std::strerror(EISDIR));
        EXPECT_EQ(read_file(root / "target" / "keep.txt"), "kept");
        // The finished archive stays beside it under its partial name.
        EXPECT_EQ(names_of(read_archive(root / "target.zip.partial")).front(), "manifest.json");
    }
    {
        SCOPED_TRACE("an existing bundle whose partial name is taken by a folder");
        write_file(root / "old.zip", "the previous bundle");
        // The partial name of old.zip is old.zip.partial, and a folder cannot be opened for
        // writing, so the export stops before it gets near the old bundle.
        fs::create_directories(root / "old.zip.partial");
        auto answer = bundle::export_bundle(params(root / "old.zip"));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), std::string("create zip: ") + std::strerror(EISDIR));
        EXPECT_EQ(read_file(root / "old.zip"), "the previous bundle");
    }
    {
        SCOPED_TRACE("a stale partial file and an old bundle are replaced by a whole one");
        write_file(root / "ok.zip", "the previous bundle");
        write_file(root / "ok.zip.partial", "left by an earlier failure");
        ::chmod((root / "ok.zip.partial").c_str(), 0600);
        // What an earlier failure left under the partial name is no obstacle, and none of its
        // content ends up in the new bundle.
        ASSERT_TRUE(bundle::export_bundle(params(root / "ok.zip")));
        EXPECT_FALSE(fs::exists(root / "ok.zip.partial"));
        EXPECT_EQ(names_of(read_archive(root / "ok.zip")).size(), 3u);
        std::size_t files = 0;
        // Counts each name that begins with ok.zip, so a temporary file under some other suffix
        // would be noticed as well.
        for (const auto& e : fs::directory_iterator(root.path())) files += e.path().filename().string().starts_with("ok.zip");
        EXPECT_EQ(files, 1u) << "no temporary file may stay behind";
    }
}

TEST_F(BundleExport, TheBundleIsPrivateWhereverItIsSaved) {
    // The usual umask, under which a file created for everyone to read would come out 0644.
    struct Umask {
        // umask sets the new mask and returns the one before it, which is kept for the destructor.
        mode_t old = ::umask(022);
        // The mask belongs to the whole process, so it is put back even when a failed assertion
        // leaves the test early.
        ~Umask() { ::umask(old); }
    } usual_umask;
    struct Case {
        const char* what;
        const char* name;
        bool stale_partial;  // an open 0644 leftover under the partial name
    };
    for (const Case c : {Case{"a new file", "new.zip", false}, Case{"over a leftover partial file", "again.zip", true}}) {
        SCOPED_TRACE(c.what);
        const fs::path dest = root / c.name;
        // Opening an existing file keeps the mode it has, so a leftover at 0644 would hand that
        // mode to the bundle if the export did not deal with it.
        if (c.stale_partial) {
            write_file(bundle::partial_path(dest.string()), "left by an earlier failure");
            ::chmod(bundle::partial_path(dest.string()).c_str(), 0644);
        }
        ASSERT_TRUE(bundle::export_bundle(params(dest)));
        struct stat st {};
        ASSERT_EQ(::stat(dest.c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits along with the set-id and
        // sticky bits, so none of those may be set either.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

// The recorder is started in a child process, because it would otherwise stay on for the tests
// that follow. An empty text from the child means that the checks held.
TEST_F(BundleExport, TheRecordersDirectoryAndFactsAreUsedWhenItRuns) {
    EXPECT_EQ(diag_test::run_in_child([&](diag_test::Checks& checks) {
                  diagnostics::global::init(diag);
                  diagnostics::global::emit("test.event", diagnostics::LEVEL_INFO, "recorded");
                  auto p = params(root / "r.zip");
                  // With no folder in the request, the export turns to the one the recorder was
                  // started with.
                  p.diag_dir.reset();
                  auto answer = bundle::export_bundle(p);
                  checks.expect(answer.has_value(), "export failed");
                  if (!answer) return;
                  auto entries = read_archive(root / "r.zip");
                  checks.expect(entries.size() == 5, "manifest, host and web logs, two generated entries");
                  json m = json::parse(entries.at(0).content);
                  // This test writes no salt file, so the one reported here came with the start of
                  // the recorder.
                  checks.expect(m["redaction"]["salt_present"] == true, "salt present");
                  checks.expect(m["diagnostics_health"]["degraded_reason"].is_null(), "not degraded");
                  // The id is in the host log and is also this process's own, yet it is listed
                  // once.
                  checks.expect(m["launches"]["included"] == json::array({diagnostics::global::LAUNCH_ID()}),
                                "this run's id from its own log: " + m["launches"].dump());
                  checks.expect(entries.at(1).name == "logs/sonvex-host.log" &&
                                    entries.at(1).content.find("test.event") != std::string::npos,
                                "the host log as written");
              }),
              "");
}

}  // namespace
