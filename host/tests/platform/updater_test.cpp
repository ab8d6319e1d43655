// The updater against a feed on 127.0.0.1 made by scripts/release and signed with a test key by the
// real minisign tool: a good update is checked, downloaded with progress, verified and installed
// by exchanging the bundle's folder; a wrong key, an edited archive, an older version, an archive
// signed as another release and archives with entries outside the bundle are refused with the
// running bundle as it was; a failure between unpacking and the exchange leaves it running.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "feed/fd.h"
#include "feed/platform_key.h"
#include "platform/updater.h"
#include "support/feed_server.h"
#include "support/minisign_tool.h"
#include "support/release_tool.h"
#include "support/test_bytes.h"

namespace {

using namespace feed_test;
using Json = nlohmann::ordered_json;
using platform::updater::Updater;

// The macro has to expand to a string literal, because it is joined to the rest of the path by
// literal concatenation.
const fs::path kMakeTar = SONVEX_SOURCE_DIR "/host/tests/support/make_tar.py";
const std::string kPlatform(feed::PLATFORM_KEY);
const std::string kSidecar = kSidecarInBundle;

// The same form that the updater reads back from a signature. The file name is the one
// `publish_archive` gives its archive.
std::string comment_for(const std::string& version) {
    return "sonvex-ornit version:" + version + " platform:" + kPlatform + " file:update.tar.gz";
}

// Every test gets a new fixture, and so its own folders, keys and server. The order of the members
// matters: `dir` comes first because the key and the paths are built from it, and `server` follows
// `feed_dir` and `drip`, which its handler reads, so it is destroyed before them.
struct UpdaterTest : ::testing::Test {
    TempDir dir{"sonvex-updater"};
    KeyPair key = make_keys(dir / "keys", "ours");
    fs::path top = dir / "apps";  // the bundle's parent: only the bundle may remain in it
    fs::path bundle = top / "Sonvex Ornit";
    fs::path work = dir / "data";
    fs::path feed_dir = dir / "feed";
    // Pause between the pieces of an archive reply; zero sends without pauses. The handler reads
    // it on each request, so a test may set it after the fixture is built, as long as the download
    // has not begun.
    std::chrono::milliseconds drip{0};
    // Answers targets below the prefix with the file of that name in `feed_dir`. Anything else,
    // and a name that has no file there, gets a 404.
    FeedServer server{[this](const Request& r) {
        const std::string prefix = "/updates/ornit-1/";
        std::string name = r.target.starts_with(prefix) ? r.target.substr(prefix.size()) : "";
        Reply rep;
        if (name.empty() || !fs::exists(feed_dir / name)) {
            rep.status = 404;
            return rep;
        }
        // Read afresh for each request, so a test can edit the feed or the archive after
        // publishing it and the updater sees the edit.
        rep.body = read_file(feed_dir / name);
        // Only archives are slowed down; `latest.json` is answered at once, so a drip does not eat
        // into the time limit of `check`.
        if (name.ends_with(".tar.gz")) {
            rep.drip = drip;
            rep.drip_bytes = 64 * 1024;
        }
        return rep;
    }};
    std::vector<Json> events;
    std::optional<std::uint64_t> offer_rid;  // of the last update()
    // Runs between unpacking and the exchange; its failure ends the install there.
    std::function<std::expected<void, std::string>()> before_swap;

    void make_bundle(const fs::path& root, const std::string& tag) { feed_test::make_bundle(root, tag); }

    // scripts/release of `source` as `version`, published at the server.
    void release(const std::string& version, const fs::path& source, const KeyPair& signer, const std::string& notes = "") {
        // Stays an empty path when there are no notes, and is handed on to the release script's
        // wrapper that way.
        fs::path notes_file;
        if (!notes.empty()) write_file(notes_file = dir / "notes.md", notes);
        // A failed ASSERT returns from this helper only, marking the test as failed without ending
        // it.
        ASSERT_TRUE(feed_test::release(version, source, signer, feed_dir, server.url("/updates/ornit-1/"), notes_file));
    }

    // Has to follow the name that scripts/release gives the archive, since tests use it to edit
    // the published file and to learn its size.
    fs::path archive_of(const std::string& version) const {
        return feed_dir / ("sonvex-ornit-" + version + "-" + kPlatform + ".tar.gz");
    }

    // A hand-made archive (make_tar.py: the named files, then its case) signed as release 1.0.3.
    void publish_archive(const std::vector<std::pair<std::string, fs::path>>& files, const std::string& tar_case) {
        fs::create_directories(feed_dir);
        const fs::path archive = feed_dir / "update.tar.gz";
        // The command goes through a shell. The name=source pairs are put in single quotes, so
        // neither side may hold a single quote itself.
        std::string cmd = "python3 " + quoted(kMakeTar) + " " + quoted(archive) + " " + tar_case;
        for (const auto& [name, src] : files) cmd += " '" + name + "=" + src.string() + "'";
        ASSERT_TRUE(run(cmd)) << cmd;
        // Signed after the archive is written, because the signature covers its bytes. Key,
        // version and platform are all right, so `download` accepts it and a bad entry is left for
        // `install` to refuse.
        ASSERT_TRUE(sign(key, archive, feed_dir / "update.tar.gz.sig", comment_for("1.0.3")));
        Json feed = {{"version", "1.0.3"},
                     {"notes", ""},
                     {"platforms",
                      {{kPlatform,
                        {{"url", server.url("/updates/ornit-1/update.tar.gz")},
                         {"signature", base64_of_file(feed_dir / "update.tar.gz.sig")}}}}}};
        write_file(feed_dir / "latest.json", feed.dump());
    }

    // Builds new settings on each call, so a test can change its copy without touching another
    // updater's. The running version is 1.0.2, which makes 1.0.3 an update and 1.0.1 an older
    // release.
    platform::updater::Settings settings() {
        platform::updater::Settings s;
        s.endpoints = {server.url("/updates/ornit-1/latest.json")};
        // Holds either the key or the reason it could not be parsed; `check` reports that reason.
        s.key = feed::minisign::parse_key_file(read_file(key.pub));
        // The test server speaks plain http, which the updater refuses without this.
        s.allow_http = true;
        s.current_version = "1.0.2";
        s.program = bundle / "sonvex-ornit";
        s.work_dir = work;
        // Looks the fixture's hook up when the step runs, not when the settings are made. A test
        // can therefore set or clear `before_swap` after its Updater exists. With no hook set, the
        // step succeeds.
        s.steps.before_swap = [this]() -> std::expected<void, std::string> {
            if (before_swap) return before_swap();
            return {};
        };
        return s;
    }

    void SetUp() override {
        make_bundle(bundle, "old");
        // `leftovers` lists this folder, and listing a folder that does not exist would throw.
        fs::create_directories(work);
    }

    // Check, download and install in the page's order; the first failure's text, or "" when the
    // update was installed. An offer of nothing answers "no offer".
    std::string update(Updater& u) {
        auto offer = u.check(std::chrono::milliseconds(10'000));
        if (!offer) return "check: " + offer.error();
        // A JSON null is the answer for "nothing newer"; an offer is an object.
        if (offer->is_null()) return "no offer";
        const auto rid = (*offer)["rid"].get<std::uint64_t>();
        // Stored before the download, so the caller can still close the offer when a later step is
        // refused.
        offer_rid = rid;
        // The download answers with a second id, for the bytes. `install` needs both: the offer's
        // and the bytes'.
        auto bytes = u.download(rid, [this](const Json& m) { events.push_back(m); });
        if (!bytes) return "download: " + bytes.error();
        auto installed = u.install(rid, *bytes);
        if (!installed) return "install: " + installed.error();
        return "";
    }

    // What is beside the bundle and in the download folder, besides the bundle itself.
    std::vector<std::string> leftovers() const {
        // Collects bare names in the order the file system gives them, which is unspecified, so a
        // comparison with a list is only reliable for a single entry.
        std::vector<std::string> out;
        for (const auto& d : {top, work}) {
            for (const auto& e : fs::directory_iterator(d)) {
                if (e.path() != bundle) out.push_back(e.path().filename().string());
            }
        }
        return out;
    }
};

// Keeps the permission, set-id and sticky bits and drops the file type. A file that cannot be read
// gives 0, which would satisfy a check that bits are absent, so pair such a check with one for a
// bit that must be present.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(UpdaterTest, AGoodUpdateIsOfferedDownloadedWithProgressVerifiedAndInstalled) {
    const fs::path source = dir / "new-bundle";
    make_bundle(source, "new");
    // Over a megabyte, so the download reports progress several times.
    write_file(source / "resources" / "models" / "weights.bin", pseudo_random(1'300'000, 7));
    release("1.0.3", source, key, "# Sonvex 1.0.3\n- <b>faster</b> search\n");

    // The running program keeps the file it was started from, whatever happens to the folder.
    feed::Fd running(::open((bundle / "sonvex-ornit").c_str(), O_RDONLY | O_CLOEXEC));

    Updater u(settings());
    auto offer = u.check(std::chrono::milliseconds(10'000));
    ASSERT_TRUE(offer.has_value()) << offer.error();
    ASSERT_TRUE(offer->is_object());
    EXPECT_EQ((*offer)["version"], "1.0.3");
    EXPECT_EQ((*offer)["currentVersion"], "1.0.2");
    EXPECT_EQ((*offer)["body"], "# Sonvex 1.0.3\n- <b>faster</b> search\n");
    EXPECT_TRUE((*offer)["date"].is_string());
    EXPECT_EQ((*offer)["installBlocked"], false);
    EXPECT_EQ((*offer)["rawJson"]["platforms"][kPlatform]["url"],
              server.url("/updates/ornit-1/sonvex-ornit-1.0.3-" + kPlatform + ".tar.gz"));

    const auto rid = (*offer)["rid"].get<std::uint64_t>();
    auto bytes = u.download(rid, [this](const Json& m) { events.push_back(m); });
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    const std::uint64_t size = fs::file_size(archive_of("1.0.3"));
    // Started, at least two Progress messages and Finished; fewer would leave the step size below
    // unchecked.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", size}}}}));
    EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
    std::uint64_t sum = 0;
    // Leaves out the first and the last event, which were checked above.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i]["event"], "Progress");
        const auto chunk = events[i]["data"]["chunkLength"].get<std::uint64_t>();
        // Each report but the last has to cover at least one step; the last carries whatever
        // remains. With five events the reports are 1 to 3, and for i = 3 the test 3 + 2 < 5 is
        // false, so that one is exempt.
        if (i + 2 < events.size()) { EXPECT_GE(chunk, platform::updater::kProgressStep); }
        sum += chunk;
    }
    // Chunk lengths are increments, not running totals, so together they make up the archive's
    // size.
    EXPECT_EQ(sum, size);
    // Until the install, nothing but the download has been written.
    EXPECT_EQ(read_file(bundle / "resources" / "only-in-old"), "old");

    auto installed = u.install(rid, *bytes);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    // The folder is exchanged as a whole rather than merged, so a file that existed only in the
    // old bundle has to be gone.
    EXPECT_EQ(listing(bundle), listing(source));
    EXPECT_FALSE(fs::exists(bundle / "resources" / "only-in-old"));
    // Both programs keep full owner access and stay executable, while a plain data file has no
    // execute bit for anyone.
    EXPECT_EQ(mode_of(bundle / "sonvex-ornit") & 0700, 0700u);
    EXPECT_EQ(mode_of(bundle / kSidecar) & 0700, 0700u);
    EXPECT_EQ(mode_of(bundle / "resources" / "models" / "model.json") & 0111, 0u);
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    // The old program's bytes are still readable through the file the process holds.
    char first[4] = {};
    ASSERT_EQ(::pread(running.get(), first, 4, 0), 4);
    // The literal is split because E is a hex digit: written as one, `\x7fE` would be read as a
    // single escape.
    EXPECT_EQ(std::string(first, 4), "\x7f" "ELF");

    // The offer and its bytes are spent: a second install finds no download.
    auto again = u.install(rid, *bytes);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "no download of this update has the resource id " + std::to_string(*bytes));
}

// The word before the colon in `error` tells which stage has to refuse. The first four rows are
// stopped by `check` or `download`. The last four carry a good signature from the right key, so
// only the look into the archive during `install` can stop them.
TEST_F(UpdaterTest, RefusedUpdatesLeaveTheRunningBundleAsItWas) {
    struct Case {
        std::string name;
        std::function<void(UpdaterTest&)> publish;
        std::string error;  // the start of the refusal
    };
    const std::vector<Case> cases = {
        {"signed with another key",
         [](UpdaterTest& t) {
             t.make_bundle(t.dir / "src", "new");
             // A second key pair; the updater's settings still hold the fixture's own key. The
             // expected text stops before the key's id.
             KeyPair other = make_keys(t.dir / "keys", "other");
             t.release("1.0.3", t.dir / "src", other);
         },
         "download: the update's signature is refused: the signature was made by key "},
        {"archive edited after signing",
         [](UpdaterTest& t) {
             t.make_bundle(t.dir / "src", "new");
             t.release("1.0.3", t.dir / "src", t.key);
             std::string bytes = read_file(t.archive_of("1.0.3"));
             // Flips one bit and keeps the length, so the size of the download gives nothing away
             // and only the signature check can notice.
             bytes[bytes.size() / 2] ^= 0x01;
             write_file(t.archive_of("1.0.3"), bytes);
         },
         "download: the update's signature does not match its archive — refusing it"},
        {"older version", [](UpdaterTest& t) {
             t.make_bundle(t.dir / "src", "new");
             t.release("1.0.1", t.dir / "src", t.key);
         },
         "no offer"},
        {"older release offered as a newer one",
         [](UpdaterTest& t) {
             t.make_bundle(t.dir / "src", "new");
             t.release("1.0.1", t.dir / "src", t.key);
             // Only the feed's version is edited. Archive and signature still match each other, so
             // the version named in the signed comment is the one thing that gives the old release
             // away.
             Json feed = Json::parse(read_file(t.feed_dir / "latest.json"));
             feed["version"] = "1.0.3";
             write_file(t.feed_dir / "latest.json", feed.dump());
         },
         "download: the update's signature is for version 1.0.1, not the offered 1.0.3 — refusing it"},
        {"entry climbing out with ../",
         [](UpdaterTest& t) {
             t.make_bundle(t.dir / "src", "new");
             // Both required programs are included, so the refusal cannot be about a missing file.
             t.publish_archive({{"sonvex-ornit", t.dir / "src" / "sonvex-ornit"}, {kSidecar, t.dir / "src" / kSidecar}},
                               "dotdot");
         },
         "install: archive entry '../escaped.txt' has an unsafe path"},
        {"file beside the bundle's layout",
         [](UpdaterTest& t) {
             t.make_bundle(t.dir / "src", "new");
             write_file(t.dir / "evil.sh", "#!/bin/sh\n");
             t.publish_archive({{"sonvex-ornit", t.dir / "src" / "sonvex-ornit"},
                                {kSidecar, t.dir / "src" / kSidecar},
                                {"evil.sh", t.dir / "evil.sh"}},
                               "plain");
         },
         "install: the update archive holds 'evil.sh', which is not part of the application bundle — refusing it"},
        {"bundle without its search service",
         [](UpdaterTest& t) {
             t.make_bundle(t.dir / "src", "new");
             t.publish_archive({{"sonvex-ornit", t.dir / "src" / "sonvex-ornit"}}, "plain");
         },
         "install: the update does not contain " + kSidecar + " — refusing it"},
        {"link inside resources",
         [](UpdaterTest& t) {
             t.make_bundle(t.dir / "src", "new");
             t.publish_archive({{"sonvex-ornit", t.dir / "src" / "sonvex-ornit"}, {kSidecar, t.dir / "src" / kSidecar}},
                               "symlink");
         },
         "install: archive contains a disallowed entry type (Symlink) — refusing to unpack"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one fixture, so the offer, the feed and the source tree of the row before
        // are cleared first. The installed bundle is kept, since no row may change it.
        offer_rid.reset();
        fs::remove_all(feed_dir);
        fs::remove_all(dir / "src");
        c.publish(*this);
        const auto before = listing(bundle);
        Updater u(settings());
        std::string outcome = update(u);
        EXPECT_TRUE(outcome.starts_with(c.error)) << outcome;
        EXPECT_EQ(listing(bundle), before);
        // From a folder directly under `dir`, such as `top` or `work`, `../escaped.txt` would land
        // here. From a folder inside `top` it would land in `top`, where `leftovers` finds it.
        EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
        // Nothing is left beside the bundle; a download kept for another try goes with its offer.
        if (offer_rid) { ASSERT_TRUE(u.close(*offer_rid).has_value()); }
        EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
    }
}

TEST_F(UpdaterTest, SetIdBitsAndWriteAccessForOthersNeverSurviveTheUnpack) {
    // make_tar.py writes every file with mode 04777.
    make_bundle(dir / "src", "new");
    publish_archive({{"sonvex-ornit", dir / "src" / "sonvex-ornit"},
                     {kSidecar, dir / "src" / kSidecar},
                     {"resources/models/model.json", dir / "src" / "resources" / "models" / "model.json"}},
                    "plain");
    Updater u(settings());
    ASSERT_EQ(update(u), "");
    for (const std::string& rel : {std::string("sonvex-ornit"), kSidecar, std::string("resources/models/model.json")}) {
        const mode_t mode = mode_of(bundle / rel);
        // Set-user, set-group, sticky and write-for-others all have to be clear. The next check
        // wants the owner's execute bit, which also fails for a file that is missing.
        EXPECT_EQ(mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWOTH), 0u) << rel << " " << std::oct << mode;
        EXPECT_EQ(mode & S_IXUSR, static_cast<mode_t>(S_IXUSR)) << rel;
    }
    struct Case {
        std::uint32_t archive;
        std::uint32_t kept;
    };
    // Only the special bits and write access for others are taken away. 04777 loses 04000 and 0002
    // and becomes 0775, so group write stays; modes without those bits, like 0644, come back
    // unchanged.
    for (const Case c : {Case{04777, 0775}, Case{06755, 0755}, Case{01777, 0775}, Case{0644, 0644}, Case{0700, 0700}}) {
        EXPECT_EQ(platform::updater::clean_mode(c.archive), c.kept) << std::oct << c.archive;
    }
}

TEST_F(UpdaterTest, AFailureBetweenUnpackingAndTheExchangeLeavesTheOldBundleAndALaterInstallWorks) {
    make_bundle(dir / "src", "new");
    release("1.0.3", dir / "src", key);
    Updater u(settings());
    auto offer = u.check(std::chrono::milliseconds(10'000));
    ASSERT_TRUE(offer.has_value() && offer->is_object());
    const auto rid = (*offer)["rid"].get<std::uint64_t>();
    auto bytes = u.download(rid, [](const Json&) {});
    ASSERT_TRUE(bytes.has_value()) << bytes.error();

    const auto before = listing(bundle);
    // The install unpacks into a sibling of the bundle named after the process id. It runs inside
    // this test's process, so `getpid` gives the same number.
    const fs::path staging = top / ("Sonvex Ornit.update-" + std::to_string(::getpid()));
    // Uses EXPECT because ASSERT returns nothing and cannot be used in a lambda that returns a
    // value. The error it ends with has to come out of `install` word for word.
    before_swap = [&]() -> std::expected<void, std::string> {
        // The new tree is complete beside the old one, which is still in place.
        EXPECT_EQ(listing(staging), listing(dir / "src"));
        EXPECT_EQ(listing(bundle), before);
        return std::unexpected(std::string("the disk went away"));
    };
    auto installed = u.install(rid, *bytes);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), "the disk went away");
    EXPECT_EQ(listing(bundle), before);
    EXPECT_FALSE(fs::exists(staging));
    // The verified download is kept, so the install can be tried again.
    auto rest = leftovers();
    EXPECT_TRUE(rest.size() == 1 && rest[0].starts_with("update.download-")) << ::testing::PrintToString(rest);

    // With the hook cleared the step succeeds. The failed install has not used up either id, so
    // the same pair is passed again without a new download.
    before_swap = nullptr;
    auto retried = u.install(rid, *bytes);
    ASSERT_TRUE(retried.has_value()) << retried.error();
    EXPECT_EQ(listing(bundle), listing(dir / "src"));
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

// A blocked install does not hide the update: it is still offered, with `installBlocked` set, and
// can be downloaded. Only `install` refuses, giving the reason that `install_blocked_reason`
// reports.
TEST_F(UpdaterTest, ABundleWhoseFolderCannotBeReplacedIsOfferedAsBlockedAndNotTouched) {
    make_bundle(dir / "src", "new");
    release("1.0.3", dir / "src", key);
    struct Case {
        std::string name;
        platform::updater::FolderProbe probe;
        std::string reason;
    };
    // The probe's first function says whether a folder is writable, the second whether it lies on
    // a read-only file system. Replacing them creates both situations without changing real
    // permissions or mounts. The first row denies only the bundle's parent, the folder in which
    // the exchange takes place.
    const std::vector<Case> cases = {
        {"parent not writable",
         {[this](const fs::path& p) { return p != top; }, [](const fs::path&) { return false; }},
         "the folder " + top.string() + " that holds the application is not writable"},
        {"read-only mount",
         {[](const fs::path&) { return true; }, [](const fs::path&) { return true; }},
         "the application's folder " + bundle.string() + " lies on a read-only file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = settings();
        s.probe = c.probe;
        Updater u(std::move(s));
        EXPECT_EQ(u.install_blocked_reason(), c.reason);
        auto offer = u.check(std::chrono::milliseconds(10'000));
        ASSERT_TRUE(offer.has_value() && offer->is_object());
        EXPECT_EQ((*offer)["installBlocked"], true);
        const auto before = listing(bundle);
        auto bytes = u.download((*offer)["rid"].get<std::uint64_t>(), [](const Json&) {});
        ASSERT_TRUE(bytes.has_value()) << bytes.error();
        auto installed = u.install((*offer)["rid"].get<std::uint64_t>(), *bytes);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), "the update cannot be installed: " + c.reason);
        EXPECT_EQ(listing(bundle), before);
    }
    // A program that does not run from a bundle (a build folder) cannot install either.
    auto s = settings();
    // This path is not created, so the answer has to come from where the program is said to be and
    // not from a probe.
    s.program = dir / "build" / "host" / "sonvex-ornit";
    Updater loose(std::move(s));
    EXPECT_EQ(loose.install_blocked_reason(),
              "this program (" + (dir / "build" / "host" / "sonvex-ornit").string() +
                  ") does not run from an application bundle");
}

// The sweep has two moments: a stale download is gone as soon as the Updater is built, while old
// folders beside the bundle are still there after a download and are gone once an install has
// succeeded.
TEST_F(UpdaterTest, ResourcesAreClosedAndLeftoversOfEarlierRunsAreSwept) {
    make_bundle(dir / "src", "new");
    release("1.0.3", dir / "src", key);
    write_file(work / "update.download-1-1.tar.gz", "stale");
    write_file(top / "Sonvex Ornit.update-1" / "sonvex-ornit", "half unpacked");
    write_file(top / "Sonvex Ornit.old-2" / "sonvex-ornit", "replaced");
    // Has the same kind of suffix but another application's name, so the sweep has to match on the
    // bundle's own name and leave this one alone.
    write_file(top / "Other App.update-1", "not ours");

    Updater u(settings());
    EXPECT_FALSE(fs::exists(work / "update.download-1-1.tar.gz"));
    auto offer = u.check(std::chrono::milliseconds(10'000));
    ASSERT_TRUE(offer.has_value() && offer->is_object());
    const auto rid = (*offer)["rid"].get<std::uint64_t>();
    auto bytes = u.download(rid, [](const Json&) {});
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    // Three folders or files planted beside the bundle, plus the new download; the stale download
    // no longer counts.
    ASSERT_EQ(leftovers().size(), 4u);

    // Closing the downloaded bytes removes their file; an unknown id is an error.
    ASSERT_TRUE(u.close(*bytes).has_value());
    auto install = u.install(rid, *bytes);
    ASSERT_FALSE(install.has_value());
    auto unknown = u.close(9999);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "no resource has the id 9999");

    // Closing the bytes leaves the offer open, so the same offer can be downloaded again and gets
    // a file of its own.
    bytes = u.download(rid, [](const Json&) {});
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(u.install(rid, *bytes).has_value());
    auto rest = leftovers();
    EXPECT_EQ(rest, std::vector<std::string>{"Other App.update-1"});
    // The offer can still be closed after its install; from then on `download` does not know its
    // id.
    ASSERT_TRUE(u.close(rid).has_value());
    auto gone = u.download(rid, [](const Json&) {});
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), "no update offer has the resource id " + std::to_string(rid));
}

TEST_F(UpdaterTest, CancelEndsARunningDownloadAndLeavesNoFile) {
    make_bundle(dir / "src", "new");
    write_file(dir / "src" / "resources" / "models" / "weights.bin", pseudo_random(1'000'000, 3));
    release("1.0.3", dir / "src", key);
    drip = std::chrono::milliseconds(100);  // ~16 pieces: well over a second
    Updater u(settings());
    auto offer = u.check(std::chrono::milliseconds(10'000));
    ASSERT_TRUE(offer.has_value() && offer->is_object());
    // Atomic because the download's callback sets it on one thread while the stopper reads it on
    // another.
    std::atomic<bool> progressed{false};
    // `download` blocks its caller until it ends, so the cancel has to come from a second thread.
    // It waits for the first event, which makes sure a download is running when `cancel` is
    // called.
    std::thread stopper([&] {
        while (!progressed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        u.cancel();
    });
    auto bytes = u.download((*offer)["rid"].get<std::uint64_t>(), [&](const Json& m) {
        events.push_back(m);
        progressed = true;
    });
    // Joined before any ASSERT: one that failed would return from the test, and destroying a
    // thread that is still joinable ends the whole program.
    stopper.join();
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(bytes.error(), "the update download was cancelled");
    EXPECT_TRUE(leftovers().empty()) << ::testing::PrintToString(leftovers());
}

// No row publishes anything, so in the last one the server has no `latest.json` and answers 404.
// The expected texts are beginnings only; that row's stops before the address, whose port belongs
// to the test server.
TEST_F(UpdaterTest, FeedProblemsAreCheckErrors) {
    struct Case {
        std::string name;
        std::function<platform::updater::Settings(UpdaterTest&)> settings;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no endpoints", [](UpdaterTest& t) { auto s = t.settings(); s.endpoints.clear(); return s; },
         "no update feed is configured for this build"},
        {"no key", [](UpdaterTest& t) {
             auto s = t.settings();
             s.key = std::unexpected(std::string("configured updater pubkey is invalid: x"));
             return s;
         },
         "the update key of this build is unusable: configured updater pubkey is invalid: x"},
        {"plain http not allowed", [](UpdaterTest& t) { auto s = t.settings(); s.allow_http = false; return s; },
         "could not reach the update server"},
        {"feed missing", [](UpdaterTest& t) { return t.settings(); },
         "update server returned 404 Not Found for "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Updater u(c.settings(*this));
        auto offer = u.check(std::chrono::milliseconds(5'000));
        ASSERT_FALSE(offer.has_value());
        EXPECT_TRUE(offer.error().starts_with(c.error)) << offer.error();
    }
}

}  // namespace
