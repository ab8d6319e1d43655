// The host and the real search service end to end, through the headless runner: the setup step
// starts the service from the resources, the page's endpoint command answers, the service answers
// a search with the token it was given, and the end of input stops it and leaves its token.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/command_answer.h"
#include "live_hostctl.h"
#include "shell_fakes.h"
#include "sidecar/identity.h"

namespace fs = std::filesystem;
using app::Json;
using shell_test::log_records;
using shell_test::slurp;
using shell_test::eventually;
using shell_test::LiveHostctl;

namespace {


bool running(std::uint32_t pid) {
    auto info = sidecar::sidecar_identity::proc_info(pid);
    return info && !info->zombie;
}

struct HttpReply {
    long status = 0;
    std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

HttpReply http(const std::string& method, std::uint16_t port, const std::string& path, const std::string& token,
               const std::string& body = "") {
    HttpReply r;
    CURL* c = curl_easy_init();
    if (!c) return r;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_slist* headers = nullptr;
    if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10'000L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return r;
}


struct ServiceEndToEnd : ::testing::Test {
    fs::path dir = shell_test::unique_test_dir("service-e2e");
    fs::path data = dir / "data";
    fs::path res = dir / "resources";
    void SetUp() override { fs::create_directories(res / "models"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The layout the bundle assembly makes: the service in a folder of its own name, the model file.
    void install_models() {
        fs::copy_file(fs::path(SONVEX_SOURCE_DIR) / "sidecar" / "models" / "sonvex-descriptor-v1.json",
                      res / "models" / "sonvex-descriptor-v1.json", fs::copy_options::overwrite_existing);
    }
    void install_service() {
        install_models();
        fs::create_directories(res / "binaries" / "sonvex-ornit-sidecar");
        fs::create_symlink(SONVEX_SIDECAR_EXE, res / "binaries" / "sonvex-ornit-sidecar" / "sonvex-ornit-sidecar");
    }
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
        EXPECT_EQ(host.finish(), 0);
        EXPECT_FALSE(fs::exists(data / ".ingest_clean_exit"));
        auto errors = log_records(data, "ipc.command_error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["fields"]["command"], "get_sidecar_endpoint");
    }
}
