// The heal's network side against a feed built by scripts/models-feed with a test key and
// served on 127.0.0.1: the manifest is verified, parsed and checked against replay, the archive
// downloads and verifies, and failed attempts are retried after pauses that cancel can cut short.
#include <gtest/gtest.h>

#include "feed/download.h"
#include "models_heal/heal_download.h"
#include "models_heal/signature.h"
#include "support/feed_server.h"
#include "support/minisign_tool.h"

namespace {

using namespace feed_test;

// The server strips this prefix from a request and looks up the rest under the feed folder; a
// target outside it gets a 404.
const std::string kBasePath = "/updates/models/sonvex-models-v1/";

// Runs the feed script through the shell with the serial set for that one command. Tests call it
// again with the same output folder to put another manifest in place; the server reads its files
// per request, so the next fetch sees the new one without a restart.
bool build_feed(const fs::path& out, const KeyPair& key, const fs::path& models, std::uint64_t serial) {
    return run("MODELS_FEED_SERIAL=" + std::to_string(serial) + " " SONVEX_SOURCE_DIR "/scripts/models-feed " +
               quoted(out) + " " + quoted(key.sec) + " " + quoted(models));
}

// Member order matters: the paths, keys and flags come before the server whose handler reads them
// through `this`, and the base address and client come after it. Destruction runs the other way,
// so the server goes before the state its handler uses.
struct HealFeed : ::testing::Test {
    TempDir dir{"sonvex-heal-feed"};
    KeyPair ours = make_keys(dir / "keys", "ours");
    KeyPair other = make_keys(dir / "keys", "other");
    // The public half of `ours` is the key handed to every check here, so a feed signed with
    // `other` has to fail against it.
    std::string key_b64 = base64_of_file(ours.pub);
    fs::path models = dir / "models-src";
    fs::path out = dir / "feed";
    fs::path data = dir / "data";  // the application data directory
    std::atomic<bool> cancel{false};
    std::optional<std::string> sig_override;  // served instead of manifest.json.sig
    FeedServer server{[this](const Request& r) {
        Reply rep;
        if (!r.target.starts_with(kBasePath)) {
            rep.status = 404;
            return rep;
        }
        std::string name = r.target.substr(kBasePath.size());
        // Looked at before the file on disk, so the override wins even though the built feed has a
        // genuine signature under that name.
        if (name == "manifest.json.sig" && sig_override) {
            rep.body = *sig_override;
            return rep;
        }
        if (!fs::exists(out / name)) {
            rep.status = 404;
            return rep;
        }
        std::string body = read_file(out / name);
        return file_reply(r, body, "\"" + std::to_string(body.size()) + "\"");
    }};
    std::string base = server.url(kBasePath);
    // The version given here comes back in the user-agent header that the first test checks. If
    // the client can't be created, value() throws and the test body never runs.
    feed::Net net = feed::Net::create(models_heal::heal_net_options("1.0.2", true)).value();

    void SetUp() override {
        // The JSON around the filler is 18 bytes, so this file has 40,018 bytes.
        write_file(models / "sonvex-descriptor-v1.json", "{\"descriptor\": \"" + std::string(40'000, 'd') + "\"}");
        write_file(models / "extra" / "notes.txt", "more model data");
        fs::create_directories(data);
    }
    // Each call in a test uses the same serial file, so a serial accepted by one fetch is what the
    // next is compared with. The replay test depends on that.
    std::expected<models_heal::ParsedManifest, std::string> fetch() {
        return models_heal::fetch_manifest(net, base, key_b64, models_heal::serial_file(data), &cancel);
    }
};

TEST_F(HealFeed, ASignedFeedIsFetchedVerifiedDownloadedAndVerifiedAgain) {
    ASSERT_TRUE(build_feed(out, ours, models, 20));
    auto manifest = fetch();
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->serial, 20u);
    EXPECT_EQ(manifest->entry.filename, "sonvex-models-v1.tar.gz");
    ASSERT_EQ(manifest->entry.files.size(), 2u);
    EXPECT_EQ(manifest->entry.files[0].path, "sonvex-descriptor-v1.json");
    EXPECT_EQ(manifest->entry.files[0].size, fs::file_size(models / "sonvex-descriptor-v1.json"));
    EXPECT_EQ(manifest->entry.files[1].path, "extra/notes.txt");
    // Accepting the manifest is what writes the serial, as bare decimal text; no download has
    // happened yet.
    EXPECT_EQ(read_file(models_heal::serial_file(data)), "20");

    auto sig = feed::fetch_small(net, base + manifest->entry.filename + ".sig", &cancel);
    ASSERT_TRUE(sig.has_value()) << sig.error();
    // The hash and size come from the manifest, whose signature has been checked by now, and so
    // tie the download to what was signed.
    feed::DownloadTarget target{base + manifest->entry.filename, models_heal::archive_download_path(data),
                                manifest->entry.sha256, manifest->entry.size};
    // Keeps the latest progress value; after a finished download it must equal the full archive
    // size.
    std::uint64_t last = 0;
    auto done = models_heal::download_with_attempts(net, target, cancel, [&](std::uint64_t n) { last = n; });
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(last, manifest->entry.size);
    EXPECT_EQ(target.dest, data / "models.download-sonvex-models-v1.tar.gz");
    // This checks the file on disk against its own signature, apart from the hash taken from the
    // manifest.
    auto verified = models_heal::verify_minisign_file(key_b64, target.dest, std::string(sig->begin(), sig->end()));
    EXPECT_TRUE(verified.has_value()) << verified.error();
    for (const auto& r : server.requests()) EXPECT_EQ(r.header("user-agent"), "sonvex-models-heal/1.0.2");
}

TEST_F(HealFeed, AReplayedOlderManifestIsRefused) {
    ASSERT_TRUE(build_feed(out, ours, models, 20));
    ASSERT_TRUE(fetch().has_value());

    ASSERT_TRUE(build_feed(out, ours, models, 10));  // an older signed manifest, replayed
    auto replayed = fetch();
    ASSERT_FALSE(replayed.has_value());
    EXPECT_EQ(replayed.error(),
              "model manifest serial 10 is older than serial 20, which this installation already accepted; "
              "refusing a replayed manifest");
    // A refusal must leave the stored serial at 20. Were it lowered to 10, the same old manifest
    // would pass on a second try.
    EXPECT_EQ(read_file(models_heal::serial_file(data)), "20");

    ASSERT_TRUE(build_feed(out, ours, models, 20));  // the same manifest again is fine
    EXPECT_TRUE(fetch().has_value());
    ASSERT_TRUE(build_feed(out, ours, models, 21));
    EXPECT_TRUE(fetch().has_value());
    EXPECT_EQ(read_file(models_heal::serial_file(data)), "21");
}

TEST_F(HealFeed, AManifestThatIsNotOursIsRefusedBeforeItsSerialCounts) {
    // The high serial is deliberate: if 99 were recorded before the signature was checked, our own
    // later manifests, such as serial 5, would be refused as replays.
    ASSERT_TRUE(build_feed(out, other, models, 99));
    auto foreign = fetch();
    ASSERT_FALSE(foreign.has_value());
    EXPECT_TRUE(foreign.error().starts_with("model manifest signature verification FAILED: ")) << foreign.error();
    EXPECT_FALSE(fs::exists(models_heal::serial_file(data)));

    ASSERT_TRUE(build_feed(out, ours, models, 5));
    // The feed itself is now properly signed, so the signature's bytes are the only thing left to
    // refuse. 0xff and 0xfe can't occur in UTF-8.
    sig_override = std::string("\xff\xfe not text");
    auto garbled = fetch();
    ASSERT_FALSE(garbled.has_value());
    EXPECT_EQ(garbled.error(), "manifest signature is not text");
}

// Equal serials pass, since the same manifest is fetched again on later runs; only a lower one is
// refused. The stored text " 7\n" still counts as 7, so 3 is refused and the file keeps its space
// and line break.
TEST(AcceptSerial, RecordsRisingSerialsAndRefusesOlderOnes) {
    TempDir dir("sonvex-serial");
    fs::path file = dir / "models.serial-sonvex-models-v1";
    struct Case {
        const char* stored;  // nullptr: no file
        std::uint64_t offered;
        bool accepted;
        const char* after;
    } cases[] = {
        {nullptr, 5, true, "5"},
        {"5", 6, true, "6"},
        {"5", 5, true, "5"},
        {"5", 4, false, "5"},
        {" 7\n", 3, false, " 7\n"},
        {"not a number", 3, true, "3"},  // unreadable: nothing to compare with, overwritten
    };
    // A file left by the case before would count as this case's stored serial, so each round
    // begins by removing it.
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(file, ec);
        if (c.stored) write_file(file, c.stored);
        auto got = models_heal::accept_serial(file, c.offered);
        EXPECT_EQ(got.has_value(), c.accepted) << c.offered;
        EXPECT_EQ(read_file(file), c.after) << c.offered;
    }
}

// The handler answers 500 while `failures_left` is above zero and counts it down, then serves the
// content. With the default of 2, the first two requests fail and the third succeeds.
struct Attempts : ::testing::Test {
    TempDir dir{"sonvex-attempts"};
    std::string content = std::string(20'000, 'a') + std::string(20'000, 'b');
    std::atomic<bool> cancel{false};
    std::vector<std::chrono::milliseconds> pauses;
    int failures_left = 2;
    FeedServer server{[this](const Request& r) {
        if (failures_left > 0) {
            --failures_left;
            Reply rep;
            rep.status = 500;
            return rep;
        }
        return file_reply(r, content, "\"a\"");
    }};
    feed::Net net = feed::Net::create(models_heal::heal_net_options("1.0.2", true)).value();

    // Takes the hash and size from `content` itself, 40,000 bytes, so a full reply always matches
    // its target.
    feed::DownloadTarget target() {
        feed::Sha256 h;
        h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
        return {server.url("/a.tar.gz"), dir / "a.tar.gz", h.finish_hex(), content.size()};
    }
};

TEST_F(Attempts, FailedAttemptsAreRetriedAfterTwoAndFiveSeconds) {
    testing::internal::CaptureStderr();
    // The pause passed in only records its length, so the test doesn't wait the 2 + 5 = 7 seconds.
    auto done = models_heal::download_with_attempts(
        net, target(), cancel, nullptr, [this](std::chrono::milliseconds p, const std::atomic<bool>&) { pauses.push_back(p); });
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(5)}));
    const std::string why = "model server returned 500 for " + server.url("/a.tar.gz");
    // Only the two failed attempts are logged; the third succeeds and adds no line.
    EXPECT_EQ(err, "[models-heal] download attempt 1 failed: " + why + "\n[models-heal] download attempt 2 failed: " + why +
                       "\n");
    EXPECT_EQ(read_file(dir / "a.tar.gz"), content);
}

TEST_F(Attempts, ThreeFailuresReturnTheLastAndCancelEndsThePause) {
    // Three failures use up every attempt, so the error returned is the last one's and no fourth
    // request is made.
    failures_left = 3;
    testing::internal::CaptureStderr();
    auto failed = models_heal::download_with_attempts(
        net, target(), cancel, nullptr, [this](std::chrono::milliseconds p, const std::atomic<bool>&) { pauses.push_back(p); });
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "model server returned 500 for " + server.url("/a.tar.gz"));
    EXPECT_EQ(server.requests().size(), 3u);

    // Only the first attempt fails, so a second would succeed. An error from this call therefore
    // shows that the cancel was obeyed.
    failures_left = 1;
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    auto cancelled = models_heal::download_with_attempts(net, target(), cancel, nullptr,
                                                         [this](std::chrono::milliseconds p, const std::atomic<bool>& flag) {
                                                             cancel.store(true);  // pressed during the pause
                                                             // The flag is already set when the real pause
                                                             // starts, so it must return early. The first pause
                                                             // is 2 seconds, which is why the limit of 1 second
                                                             // below tells a cut pause from a full one.
                                                             models_heal::cancellable_pause(p, flag);
                                                         });
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), "download cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    // The count runs on from the first half of the test: 3 requests there and 1 here.
    EXPECT_EQ(server.requests().size(), 4u);  // no attempt after the cancel
}

}  // namespace
