// diag_export_bundle through the dispatcher: the port it reads, the token it sends, and the
// health entry for a service that is gone, refuses the token or answers too much.
#include <gtest/gtest.h>

#include "app/setup.h"
#include "diagnostics/zip_readback.h"
#include "shell_fakes.h"
#include "sidecar/scripted_server.h"
#include "sidecar/token.h"

namespace {

namespace fs = std::filesystem;
// Compared as values: member order is the writer's business.
using Json = nlohmann::json;
using namespace std::chrono_literals;
using sidecar_test::ScriptedServer;

std::string reply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct BundleCommand : ::testing::Test {
    fs::path dir = shell_test::unique_test_dir("bundle-command");
    std::unique_ptr<shell_test::TestApp> t;
    void SetUp() override {
        fs::create_directories(dir);
        t = std::make_unique<shell_test::TestApp>(app::ShellDirs{dir / "data", std::unexpected(std::string("none"))});
        app::on_setup(t->application);
    }
    void TearDown() override {
        t.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void set_port(std::uint16_t port) { t->application.states().get<app::SidecarState>()->port.store(port); }
    // Exports and answers the archive's health entry, parsed.
    Json exported_health(const std::string& name) {
        const fs::path dest = dir / (name + ".zip");
        auto answer = shell_test::invoke(t->application, "diag_export_bundle", {{"dest", dest.string()}, {"includeNames", false}});
        EXPECT_EQ(shell_test::ok_value(answer), Json(dest.string()));
        auto entries = zip_readback::read_archive(dest);
        const auto* health = zip_readback::find(entries, "health.json");
        return health ? Json::parse(health->content) : Json("no health entry");
    }
};

TEST_F(BundleCommand, AskTheServiceAtTheStatesPortWithThisRunsToken) {
    const std::string body = R"({"success":true,"data":{"audio_files_count":2,"device":"cpu"},"error":null})";
    ScriptedServer service({{reply("200 OK", body)}});
    set_port(service.port());
    EXPECT_EQ(exported_health("ok"), Json::parse(body));
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_NE(service.requests()[0].find("\r\nAuthorization: Bearer " + sidecar::sidecar_token::TOKEN() + "\r\n"),
              std::string::npos);
}

// The save dialog names a folder that is not UTF-8 in wire text (0xE9 as U+EFE9); the archive
// lands in that folder, and the answer names it as the page gave it.
TEST_F(BundleCommand, ADestinationOfAnyBytesIsWrittenWhereItNames) {
    set_port(0);
    fs::create_directories(dir / "Biblioth\xe8que");
    const std::string wire = (dir / "Biblioth\xee\xbf\xa8que" / "b.zip").string();
    auto answer = shell_test::invoke(t->application, "diag_export_bundle", {{"dest", wire}, {"includeNames", false}});
    EXPECT_EQ(shell_test::ok_value(answer), Json(wire));
    EXPECT_TRUE(fs::exists(dir / "Biblioth\xe8que" / "b.zip"));
}

TEST_F(BundleCommand, TheHealthEntryForEachWayTheServiceCanFail) {
    const Json unreachable = {{"unreachable", true}};
    const std::string refused = R"({"success":false,"data":null,"error":"unauthorized"})";
    {
        SCOPED_TRACE("no port known");
        set_port(0);
        EXPECT_EQ(exported_health("none"), unreachable);
    }
    {
        SCOPED_TRACE("nothing listening");
        std::uint16_t port;
        {
            ScriptedServer gone({});
            port = gone.port();
        }
        set_port(port);
        EXPECT_EQ(exported_health("gone"), unreachable);
    }
    {
        SCOPED_TRACE("the token refused");
        ScriptedServer service({{reply("401 Unauthorized", refused)}});
        set_port(service.port());
        EXPECT_EQ(exported_health("refused"), Json::parse(refused));
    }
    {
        SCOPED_TRACE("a body over the cap");
        ScriptedServer service({{reply("200 OK", "{\"pad\":\"" + std::string(1'100'000, 'x') + "\"}")}});
        set_port(service.port());
        EXPECT_EQ(exported_health("huge"), unreachable);
    }
}

}  // namespace
