// What the heal-run tests share: a signed model feed built at test time (an archive written by
// make_tar.py, a manifest listing its files, both signed by the minisign tool) served on
// 127.0.0.1, a data directory with or without stale models, and the run's snapshots.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "feed/download.h"
#include "feed/platform_key.h"
#include "models_heal/heal_run.h"
#include "models_heal/models_dir.h"
#include "support/feed_server.h"
#include "support/minisign_tool.h"
#include "support/test_bytes.h"

namespace heal_test {

using namespace feed_test;
using models_heal::HealPhase;

inline const fs::path kMakeTar = SONVEX_SOURCE_DIR "/host/tests/support/make_tar.py";
inline const std::string kRequired = std::string(models_heal::REQUIRED_FILE);
// The manifest, the signature's name and the server's slow-reply check all use this one name.
inline const std::string kArchiveName = "sonvex-models-v1.tar.gz";

inline std::string sha256_of(const std::string& bytes) {
    feed::Sha256 h;
    h.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return h.finish_hex();
}

// Order counts: the files are packed in this order, and tests take the required file's size from
// the first entry.
struct Files {
    std::vector<std::pair<std::string, std::string>> entries;  // archive name -> content, in order
};

// A test publishes a feed, may install stale models, then calls heal() and looks at the outcome,
// the snapshots and the folders. The server handler reads the members declared above it, so they
// must stay above it.
struct HealFixture : ::testing::Test {
    TempDir dir{"sonvex-heal-run"};
    KeyPair key = make_keys(dir / "keys", "ours");
    std::string key_b64 = base64_of_file(key.pub);
    fs::path feed_dir = dir / "feed";
    fs::path top = dir / "top";  // the data directory's parent: what an escape would reach
    fs::path data = top / "data";
    fs::path stable = data / "models";
    fs::path shipped = top / "res" / "models";
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<models_heal::HealSnapshot> snapshots;
    // Not reset by heal(), so it adds up over all the runs in one test, unlike `snapshots`.
    int stops = 0;
    std::function<void()> on_stop;
    // publish() uses it and then raises it, so a second feed in the same test isn't refused as a
    // replay.
    std::uint64_t serial = 1;

    // How the server answers; tests change these.
    std::optional<int> manifest_status;  // answer the manifest with this status instead
    std::chrono::milliseconds archive_drip{0};
    std::size_t archive_drip_bytes = 1;
    FeedServer server{[this](const Request& r) {
        Reply rep;
        const std::string prefix = "/feed/";
        std::string name = r.target.starts_with(prefix) ? r.target.substr(prefix.size()) : "";
        // Comes before the file check, so the status is sent whether or not a feed has been
        // published.
        if (name == "manifest.json" && manifest_status) {
            rep.status = *manifest_status;
            return rep;
        }
        // An empty name must be caught here, because joining it to the feed folder gives the
        // folder itself, which exists.
        if (name.empty() || !fs::exists(feed_dir / name)) {
            rep.status = 404;
            return rep;
        }
        std::string body = read_file(feed_dir / name);
        // The tag comes from the content, so a republished archive gets a new one even when its
        // length is unchanged.
        rep = file_reply(r, body, "\"" + sha256_of(body).substr(0, 16) + "\"");
        // The match is exact, so the archive's .sig file is never slowed.
        if (name == kArchiveName) {
            rep.drip = archive_drip;
            rep.drip_bytes = archive_drip_bytes;
        }
        return rep;
    }};

    // Creates the data directory but not the stable folder, so a test starts without models unless
    // it calls install_stale().
    void SetUp() override { fs::create_directories(data); }

    // The required model file and one more, as an honest model set.
    static Files honest_files(const std::string& tag = "new") {
        // With the default tag the contents are 16 and 20 bytes, so publish() declares 36 unpacked
        // bytes unless told otherwise.
        return {{{kRequired, "{\"model\": \"" + tag + "\"}"}, {"extra/notes.txt", "notes of the " + tag + " set"}}};
    }

    // Writes and signs the archive (files, then the entries of make_tar.py's case) and a manifest
    // listing `listed` (default: the files) with unpacked_bytes (default: their sum).
    void publish(const Files& files, const std::string& tar_case = "plain",
                 std::optional<std::vector<std::pair<std::string, std::uint64_t>>> listed = std::nullopt,
                 std::optional<std::uint64_t> unpacked = std::nullopt, const KeyPair* archive_key = nullptr) {
        fs::create_directories(feed_dir);
        std::string cmd = "python3 " + quoted(kMakeTar) + " " + quoted(feed_dir / kArchiveName) + " " + tar_case;
        int i = 0;
        std::uint64_t sum = 0;
        std::vector<std::pair<std::string, std::uint64_t>> own;
        for (const auto& [name, content] : files.entries) {
            // Sources get plain numbered names, so an archive name containing folders needs none
            // on disk.
            fs::path src = dir / ("src-" + std::to_string(i++));
            write_file(src, content);
            cmd += " '" + name + "=" + src.string() + "'";
            sum += content.size();
            own.emplace_back(name, content.size());
        }
        // A failed ASSERT returns from publish() only; the calling test goes on.
        ASSERT_TRUE(run(cmd)) << cmd;
        // Read back after packing, so size and hash describe the real archive. Entries added by
        // the tar case are in neither the default file list nor the default unpacked sum.
        const std::string archive = read_file(feed_dir / kArchiveName);
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& [path, size] : listed.value_or(own)) list.push_back({{"path", path}, {"size", size}});
        nlohmann::ordered_json entry = {{"filename", kArchiveName},
                                        {"size", archive.size()},
                                        {"sha256", sha256_of(archive)},
                                        {"unpacked_bytes", unpacked.value_or(sum)},
                                        {"files", list}};
        nlohmann::ordered_json manifest = {{"schema", 1},
                                           {"models_version", std::string(models_heal::MODELS_VERSION)},
                                           {"serial", serial++},
                                           {"platforms", {{std::string(feed::PLATFORM_KEY), entry}}}};
        write_file(feed_dir / "manifest.json", manifest.dump(2));
        ASSERT_TRUE(sign(key, feed_dir / "manifest.json", feed_dir / "manifest.json.sig"));
        // Another archive key leaves the manifest validly signed, so a run gets past it and meets
        // the wrong signature at the archive.
        ASSERT_TRUE(sign(archive_key ? *archive_key : key, feed_dir / kArchiveName,
                         feed_dir / (kArchiveName + ".sig")));
    }

    // old-only.txt is not in the honest set, so it tells a replaced folder from one that was
    // merely written over.
    void install_stale(const std::string& marker = "sonvex-models-v0") {
        write_file(stable / kRequired, "{\"model\": \"old\"}");
        write_file(stable / "old-only.txt", "old");
        write_file(stable / ".sonvex-models-version", marker);
    }

    models_heal::HealCtx context(models_heal::SwapFaults faults = {}) const {
        models_heal::HealParams p{shipped.string(), stable.string(), server.url("/feed/"), key_b64, true};
        return models_heal::HealCtx::from(p, cancel, "1.0.2", faults);
    }

    // Reports no figure for free disk space, skips the waits between download attempts and polls
    // the lock every 20 ms, so failing runs end quickly.
    static models_heal::HealHooks quick_hooks() {
        models_heal::HealHooks h;
        h.free_disk = [](const fs::path&) { return std::optional<std::uint64_t>(); };
        h.attempt_pause = [](std::chrono::milliseconds, const std::atomic<bool>&) {};
        h.lock_poll = std::chrono::milliseconds(20);
        return h;
    }

    models_heal::HealOutcome heal(models_heal::SwapFaults faults = {},
                                  const models_heal::HealHooks& hooks = quick_hooks()) {
        // Cleared so that phases() and the last snapshot speak of the latest run alone.
        snapshots.clear();
        return models_heal::run_heal(
            context(faults), [this](const models_heal::HealSnapshot& s) { snapshots.push_back(s); },
            [this] {
                // Counted before the test's callback runs, so the callback already sees the new
                // number.
                ++stops;
                if (on_stop) on_stop();
            },
            hooks);
    }

    // Joins neighbouring repeats only: A, A, B, A becomes A, B, A.
    std::vector<HealPhase> phases() const {
        std::vector<HealPhase> out;
        for (const auto& s : snapshots) {
            if (out.empty() || out.back() != s.phase) out.push_back(s.phase);
        }
        return out;
    }

    // Gives one Range header per archive request, in the order of the server's record, which
    // heal() does not clear between runs.
    std::vector<std::string> archive_requests() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) {
            if (r.target == "/feed/" + kArchiveName) out.push_back(r.header("range"));
        }
        return out;
    }
};

}  // namespace heal_test
