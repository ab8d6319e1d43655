// The host and the real search service end to end, through the headless runner: the setup step
// starts the service from the resources, the page's endpoint command answers, the service answers
// a search with the token it was given, and the end of input stops it and leaves its token.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "live_hostctl.h"
#include "shell_fakes.h"
#include "sidecar/identity.h"
#include "sidecar/launch.h"

namespace fs = std::filesystem;
using app::Json;

namespace {

using namespace live_hostctl;

struct ServiceEndToEnd : ::testing::Test {
    fs::path dir = shell_test::unique_test_dir("service-e2e");
    fs::path data = dir / "data";
    fs::path res = dir / "resources";
    void SetUp() override { fs::create_directories(res / "models"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void install_models() { live_hostctl::install_models(res); }
    void install_service() { live_hostctl::install_service(res); }
};

}  // namespace

TEST_F(ServiceEndToEnd, TheRealServiceStartsAnswersWithItsTokenAndIsStoppedCleanlyAtTheEndOfInput) {
    install_service();
    LiveHostctl host({"--data-dir", data.string(), "--resources-dir", res.string(), "--stdin"}, dir / "stderr.txt");
    ASSERT_TRUE(host.started());
    host.send("get_sidecar_endpoint {}");
    auto answer = host.answer("get_sidecar_endpoint");
    ASSERT_TRUE(answer.has_value()) << slurp(dir / "stderr.txt");
    ASSERT_TRUE(answer->contains("ok")) << answer->dump() << slurp(dir / "stderr.txt");
    const Json endpoint = (*answer)["ok"];
    ASSERT_EQ(endpoint.size(), 2u);
    const std::uint16_t port = endpoint["port"];
    const std::string token = endpoint["token"];
    EXPECT_GT(port, 0);
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;

    // The service is this run's, started with the shipped models: it stops warming and searches.
    std::smatch m;
    std::string err = slurp(dir / "stderr.txt");
    ASSERT_TRUE(std::regex_search(err, m, std::regex("spawned pid=([0-9]+)"))) << err;
    const auto pid = static_cast<std::uint32_t>(std::stoul(m[1]));
    auto tag = sidecar::sidecar_identity::marker_of(pid);
    ASSERT_TRUE(tag.has_value());
    EXPECT_TRUE(fs::exists(data / "sidecar.pid.d"));
    EXPECT_TRUE(eventually(
        [&] {
            auto ping = http("GET", port, "/ping", "");
            return ping.status == 200 && Json::parse(ping.body, nullptr, false).value("data", Json::object()).value(
                                             "warming", true) == false;
        },
        std::chrono::seconds(20)));
    auto found = http("POST", port, "/search/text", token, R"({"query":"bright short","mode":"hybrid","top_k":5})");
    EXPECT_EQ(found.status, 200) << found.body;
    Json reply = Json::parse(found.body, nullptr, false);
    EXPECT_EQ(reply.value("success", false), true) << found.body;
    EXPECT_TRUE(reply["data"].is_array()) << found.body;
    auto refused = http("POST", port, "/search/text", std::string(64, '0'), R"({"query":"x","mode":"metadata"})");
    EXPECT_EQ(refused.status, 401) << refused.body;

    // End of input: the same exit handling as closing the window.
    int status = host.finish();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(eventually([&] { return !running(pid); }, std::chrono::seconds(5)));
    EXPECT_EQ(slurp(data / ".ingest_clean_exit"), *tag);
    EXPECT_FALSE(fs::exists(data / ".ingest_clean_exit.tmp"));
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "sidecar.pid.d", ec)) ADD_FAILURE() << "left behind: " << e.path();
    EXPECT_EQ(log_records(data, "app.exit").size(), 1u);
    EXPECT_EQ(log_records(data, "sidecar.spawn").size(), 1u);
    EXPECT_EQ(log_records(data, "sidecar.exit_unexpected").size(), 0u);
}

TEST_F(ServiceEndToEnd, WithoutTheServiceTheEndpointFailsAtOnceWithTheStartUpFault) {
    struct Case {
        const char* name;
        bool resources;
        const char* kind;
    } cases[] = {{"no resources folder", false, "resources_missing"},
                 {"resources without the service", true, "sidecar_start_failed"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        std::vector<std::string> args{"--data-dir", data.string(), "--stdin"};
        if (c.resources) {
            // Shipped models, so the start is tried (and fails) during the setup step itself.
            install_models();
            args.push_back("--resources-dir");
            args.push_back(res.string());
        }
        LiveHostctl host(args, dir / "stderr.txt");
        ASSERT_TRUE(host.started());
        host.send("get_sidecar_endpoint {}");
        auto answer = host.answer("get_sidecar_endpoint", std::chrono::seconds(10));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ((*answer)["err"], std::string("sidecar is not coming: launch failed (") + c.kind + ")");
        auto fault = host.wait_for([](const Json& j) { return j.value("event", "") == "startup:fault"; },
                                   std::chrono::seconds(1));
        ASSERT_TRUE(fault.has_value());
        EXPECT_EQ((*fault)["payload"]["kind"], c.kind);
        // Neither fault is about the data folder, nor a refusal of the service's, so the page is
        // given no folder and no reason to show.
        EXPECT_FALSE((*fault)["payload"].contains("data_folder")) << fault->dump();
        EXPECT_FALSE((*fault)["payload"].contains("reason")) << fault->dump();
        EXPECT_EQ(host.finish(), 0);
        EXPECT_FALSE(fs::exists(data / ".ingest_clean_exit"));
        auto errors = log_records(data, "ipc.command_error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["fields"]["command"], "get_sidecar_endpoint");
    }
}

// A service that cannot use its data folder stops before its port; the fault the page shows
// names that folder (the scrubbed detail cannot), as the event and as the later answer.
TEST_F(ServiceEndToEnd, AServiceThatCannotUseItsDataFolderShowsThePageThatFolder) {
    install_service();
    fs::create_directories(data / "sonvex-index.sqlite3");
    LiveHostctl host({"--data-dir", data.string(), "--resources-dir", res.string(), "--stdin"}, dir / "stderr.txt");
    ASSERT_TRUE(host.started());
    host.send("get_sidecar_endpoint {}");
    auto answer = host.answer("get_sidecar_endpoint");
    ASSERT_TRUE(answer.has_value()) << slurp(dir / "stderr.txt");
    EXPECT_EQ((*answer)["err"], "sidecar is not coming: launch failed (sidecar_start_failed)") << answer->dump();
    auto fault = host.wait_for([](const Json& j) { return j.value("event", "") == "startup:fault"; },
                               std::chrono::seconds(1));
    ASSERT_TRUE(fault.has_value()) << slurp(dir / "stderr.txt");
    const Json payload = (*fault)["payload"];
    EXPECT_EQ(payload["kind"], "sidecar_start_failed");
    const std::string detail = payload.value("detail", "");
    EXPECT_NE(detail.find("data folder unusable: "), std::string::npos) << detail;
    EXPECT_TRUE(detail.ends_with(": sonvex-index.sqlite3 in it is a folder, not the index file")) << detail;
    EXPECT_EQ(payload.value("data_folder", "<none>"), data.string());

    host.send("get_startup_fault {}");
    auto asked = host.answer("get_startup_fault");
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ((*asked)["ok"], payload) << asked->dump();
    EXPECT_EQ(host.finish(), 0);
    // The folder goes to the page alone: the record keeps to the detail.
    auto records = log_records(data, "startup.fault");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0]["fields"].contains("data_folder")) << records[0].dump();
}

// A service that refuses to start says why in one line; the page is given that line as the service
// wrote it, even where the host's diagnostics cannot keep it: on a full disk they have no salt, and
// their redaction drops every text whole. The full disk is a small tmpfs, filled, in a mount
// namespace of the runner's own.
TEST_F(ServiceEndToEnd, AServiceThatRefusesToStartGivesThePageItsOwnReason) {
    install_service();
    const fs::path disk = dir / "disk";
    const bool private_mounts = ::geteuid() == 0 && std::system("unshare -m true 2>/dev/null") == 0;
    struct Case {
        const char* name;
        fs::path data;
        std::vector<std::string> wrapper;
        std::string reason_starts;   // the reason begins with this
        std::regex problem;          // and goes on with this
        bool data_folder;            // the page is given the folder
    };
    const fs::path full_data = disk / "data";
    std::vector<Case> cases{
        {"a settings file of a newer version", data, {}, "the settings file at " + (data / "config.json").string(),
         std::regex(" was written by a newer version .*"), false},
    };
    if (private_mounts) {
        cases.push_back({"a full disk under the data folder",
                         full_data,
                         {"unshare", "-m", "--propagation", "private", "sh", "-c",
                          "mount -t tmpfs -o size=2m tmpfs \"$0\" && { head -c 4M /dev/zero >\"$0/filler\" 2>/dev/null; "
                          "true; } && exec \"$@\"",
                          disk.string()},
                         "data folder unusable: " + full_data.string() + ": ",
                         std::regex(".*(full|No space left on device).*"),
                         true});
    } else {
        std::fputs("(no private mounts here: the full disk is not tried)\n", stderr);
    }
    fs::create_directories(data);
    const std::string newer = R"({"schema_version": 2, "library_roots": []})";
    std::ofstream(data / "config.json", std::ios::binary) << newer;
    fs::create_directories(disk);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LiveHostctl host({"--data-dir", c.data.string(), "--resources-dir", res.string(), "--stdin"},
                         dir / "stderr.txt", {}, c.wrapper);
        ASSERT_TRUE(host.started());
        auto fault = host.wait_for([](const Json& j) { return j.value("event", "") == "startup:fault"; },
                                   std::chrono::seconds(40));
        ASSERT_TRUE(fault.has_value()) << slurp(dir / "stderr.txt");
        const Json payload = (*fault)["payload"];
        EXPECT_EQ(payload["kind"], "sidecar_start_failed");
        const std::string reason = payload.value("reason", "");
        EXPECT_TRUE(reason.starts_with(c.reason_starts) &&
                    std::regex_match(reason.substr(std::min(reason.size(), c.reason_starts.size())), c.problem))
            << reason << "\n" << slurp(dir / "stderr.txt");
        EXPECT_EQ(payload.value("data_folder", ""), c.data_folder ? c.data.string() : "") << payload.dump();
        // The detail keeps to what redaction let through: never the folder.
        EXPECT_EQ(payload.value("detail", "").find(c.data.string()), std::string::npos) << payload.dump();
        host.send("get_startup_fault {}");
        auto asked = host.answer("get_startup_fault");
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ((*asked)["ok"], payload);
        EXPECT_EQ(host.finish(), 0);
    }
    std::ifstream in(data / "config.json", std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), newer);
}

// A host started again while the last service still holds the data folder (a quick relaunch, a restart
// after a crash, or a service started by hand) says whom it waits for, starts nothing beside it, and
// serves once the folder is let go.
TEST_F(ServiceEndToEnd, AHostStartedWhileAnotherServiceHoldsTheFolderWaitsForItThenServes) {
    install_service();
    fs::create_directories(data);
    auto holder = sidecar::spawn_sidecar({data, res / "models", sidecar::sidecar_in(res / "binaries", sidecar::SIDECAR_NAME)});
    ASSERT_TRUE(holder.has_value());
    ASSERT_TRUE(sidecar::parse_port_from_stdout(holder->child.take_stdout(), std::chrono::seconds(15)));
    const pid_t holder_pid = holder->child.pid();

    LiveHostctl host({"--data-dir", data.string(), "--resources-dir", res.string(), "--stdin"}, dir / "stderr.txt");
    ASSERT_TRUE(host.started());
    const std::string waiting = "[sidecar-watchdog] the data folder is held by process " + std::to_string(holder_pid) + ", " +
                                std::string(sidecar::SIDECAR_NAME) + "; waiting up to ";
    const bool told = eventually([&] { return slurp(dir / "stderr.txt").find(waiting) != std::string::npos; },
                                 std::chrono::seconds(10));
    EXPECT_TRUE(told) << slurp(dir / "stderr.txt");
    ::kill(holder_pid, SIGTERM);
    ASSERT_TRUE(holder->child.wait().has_value());

    host.send("get_sidecar_endpoint {}");
    auto answer = host.answer("get_sidecar_endpoint");
    ASSERT_TRUE(answer.has_value()) << slurp(dir / "stderr.txt");
    EXPECT_TRUE(answer->contains("ok")) << answer->dump() << slurp(dir / "stderr.txt");
    // Its own service came only after the wait.
    const std::string err = slurp(dir / "stderr.txt");
    const auto spawned = err.find("[sidecar-watchdog] spawned pid=");
    EXPECT_NE(spawned, std::string::npos) << err;
    EXPECT_LT(err.find(waiting), spawned) << err;
    EXPECT_EQ(host.finish(), 0);
    const auto held = log_records(data, "sidecar.folder_held");
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["fields"].value("holder_pid", 0), holder_pid);
    EXPECT_EQ(log_records(data, "sidecar.folder_free").size(), 1u);
    EXPECT_EQ(log_records(data, "startup.fault").size(), 0u);
}
