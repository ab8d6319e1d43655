/*
 * Runs the client from sidecar_http_client against loopback listeners in the test process and
 * checks what reaches the server and how each transfer ends. LocalServer answers through real
 * handlers on another thread, while the connect test uses a bare socket that never accepts. Three
 * time rules are covered: the limit on connecting, a slow body that is left to finish, and a
 * deadline set by the caller on one request.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "sidecar/http_client.h"
#include "sidecar/token.h"

using namespace std::chrono_literals;

namespace {

class LocalServer {
public:
    // The port is bound before the thread starts, so url is correct from the outset. Waiting until
    // the server runs matters for the destructor too: a stop that came before listening began
    // might have no effect, and join would then hang.
    LocalServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    // Stopping makes listen_after_bind return, which lets join finish. Destroying a std::thread
    // that is still joinable would terminate the program.
    ~LocalServer() {
        server_.stop();
        thread_.join();
    }
    httplib::Server& server() { return server_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(SidecarHttpClient, EveryRequestCarriesTheBearerToken) {
    LocalServer srv;
    std::string seen;
    srv.server().Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
        seen = req.get_header_value("Authorization");
        res.set_header("X-Sonvex-Sample-Rate", "48000");
        res.set_content("{\"success\":true}", "application/json");
    });
    auto client = sidecar::sidecar_http_client();
    ASSERT_TRUE(client.has_value()) << client.error();
    ASSERT_EQ(client->default_headers().size(), 1u);
    // Header names are matched without regard to case: the client stores this one in lower case
    // and the handler looks it up capitalised, and the sample rate header below is read the same
    // way in reverse.
    EXPECT_EQ(client->default_headers()[0].first, "authorization");
    sidecar::HttpRequest plain;
    plain.url = srv.url("/health");
    auto res = client->get(plain);
    ASSERT_TRUE(res.has_value()) << res.error().text;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"success\":true}");
    EXPECT_EQ(res->header("x-sonvex-sample-rate"), "48000");
    EXPECT_EQ(seen, "Bearer " + sidecar::sidecar_token::TOKEN());
}

TEST(SidecarHttpClient, ConnectingGivesUpAfterTenSeconds) {
    // A listener whose accept queue is full leaves further connection attempts unanswered, as a
    // wedged service would. The client's own limit ends the attempt, not the kernel's retries
    // (about two minutes) or a default of the client library's (five).
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // With a backlog of 0 Linux still queues one finished connection. The filler takes that place
    // and is never accepted, so the client's attempt gets no answer.
    ASSERT_EQ(::listen(listener, 0), 0);
    // The zeroed address asked for port 0, so the kernel chose one; this call reads it back for
    // the filler and the URL.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), len), 0);  // takes the one place

    auto client = sidecar::sidecar_http_client();
    ASSERT_TRUE(client.has_value());
    sidecar::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ping";
    const auto started = std::chrono::steady_clock::now();
    auto res = client->get(req);
    const auto waited = std::chrono::steady_clock::now() - started;
    ::close(filler);
    ::close(listener);
    // Both sockets are closed before this check, because a failing ASSERT leaves the test at once.
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, sidecar::HttpErrorKind::Timeout) << res.error().text;
    EXPECT_GE(waited, 9900ms);
    EXPECT_LT(waited, 14s);
}

TEST(SidecarHttpClient, ASlowBodyIsNotCutOffByTheClient) {
    LocalServer srv;
    srv.server().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            // Offsets 0, 2 and 4 each sleep 400 ms and send two bytes, and offset 6 ends the body.
            // The transfer takes about 1.2 s and yields "ababab".
            if (offset >= 6) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(400ms);
            sink.write("ab", 2);
            return true;
        });
    });
    auto client = sidecar::sidecar_http_client();
    ASSERT_TRUE(client.has_value());
    std::string body;
    sidecar::HttpRequest req;
    req.url = srv.url("/slow");
    req.body_sink = [&](std::string_view piece) {
        body.append(piece);
        return true;
    };
    auto res = client->get(req);
    ASSERT_TRUE(res.has_value()) << res.error().text;
    EXPECT_EQ(body, "ababab");
}

TEST(SidecarHttpClient, TheCallersDeadlineEndsATransfer) {
    LocalServer srv;
    srv.server().Get("/stall", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(1500ms);
            sink.done();
            return true;
        });
    });
    auto client = sidecar::sidecar_http_client();
    ASSERT_TRUE(client.has_value());
    sidecar::HttpRequest req;
    req.url = srv.url("/stall");
    // The deadline is a point in time, not a duration. Set just before get, it leaves about 300
    // ms, while the handler sleeps 1500 ms before it ends the body.
    req.deadline = std::chrono::steady_clock::now() + 300ms;
    auto res = client->get(req);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind, sidecar::HttpErrorKind::Timeout);
}

}  // namespace
