// The updater's plug-in commands as the page sends them, through the real page dispatch: a check,
// a download whose progress arrives on the page's channel, the install over the bundle the program
// started from, and the relaunch of the program at that path; argument errors answered at once;
// the plug-in's settings read from the configuration; the exit ending a running download.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/plugin_commands.h"
#include "app/updater_commands.h"
#include "shell_fakes.h"
#include "support/feed_server.h"
#include "support/release_tool.h"
#include "support/test_bytes.h"

namespace {

using namespace shell_test;
using app::Json;
namespace ft = feed_test;
namespace fs = std::filesystem;

// Sets up a whole update on disk and on a local server: the key pair, the installed bundle, the
// new release and the feed folder that the server reads. The order of the members matters. The
// folder comes first because the key and the paths are made from it, and whatever the request
// handler reads stands before the server. Destruction runs the other way, so the application goes
// before its context and the server.
struct UpdaterCommands : ::testing::Test {
    ft::TempDir dir{"sonvex-updater-cmds"};
    ft::KeyPair key = ft::make_keys(dir / "keys", "ours");
    fs::path bundle = dir / "apps" / "sonvex";
    fs::path feed_dir = dir / "feed";
    // Slows down the archive. The handler reads it anew for each request, so a test may set it
    // between the check and the download, or before both.
    std::chrono::milliseconds drip{0};
    ft::FeedServer server{[this](const ft::Request& r) {
        const std::string prefix = "/updates/ornit-1/";
        // A target outside the release folder leaves the name empty and gets a 404, as does a file
        // that does not exist. /updates/ornit-1/latest.json gives latest.json.
        std::string name = r.target.starts_with(prefix) ? r.target.substr(prefix.size()) : "";
        ft::Reply rep;
        if (name.empty() || !fs::exists(feed_dir / name)) {
            rep.status = 404;
            return rep;
        }
        rep.body = ft::read_file(feed_dir / name);
        // Everything but the archive is served at full speed, so the drip does not hold up a
        // check.
        rep.drip = name.ends_with(".tar.gz") ? drip : std::chrono::milliseconds(0);
        rep.drip_bytes = 64 * 1024;
        return rep;
    }};
    std::vector<std::vector<std::string>> helpers;  // relaunch helpers asked for
    std::unique_ptr<app::ApplicationContext> context;
    std::unique_ptr<TestApp> t;

    // The endpoint is given in its bound form, with the ornit-1 segment. The insecure transport
    // switch is what the settings report as allow_http, and the local server needs it.
    Json updater_config() const {
        return Json{{"endpoints", Json::array({server.url("/updates/ornit-1/latest.json")})},
                    {"pubkey", ft::base64_of_file(key.pub)},
                    {"dangerousInsecureTransportProtocol", true}};
    }

    // Builds the context first and the application on top of it. Passing nullopt gives a
    // configuration without an updater.
    void start(std::optional<Json> updater) {
        context = std::make_unique<app::ApplicationContext>(context_with_updater(std::move(updater)));
        app::Neighbours nb = test_neighbours();
        // As captured at start-up: the program in its bundle.
        nb.running_program = [this]() -> std::expected<fs::path, std::string> { return bundle / "sonvex-ornit"; };
        nb.spawn_relaunch_helper = [this](const std::vector<std::string>& argv, const std::vector<std::string>&)
            -> std::expected<void, std::string> {
            // Notes the command line and reports success without starting anything.
            helpers.push_back(argv);
            return {};
        };
        t = std::make_unique<TestApp>(app::ShellDirs{dir / "data", bundle / "resources"}, nb, *context);
    }

    void SetUp() override {
        ft::make_bundle(bundle, "old");
        ft::make_bundle(dir / "src", "new");
        // Pseudo-random bytes hardly compress, so the archive stays well above one 64 KiB piece:
        // 700,000 / 65,536 is about 10.7. The file has to be there before the release is packed
        // from this folder.
        ft::write_file(dir / "src" / "resources" / "weights.bin", ft::pseudo_random(700'000, 5));
        // 1.0.3 is newer than the running 1.0.2, which is what makes the check come back with an
        // offer.
        ASSERT_TRUE(ft::release("1.0.3", dir / "src", key, feed_dir, server.url("/updates/ornit-1/")));
    }
    // Ends the application while the server, the folders and the helper list are still there.
    void TearDown() override { t.reset(); }

    // Sends a page command and waits for its answer, however late it comes.
    app::CommandAnswer page(const std::string& name, Json args) {
        // The callback shares ownership of the promise, so an answer from another thread finds it
        // alive whenever it comes.
        auto promise = std::make_shared<std::promise<app::CommandAnswer>>();
        auto future = promise->get_future();
        bool handled = app::dispatch_page_command(t->application, nullptr, name, std::move(args),
                                                  [promise](app::CommandAnswer a) { promise->set_value(std::move(a)); });
        EXPECT_TRUE(handled);
        // Passing 30 seconds marks the test as failed but does not end the wait, since get below
        // blocks until the answer is there.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
        return future.get();
    }
};

// Each step feeds the next: the check gives the id of the update, the download takes that id and
// gives the id of the bytes, and the install needs both.
TEST_F(UpdaterCommands, ThePagesRoadFromCheckToRelaunchInstallsTheNewBundleAndStartsItsProgram) {
    start(updater_config());
    Json offer = ok_value(page("plugin:updater|check", {{"timeout", 10000}}));
    ASSERT_TRUE(offer.is_object()) << offer.dump();
    EXPECT_EQ(offer["version"], "1.0.3");
    EXPECT_EQ(offer["currentVersion"], "1.0.2");
    EXPECT_EQ(offer["installBlocked"], false);
    const auto rid = offer["rid"].get<std::uint64_t>();

    // The page picks the channel number, and progress comes back as events named after it: 7 gives
    // channel:7.
    Json bytes = ok_value(page("plugin:updater|download", {{"onEvent", {{"__sonvexChannel", 7}}}, {"rid", rid}}));
    ASSERT_TRUE(bytes.is_number_unsigned());
    auto events = t->events.snapshot();
    // Started, Finished and at least one event between them; how many there are in between is left
    // open.
    ASSERT_GE(events.size(), 3u);
    for (const auto& e : events) EXPECT_EQ(e.name, "channel:7");
    EXPECT_EQ(events.front().payload["event"], "Started");
    EXPECT_EQ(events.back().payload, (Json{{"event", "Finished"}}));

    Json installed = ok_value(page("plugin:updater|install", {{"updateRid", rid}, {"bytesRid", bytes}}));
    EXPECT_TRUE(installed.is_null());
    // Equal listings mean that the bundle now has the new content at the old path.
    EXPECT_EQ(ft::listing(bundle), ft::listing(dir / "src"));

    ASSERT_TRUE(invoke(t->application, "relaunch_app", Json::object()).has_value());
    ASSERT_EQ(helpers.size(), 1u);
    // The helper's last argument is the program to start, at the same path as before the install.
    EXPECT_EQ(helpers[0].back(), (bundle / "sonvex-ornit").string());

    // The first close gives the id up, so a second close of the same id is an error and not a
    // silent success.
    EXPECT_TRUE(ok_value(page("plugin:resources|close", {{"rid", rid}})).is_null());
    EXPECT_EQ(error_text(page("plugin:resources|close", {{"rid", rid}})), "no resource has the id " + std::to_string(rid));
}

// The arguments are checked before the ids are looked up: no update was ever offered here, yet the
// complaint about rid 1 is that onEvent is missing.
TEST_F(UpdaterCommands, ArgumentErrorsAreAnsweredAtOnce) {
    start(updater_config());
    struct Case {
        std::string name;
        Json args;
        std::string error;
    };
    const Case cases[] = {
        {"plugin:updater|check", {{"timeout", "soon"}},
         "invalid args `timeout` for command `plugin:updater|check`: invalid type: string \"soon\", expected an unsigned integer"},
        {"plugin:updater|download", {{"rid", 1}},
         "invalid args `onEvent` for command `plugin:updater|download`: expected a callback channel"},
        {"plugin:updater|download", {{"onEvent", {{"__sonvexChannel", 1}}}},
         "invalid args `rid` for command `plugin:updater|download`: missing field `rid`"},
        {"plugin:updater|install", {{"updateRid", 1}},
         "invalid args `bytesRid` for command `plugin:updater|install`: missing field `bytesRid`"},
        {"plugin:resources|close", {{"rid", -1}},
         "invalid args `rid` for command `plugin:resources|close`: invalid value: integer `-1`, expected an unsigned integer"},
    };
    for (const auto& c : cases) {
        std::optional<app::CommandAnswer> now;
        // The callback fills a local variable, so the answer counts if it is given before the
        // dispatch returns.
        app::dispatch_page_command(t->application, nullptr, c.name, c.args, [&now](app::CommandAnswer a) { now = a; });
        ASSERT_TRUE(now.has_value()) << c.name << " " << c.args.dump();
        EXPECT_EQ(error_text(now), c.error);
    }
}

TEST_F(UpdaterCommands, SettingsComeFromTheUpdatersConfiguration) {
    start(updater_config());
    auto s = app::updater_settings(t->application);
    EXPECT_EQ(s.endpoints, std::vector<std::string>{server.url("/updates/ornit-1/latest.json")});
    EXPECT_TRUE(s.key.has_value());
    EXPECT_TRUE(s.allow_http);
    EXPECT_EQ(s.current_version, "1.0.2");
    EXPECT_EQ(s.program, bundle / "sonvex-ornit");
    EXPECT_EQ(s.work_dir, dir / "data");

    // Reading the settings is more lenient than binding the feed: the number 5 is skipped and the
    // good endpoint stays. A bad key does not stop the reading either; it is kept as an error
    // inside the settings.
    start(Json{{"endpoints", Json::array({"https://dl.example/updates/ornit-1/latest.json", 5})}, {"pubkey", "nonsense"}});
    s = app::updater_settings(t->application);
    EXPECT_EQ(s.endpoints, std::vector<std::string>{"https://dl.example/updates/ornit-1/latest.json"});
    ASSERT_FALSE(s.key.has_value());
    EXPECT_TRUE(s.key.error().starts_with("configured updater pubkey is invalid: ")) << s.key.error();
    EXPECT_FALSE(s.allow_http);

    start(std::nullopt);
    s = app::updater_settings(t->application);
    EXPECT_TRUE(s.endpoints.empty());
    EXPECT_EQ(s.key.error(), "no update key is configured");
    // The check passes on the key error kept in the settings, with its own words in front.
    EXPECT_EQ(error_text(page("plugin:updater|check", Json::object())),
              "the update key of this build is unusable: no update key is configured");
}

TEST_F(UpdaterCommands, TheExitEndsARunningDownload) {
    start(updater_config());
    // At 64 KiB every 200 ms the archive of roughly 700,000 bytes takes about two seconds, which
    // leaves time to cancel it halfway.
    drip = std::chrono::milliseconds(200);
    Json offer = ok_value(page("plugin:updater|check", Json::object()));
    // The page helper would wait for the answer, but this test has to act while the download is
    // still running, so it dispatches by itself.
    auto promise = std::make_shared<std::promise<app::CommandAnswer>>();
    auto future = promise->get_future();
    app::dispatch_page_command(t->application, nullptr, "plugin:updater|download",
                               {{"onEvent", {{"__sonvexChannel", 1}}}, {"rid", offer["rid"]}},
                               [promise](app::CommandAnswer a) { promise->set_value(std::move(a)); });
    while (t->events.snapshot().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The loop above has seen the first event, so the cancel meets a download that is under way.
    // The command is still answered, with an error.
    app::cancel_updates(t->application);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(error_text(future.get()), "the update download was cancelled");
}

}  // namespace
