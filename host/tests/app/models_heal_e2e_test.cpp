// The models heal end to end: the headless runner with a configuration that trusts a test key,
// the real search service, and a model feed built by scripts/models-feed and served on 127.0.0.1.
// Missing models are healed before the first start; stale ones are replaced by a retry, which
// restarts the service; a second host waits for the first; a failed swap rolls back; a run ended
// between the swap steps is repaired by the next; cancel and quit end a slow download promptly.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "live_hostctl.h"
#include "models_heal/models_dir.h"
#include "shell_fakes.h"
#include "support/feed_server.h"
#include "support/minisign_tool.h"
#include "support/test_bytes.h"

namespace {

using namespace live_hostctl;
using feed_test::FeedServer;
using feed_test::Reply;
using feed_test::Request;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The same text names the feed's directory, the archive inside it and the marker expected after a
// heal, as in models/sonvex-models-v1/sonvex-models-v1.tar.gz. A change here has to agree with the
// version the runner asks for, or its requests get a 404 from the feed.
const std::string kTag = "sonvex-models-v1";
const std::string kModelFile = "sonvex-descriptor-v1.json";

// Process ids named by the runner's console lines, in order ("spawned pid=" and "respawned pid=").
std::vector<std::uint32_t> service_pids(const std::string& err) {
    std::vector<std::uint32_t> out;
    // The search is not anchored, so the pattern also matches the tail of "respawned pid=". A log
    // with "spawned pid=10" and later "respawned pid=12" gives 10 and 12, which lets the tests
    // count service starts by the size of the list.
    std::regex re("spawned pid=([0-9]+)");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), re); it != std::sregex_iterator(); ++it) {
        out.push_back(static_cast<std::uint32_t>(std::stoul((*it)[1])));
    }
    return out;
}

// Linux keeps a process's starting environment in this file as name=value entries separated by NUL
// bytes. The name is compared together with its "=", so MODELS_DIR does not match a longer name
// that begins the same way. A last entry without a NUL is still examined before the loop stops,
// and a name that is not found gives nullopt.
std::optional<std::string> environ_value(std::uint32_t pid, const std::string& name) {
    std::string env = slurp("/proc/" + std::to_string(pid) + "/environ");
    std::size_t pos = 0;
    while (pos < env.size()) {
        std::size_t end = env.find('\0', pos);
        std::string entry = env.substr(pos, end - pos);
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return std::nullopt;
}

// One temporary tree holds the data directory, the resources, the keys, the model set and the feed
// made from it. The order of the members matters: later paths are built from dir, and the server
// comes last because its handler reads feed_root and the two atomics, which therefore exist before
// it and outlive it. Tests steer the feed through those atomics while a runner is using it.
struct ModelsHealEndToEnd : ::testing::Test {
    fs::path dir = shell_test::unique_test_dir("heal-e2e");
    fs::path data = dir / "data";
    fs::path stable = data / "models";
    fs::path res = dir / "resources";
    fs::path set = dir / "model-set";
    fs::path feed_root = dir / "feed";  // served under /dl/
    fs::path config = dir / "config.json";
    feed_test::KeyPair key = feed_test::make_keys(dir / "keys", "models");
    // Affects the manifest only; the archive stays available whatever is set here. A test stores
    // 500 to make the start-up heal fail and 0 to let a retry succeed.
    std::atomic<int> manifest_status{0};  // 0: serve the file
    std::atomic<int> archive_drip_ms{0};
    FeedServer server{[this](const Request& r) {
        Reply rep;
        // Turns the request target into a path below feed_root: "/dl/models/x/manifest.json"
        // becomes "models/x/manifest.json". A target outside /dl/ becomes empty and is answered
        // with 404 below.
        std::string rel = r.target.starts_with("/dl/") ? r.target.substr(4) : "";
        if (rel.ends_with("/manifest.json") && manifest_status.load() != 0) {
            rep.status = manifest_status.load();
            return rep;
        }
        // Refusing ".." keeps a request inside feed_root, and the regular-file check turns
        // directories and absent names into a 404 before anything is read.
        if (rel.empty() || rel.find("..") != std::string::npos || !fs::is_regular_file(feed_root / rel)) {
            rep.status = 404;
            return rep;
        }
        std::string body = feed_test::read_file(feed_root / rel);
        // The tag depends on the size alone, so two requests for an unchanged file pass the same
        // one; a body of 100 bytes gives v100 inside double quotes.
        rep = feed_test::file_reply(r, body, "\"v" + std::to_string(body.size()) + "\"");
        if (rel.ends_with(".tar.gz")) {
            // The archive goes out in pieces of 8192 bytes with this pause. Its 320,000 bytes of
            // weights make about 40 pieces, so 40 ms stretches the download to about 1.6 s; zero
            // sends it without delay.
            rep.drip = milliseconds(archive_drip_ms.load());
            rep.drip_bytes = 8192;
        }
        return rep;
    }};

    // The order counts: the model set must be complete before the feed script packs and signs it,
    // and the public key must exist before it goes into the configuration.
    void SetUp() override {
        fs::create_directories(data);
        // The resources hold the service but no models, so the data directory's copy is used.
        fs::create_directories(res / "binaries" / "sonvex-ornit-sidecar");
        fs::create_symlink(SONVEX_SIDECAR_EXE, res / "binaries" / "sonvex-ornit-sidecar" / "sonvex-ornit-sidecar");
        // The model set: the service's real model file and incompressible weights.
        fs::create_directories(set / "weights");
        fs::copy_file(fs::path(SONVEX_SOURCE_DIR) / "sidecar" / "models" / kModelFile, set / kModelFile);
        // Bytes that do not compress keep the archive near this size. Compressible ones would
        // shrink it, and the slow downloads that several tests depend on would be over too soon to
        // observe.
        feed_test::write_file(set / "weights" / "w.bin", feed_test::pseudo_random(320'000, 9));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
        // feed that was not built.
        ASSERT_TRUE(feed_test::run(std::string(SONVEX_SOURCE_DIR) + "/scripts/models-feed " +
                                   feed_test::quoted(feed_root / "models" / kTag) + " " + feed_test::quoted(key.sec) +
                                   " " + feed_test::quoted(set)));
        // Starts from the project's own configuration and replaces the updater's public key alone,
        // so the runner checks the feed against the key pair made for this test and all other
        // settings stay as they are.
        Json cfg = Json::parse(slurp(fs::path(SONVEX_SOURCE_DIR) / "host" / "context" / "config.json"));
        cfg["plugins"]["updater"]["pubkey"] = feed_test::base64_of_file(key.pub);
        std::ofstream(config) << cfg.dump();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Lays down a set the service can still run on, since it has the real model file, but whose
    // marker names another version. The file old-only.txt is not in the new set, so its presence
    // later tells whether the old directory is in place.
    void install_stale() {
        fs::create_directories(stable);
        fs::copy_file(set / kModelFile, stable / kModelFile);
        feed_test::write_file(stable / "old-only.txt", "old");
        feed_test::write_file(stable / ".sonvex-models-version", "sonvex-models-v0");
    }

    // Launches a runner on the fixture's directories with the feed's address added to its
    // environment. Each name gives a separate stderr file, so two runners in one test can be told
    // apart by err(name). The check is an EXPECT because an ASSERT cannot be used in a function
    // that returns a value.
    std::unique_ptr<LiveHostctl> start(const std::string& name, std::vector<std::string> env = {}) {
        env.push_back("SONVEX_MODELS_BASE_URL=" + server.url("/dl"));
        auto host = std::make_unique<LiveHostctl>(
            std::vector<std::string>{"--data-dir", data.string(), "--resources-dir", res.string(), "--config",
                                     config.string(), "--stdin"},
            dir / (name + ".stderr"), env);
        EXPECT_TRUE(host->started());
        return host;
    }
    std::string err(const std::string& name) { return slurp(dir / (name + ".stderr")); }

    // Looks only at the output lines read so far, so call it after waiting for the snapshot of
    // interest.
    static std::vector<Json> heal_events(const LiveHostctl& host) {
        std::vector<Json> out;
        for (const auto& l : host.lines) {
            if (l.value("event", "") == "models-heal:state") out.push_back(l["payload"]);
        }
        return out;
    }
    // Joins neighbouring repeats, because a download reports its phase many times: downloading,
    // downloading, verifying becomes downloading, verifying. A phase that returns after another
    // one is listed again, so a heal that went backwards would show.
    static std::vector<std::string> phases(const LiveHostctl& host) {
        std::vector<std::string> out;
        for (const auto& e : heal_events(host)) {
            std::string p = e["phase"];
            if (out.empty() || out.back() != p) out.push_back(p);
        }
        return out;
    }
    static std::optional<Json> wait_phase(LiveHostctl& host, const std::string& phase, milliseconds limit = seconds(30)) {
        return host.wait_for(
            [&](const Json& j) { return j.value("event", "") == "models-heal:state" && j["payload"]["phase"] == phase; },
            limit);
    }
    // The first done, degraded or failed snapshot from output line `from` on.
    static std::optional<Json> wait_end(LiveHostctl& host, std::size_t from = 0, milliseconds limit = seconds(30)) {
        return host.wait_for(
            [](const Json& j) {
                // Other lines, such as command answers, have to be turned away before the payload
                // is read.
                if (j.value("event", "") != "models-heal:state") return false;
                std::string p = j["payload"]["phase"];
                return p == "done" || p == "degraded" || p == "failed";
            },
            limit, from);
    }

    // Whether /health of the service the runner hands out reports the model ready (in time).
    static bool model_ready(LiveHostctl& host, milliseconds limit = seconds(30)) {
        return eventually(
            [&] {
                // Taken before the command is sent, so that the answer to an earlier round is not
                // mistaken for this one. The endpoint is asked for again each round because a
                // restarted service may have another port or token.
                const std::size_t from = host.lines.size();
                host.send("get_sidecar_endpoint {}");
                auto answer = host.wait_for([](const Json& j) { return j.value("cmd", "") == "get_sidecar_endpoint"; },
                                            seconds(35), from);
                // No answer, or an error instead of "ok", counts as not ready yet and leads to
                // another round.
                if (!answer || !answer->contains("ok")) return false;
                auto health = http("GET", (*answer)["ok"]["port"], "/health", (*answer)["ok"]["token"]);
                // Parsing without exceptions turns a malformed body into a discarded value. The
                // checks below run from left to right, so "data" is looked up only in a parsed
                // answer with status 200.
                Json h = Json::parse(health.body, nullptr, false);
                return health.status == 200 && !h.is_discarded() && h["data"].value("model_ready", false);
            },
            limit);
    }

    std::size_t requests_for(const std::string& suffix) const {
        std::size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const auto& r : server.requests()) n += r.target.ends_with(suffix);
        return n;
    }
};

TEST_F(ModelsHealEndToEnd, MissingModelsAreHealedBeforeTheServiceStartsOnThem) {
    auto host = start("missing");
    ASSERT_TRUE(wait_phase(*host, "done").has_value()) << err("missing");
    EXPECT_EQ(phases(*host), (std::vector<std::string>{"checking", "downloading", "verifying", "installing", "done"}));
    const std::uint64_t archive = fs::file_size(feed_root / "models" / kTag / (kTag + ".tar.gz"));
    // Progress may repeat a value but may not fall, and the last downloading snapshot must report
    // the whole archive. A final count sent only with the next phase would fail the check after
    // the loop.
    std::uint64_t last = 0;
    for (const auto& e : heal_events(*host)) {
        if (e["phase"] != "downloading") continue;
        EXPECT_EQ(e["totalBytes"], archive);
        EXPECT_GE(e["downloadedBytes"].get<std::uint64_t>(), last);
        last = e["downloadedBytes"];
    }
    EXPECT_EQ(last, archive);
    EXPECT_EQ(feed_test::read_file(stable / kModelFile), feed_test::read_file(set / kModelFile));
    EXPECT_EQ(models_dir::read_marker(stable), kTag);

    ASSERT_TRUE(model_ready(*host)) << err("missing");
    auto pids = service_pids(err("missing"));
    // Exactly one start proves that the service was not launched early without models and then
    // restarted.
    ASSERT_EQ(pids.size(), 1u) << err("missing");
    EXPECT_EQ(environ_value(pids[0], "MODELS_DIR"), stable.string());
    EXPECT_NE(err("missing").find("[models-heal] startup outcome: Healed"), std::string::npos);
    EXPECT_EQ(WEXITSTATUS(host->finish()), 0);
    // Finishing the runner must take its service down too; a process left behind would outlive the
    // test.
    EXPECT_FALSE(running(pids[0]));
}

TEST_F(ModelsHealEndToEnd, StaleModelsAreReplacedByARetryAndTheServiceIsRestartedOnThem) {
    install_stale();
    manifest_status = 500;  // the feed is down at start-up: the stale models serve meanwhile
    auto host = start("stale");
    auto end = wait_end(*host);
    ASSERT_TRUE(end.has_value()) << err("stale");
    EXPECT_EQ((*end)["payload"]["phase"], "degraded");
    EXPECT_EQ((*end)["payload"]["canRetry"], true);
    ASSERT_TRUE(model_ready(*host)) << err("stale");
    const auto before = service_pids(err("stale"));
    // The size is checked fatally, as the later comparison relies on index 0 being this first
    // process.
    ASSERT_EQ(before.size(), 1u);

    manifest_status = 0;
    // Remembers where the output stands before the retry. Searching from the beginning would find
    // the degraded snapshot of the start-up heal and take it for the outcome of the retry.
    const std::size_t seen = host->lines.size();
    host->send("retry_models_heal {}");
    auto answer = host->answer("retry_models_heal");
    ASSERT_TRUE(answer.has_value());
    // A null answer means only that the retry was accepted; how it ended arrives later as a
    // snapshot.
    EXPECT_EQ((*answer)["ok"], nullptr);
    auto healed = wait_end(*host, seen);
    ASSERT_TRUE(healed.has_value()) << err("stale");
    EXPECT_EQ((*healed)["payload"]["phase"], "done");
    // The old file must be gone, which shows that the directory was replaced as a whole and not
    // merged with the new files.
    EXPECT_FALSE(fs::exists(stable / "old-only.txt"));
    EXPECT_EQ(models_dir::read_marker(stable), kTag);
    EXPECT_TRUE(fs::exists(stable / "weights" / "w.bin"));

    // The watchdog brings the service back once the hold is cleared: a new process on the new set.
    ASSERT_TRUE(eventually([&] { return service_pids(err("stale")).size() == 2; }, seconds(20))) << err("stale");
    const auto after = service_pids(err("stale"));
    // A changed process id, together with the old process no longer running, tells a real restart
    // from a second log line about the same service.
    EXPECT_NE(after[1], after[0]);
    EXPECT_FALSE(running(after[0]));
    ASSERT_TRUE(model_ready(*host)) << err("stale");
    EXPECT_EQ(environ_value(after[1], "MODELS_DIR"), stable.string());
    EXPECT_EQ(WEXITSTATUS(host->finish()), 0);
}

TEST_F(ModelsHealEndToEnd, AFailedRenameRollsBackAndTheServiceComesBackOnTheOldModels) {
    install_stale();
    // With the manifest refused, the start-up heal ends before it gets as far as the swap. The
    // injected rename fault is thus met by the retry, at a time when the service is already
    // running on the old models.
    manifest_status = 500;
    // Two renames as on a file system without an exchange, the second one failing.
    auto host = start("rollback", {"SONVEX_DEV_MODELS_HEAL_FAULT=no-exchange,swap-rename"});
    ASSERT_TRUE(wait_end(*host).has_value()) << err("rollback");
    ASSERT_TRUE(model_ready(*host));
    manifest_status = 0;
    const std::size_t seen = host->lines.size();
    host->send("retry_models_heal {}");
    auto end = wait_end(*host, seen);
    ASSERT_TRUE(end.has_value()) << err("rollback");
    EXPECT_EQ((*end)["payload"]["phase"], "degraded");
    EXPECT_EQ((*end)["payload"]["error"], "could not move new models into place: Input/output error");
    // The old marker and the old file together show that the previous directory is back, whole,
    // under its usual name.
    EXPECT_EQ(models_dir::read_marker(stable), "sonvex-models-v0");
    EXPECT_TRUE(fs::exists(stable / "old-only.txt"));
    // A rollback must also clean up after itself: neither the directory moved aside nor the one
    // prepared for the swap may remain beside the models.
    for (const auto& e : fs::directory_iterator(data)) {
        std::string name = e.path().filename().string();
        EXPECT_FALSE(name.starts_with("models.old-") || name.starts_with("models.staging-")) << name;
    }
    // The failed heal had stopped the service for the swap, so a second start must follow even
    // though the models did not change.
    ASSERT_TRUE(eventually([&] { return service_pids(err("rollback")).size() == 2; }, seconds(20))) << err("rollback");
    ASSERT_TRUE(model_ready(*host)) << err("rollback");
    EXPECT_EQ(environ_value(service_pids(err("rollback"))[1], "MODELS_DIR"), stable.string());
    EXPECT_EQ(WEXITSTATUS(host->finish()), 0);
}

TEST_F(ModelsHealEndToEnd, ARunEndedBetweenTheSwapStepsIsRepairedByTheNextStart) {
    install_stale();
    auto crashing = start("crash", {"SONVEX_DEV_MODELS_HEAL_FAULT=swap-crash"});
    // No input is closed here: the runner has to end by itself, through the injected fault. It
    // must be an ordinary exit with the expected status, as a death by signal would mean something
    // else went wrong.
    int status = crashing->wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 86) << err("crash");
    EXPECT_FALSE(fs::exists(stable)) << "the process ended with the old models aside";
    // Startup had not yet reached the service, so no process can be using the directory that is
    // missing now.
    EXPECT_TRUE(service_pids(err("crash")).empty());

    // This start carries no fault. It first restores the directory moved aside and then heals it,
    // so the final state is the new set and the log line checked below is the trace of the repair.
    auto host = start("after-crash");
    auto end = wait_end(*host);
    ASSERT_TRUE(end.has_value()) << err("after-crash");
    EXPECT_EQ((*end)["payload"]["phase"], "done");
    EXPECT_EQ(models_dir::read_marker(stable), kTag);
    EXPECT_FALSE(fs::exists(stable / "old-only.txt"));
    EXPECT_NE(err("after-crash").find("put back the models an interrupted heal had moved aside"), std::string::npos);
    ASSERT_TRUE(model_ready(*host)) << err("after-crash");
    EXPECT_EQ(WEXITSTATUS(host->finish()), 0);
}

TEST_F(ModelsHealEndToEnd, ASecondHostWaitsForTheFirstAndFindsTheModelsWithoutAskingTheFeed) {
    archive_drip_ms = 40;  // about 1.6 s for the archive
    auto first = start("first");
    ASSERT_TRUE(wait_phase(*first, "downloading").has_value()) << err("first");
    // Counted once the first host is downloading, so its manifest request is already included and
    // anything after this index can be checked against the archive alone.
    const std::size_t requests_before = server.requests().size();
    auto second = start("second");
    ASSERT_TRUE(wait_phase(*second, "waiting", seconds(10)).has_value()) << err("second");
    ASSERT_TRUE(wait_phase(*first, "done").has_value()) << err("first");
    auto end = wait_end(*second);
    ASSERT_TRUE(end.has_value()) << err("second");
    // The second host goes from waiting straight to done, with no downloading in between, because
    // it finds the models the first one installed.
    EXPECT_EQ(phases(*second), (std::vector<std::string>{"checking", "waiting", "done"}));
    // Every request after the second host started was the first host's archive download.
    for (std::size_t i = requests_before; i < server.requests().size(); ++i) {
        EXPECT_TRUE(server.requests()[i].target.ends_with(".tar.gz")) << server.requests()[i].target;
    }
    // One manifest request across both hosts confirms that the second one never consulted the
    // feed.
    EXPECT_EQ(requests_for("/manifest.json"), 1u);
    EXPECT_EQ(WEXITSTATUS(second->finish()), 0);
    EXPECT_EQ(WEXITSTATUS(first->finish()), 0);
}

TEST_F(ModelsHealEndToEnd, CancelEndsASlowDownloadPromptlyAndARetryResumesFromThePartialFile) {
    archive_drip_ms = 100;  // about 4 s for the archive
    auto host = start("cancel");
    ASSERT_TRUE(host->wait_for(
        [](const Json& j) {
            // Waits for two pieces of 8192 bytes, so the cancel arrives in the middle of the
            // transfer and leaves something to resume from.
            return j.value("event", "") == "models-heal:state" && j["payload"]["phase"] == "downloading" &&
                   j["payload"]["downloadedBytes"].get<std::uint64_t>() >= 16'384;
        },
        seconds(30)));
    const auto asked = std::chrono::steady_clock::now();
    host->send("cancel_models_heal {}");
    auto end = wait_end(*host);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_TRUE(end.has_value()) << err("cancel");
    EXPECT_EQ((*end)["payload"]["phase"], "failed");
    EXPECT_EQ((*end)["payload"]["error"], "download cancelled");
    // The whole archive would take about 4 s, so ending within 2 s shows that the cancel
    // interrupted the transfer and did not wait for it to finish.
    EXPECT_LT(ended - asked, seconds(2));
    // The partial file survives the cancel under a name that contains the tag; its size is the
    // least offset the retry may resume from.
    const std::uint64_t partial = fs::file_size(data / ("models.download-" + kTag + ".tar.gz"));
    EXPECT_GT(partial, 0u);

    archive_drip_ms = 0;
    // The failed snapshot goes out just before the start-up thread lets go of the busy flag.
    std::size_t seen = 0;
    // A retry that comes too early is answered without "ok", so it is sent again until one is
    // accepted. Every attempt moves seen forward, which makes the wait below start at the accepted
    // one and pass over the cancelled snapshot.
    ASSERT_TRUE(eventually(
        [&] {
            seen = host->lines.size();
            host->send("retry_models_heal {}");
            auto answer = host->wait_for([](const Json& j) { return j.value("cmd", "") == "retry_models_heal"; },
                                         seconds(5), seen);
            return answer && answer->contains("ok");
        },
        seconds(5)));
    auto healed = wait_end(*host, seen);
    ASSERT_TRUE(healed.has_value()) << err("cancel");
    EXPECT_EQ((*healed)["payload"]["phase"], "done");
    std::vector<std::string> ranges;
    for (const auto& r : server.requests()) {
        if (r.target.ends_with(".tar.gz")) ranges.push_back(r.header("range"));
    }
    // Two archive requests are expected: the first from the beginning, without a range, and the
    // second for the remainder.
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "");
    ASSERT_TRUE(ranges[1].starts_with("bytes=")) << ranges[1];
    // Skips the six characters of "bytes=" and reads digits up to the dash, so "bytes=24576-"
    // gives 24576. An offset below the partial size would mean that bytes already on disk were
    // fetched again.
    EXPECT_GE(std::stoull(ranges[1].substr(6)), partial);
    ASSERT_TRUE(model_ready(*host)) << err("cancel");
    EXPECT_EQ(WEXITSTATUS(host->finish()), 0);
}

TEST_F(ModelsHealEndToEnd, QuittingDuringTheStartUpHealEndsItAndStartsNoService) {
    archive_drip_ms = 200;  // about 8 s for the archive
    auto host = start("quit");
    ASSERT_TRUE(wait_phase(*host, "downloading").has_value()) << err("quit");
    const auto asked = std::chrono::steady_clock::now();
    const int status = host->finish();  // the end of input, as closing the window
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Well under the 8 s the archive needs, so the exit cannot have waited for the download.
    EXPECT_LT(ended - asked, seconds(3));
    EXPECT_TRUE(service_pids(err("quit")).empty()) << err("quit");
    // The host's own log is checked as well as its console, so a start that was missing from one
    // of them would still be noticed.
    EXPECT_TRUE(log_records(data, "sidecar.spawn").empty());
    // The exit does not wait for the cancelled heal to publish its last snapshot: the process ends
    // first, so which phase was seen last is not part of this contract.
}

}  // namespace
