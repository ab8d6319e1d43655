// Small fetches (manifests and signatures) and the transport rules every request follows:
// the byte cap, the time limits, cancel, undecoded bodies, and https-only schemes and redirects.
#include <chrono>

#include "feed/http_get.h"
#include "feed_fixture.h"

namespace {

using namespace feed_test;
using Clock = std::chrono::steady_clock;

// Each test scripts a local FeedServer with a function from request to reply, fetches from it
// through the fixture's Net, and compares the returned bytes or the error text. SetUp gives that
// Net the default limits and permits plain http, so a test that needs other rules must replace it
// or create its own before it fetches. The fixture's cancel flag goes along with the fetches and
// is raised in one test only. The redirect and scheme rules are also checked directly, without a
// server.
struct Fetch : FeedFixture {
    std::expected<std::vector<std::uint8_t>, std::string> fetch(const FeedServer& s, const std::string& path) {
        return feed::fetch_small(*net, s.url(path), &cancel);
    }
};

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(Fetch, TheCapAllowsExactlyFiveMebibytes) {
    // Declared before the server because the reply function reads it by reference while the server
    // runs. The cap is 5 * 1024 * 1024 = 5242880 bytes: "/at" sends just that many and passes,
    // "/over" sends 5242881 and is refused.
    const std::string at_cap(feed::SMALL_FETCH_CAP, 'm');
    FeedServer server([&](const Request& r) {
        Reply rep;
        rep.body = r.target == "/at" ? at_cap : at_cap + "!";
        return rep;
    });
    auto at = fetch(server, "/at");
    ASSERT_TRUE(at.has_value()) << at.error();
    EXPECT_EQ(at->size(), feed::SMALL_FETCH_CAP);
    auto over = fetch(server, "/over");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), server.url("/over") + " exceeds the 5242880-byte cap");
}

TEST_F(Fetch, BodiesArriveAsSentAndErrorsNameTheUrl) {
    FeedServer server([&](const Request& r) {
        Reply rep;
        if (r.target == "/missing") {
            rep.status = 404;
        } else {
            // Not decoded: the signature covers these bytes, not an inflated form of them.
            rep.headers.push_back({"Content-Encoding", "gzip"});
            rep.body = "not really gzip";
        }
        return rep;
    });
    auto raw = fetch(server, "/raw");
    ASSERT_TRUE(raw.has_value()) << raw.error();
    EXPECT_EQ(text_of(*raw), "not really gzip");
    // The client offers no encodings, so the gzip label above is the server's own doing and must
    // not change the bytes.
    EXPECT_FALSE(server.requests().at(0).has("accept-encoding"));
    auto missing = fetch(server, "/missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "model server returned 404 Not Found for " + server.url("/missing"));

    std::string gone_url;
    {
        // The inner scope destroys this server before the fetch. Only its URL is kept, so the
        // request goes to a server that is gone.
        FeedServer gone([](const Request&) { return Reply{}; });
        gone_url = gone.url("/x");
    }
    auto unreachable = feed::fetch_small(*net, gone_url, &cancel);
    ASSERT_FALSE(unreachable.has_value());
    // Just the start of the message is compared; the cause after the colon is left open.
    EXPECT_TRUE(unreachable.error().starts_with("could not reach the model server (" + gone_url + "): "))
        << unreachable.error();
}

TEST_F(Fetch, TimeLimitsEndSlowServers) {
    feed::NetLimits limits;
    limits.head = std::chrono::milliseconds(1000);
    limits.small_chunk = std::chrono::milliseconds(1000);
    // Longer than the chunk limit on purpose: "/stalls" must hit the 1000 ms gap limit before the
    // 1500 ms total, or it would report the wrong cause. "/drips" needs about 100 * 300 ms = 30 s,
    // so with gaps of 300 ms only the total can end it.
    limits.small_total = std::chrono::milliseconds(1500);
    // Limits are fixed when a Net is created, so this replaces the fixture's Net and has to come
    // before the first fetch.
    use_limits(limits);
    FeedServer server([](const Request& r) {
        Reply rep;
        rep.body = std::string(100, 's');
        if (r.target == "/no-head") rep.head_delay = std::chrono::milliseconds(20'000);
        if (r.target == "/stalls") rep.drip = std::chrono::milliseconds(20'000);
        // Each byte comes well within the chunk limit; the whole never within the total.
        if (r.target == "/drips") rep.drip = std::chrono::milliseconds(300);
        return rep;
    });
    struct Case {
        const char* path;
        std::string message;
    } cases[] = {
        {"/no-head", "timed out reaching the model server (" + server.url("/no-head") + ")"},
        {"/stalls", "download of " + server.url("/stalls") + " stalled"},
        {"/drips", "download of " + server.url("/drips") + " did not finish within 1.5 s"},
    };
    for (const auto& c : cases) {
        auto got = fetch(server, c.path);
        ASSERT_FALSE(got.has_value()) << c.path;
        EXPECT_EQ(got.error(), c.message);
    }
}

TEST_F(Fetch, CancelEndsADripWithinTwoSeconds) {
    FeedServer server([](const Request&) {
        Reply rep;
        rep.body = std::string(1000, 'd');
        // 1000 bytes at 200 ms each would take some 200 s, so the body is still arriving when the
        // flag goes up at 400 ms.
        rep.drip = std::chrono::milliseconds(200);
        return rep;
    });
    auto start = Clock::now();
    std::expected<std::vector<std::uint8_t>, std::string> got;
    {
        // The destructor joins the thread at the end of this scope, so nothing touches the flag
        // after it.
        CancelLater later(cancel, std::chrono::milliseconds(400));
        got = fetch(server, "/drip");
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "download cancelled");
    // The clock started before the 400 ms delay, which leaves the fetch about 1.6 s to notice the
    // flag.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

TEST(SchemeRule, HttpsEverywherePlainHttpOnlyWhenAllowedAndNeverAfterHttps) {
    struct Case {
        const char* from;
        const char* to;
        bool allow_http;
        bool followed;
    } cases[] = {
        {"https://a/x", "https://b/y", false, true},
        {"https://a/x", "HTTPS://b/y", false, true},
        {"https://a/x", "http://b/y", false, false},
        {"https://a/x", "http://b/y", true, false},  // never from https down to http
        {"http://a/x", "http://b/y", true, true},
        {"http://a/x", "https://b/y", true, true},
        {"http://a/x", "http://b/y", false, false},
        {"https://a/x", "file:///etc/passwd", true, false},
        {"https://a/x", "ftp://b/y", true, false},
        {"https://a/x", "gopher://b/y", true, false},
        {"https://a/x", "/relative", true, false},
    };
    for (const auto& c : cases) {
        // refuse_redirect returns a value when it refuses, hence the negation to compare with
        // "followed".
        EXPECT_EQ(!feed::refuse_redirect(c.from, c.to, c.allow_http).has_value(), c.followed)
            << c.from << " -> " << c.to << " allow_http=" << c.allow_http;
    }
    // The same convention for a single URL: a value means refused. Allowing http opens http only,
    // and file stays refused.
    EXPECT_FALSE(feed::refuse_scheme("https://a/x", false).has_value());
    EXPECT_TRUE(feed::refuse_scheme("http://a/x", false).has_value());
    EXPECT_FALSE(feed::refuse_scheme("http://a/x", true).has_value());
    EXPECT_TRUE(feed::refuse_scheme("file:///tmp/x", true).has_value());
}

TEST_F(Fetch, PlainHttpIsNotEvenRequestedUnlessAllowed) {
    FeedServer server([](const Request&) { return Reply{.body = "x"}; });
    feed::NetOptions options = test_options();
    options.allow_http = false;
    // The fixture's own Net permits plain http, so the refusal needs a second one.
    auto https_only = feed::Net::create(options).value();
    auto got = feed::fetch_small(https_only, server.url("/m"), &cancel);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), "could not reach the model server (" + server.url("/m") + "): refusing to fetch '" +
                               server.url("/m") + "': plain http is not allowed, only https");
    // The error alone could also come after a request was sent; the empty log shows that the
    // refusal came first.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Fetch, RedirectsAreFollowedOnlyWithinTheSchemeRule) {
    FeedServer server([](const Request& r) {
        Reply rep;
        if (r.target == "/moved") {
            rep.status = 302;
            // A relative Location: it leads back to this server, where "/here" falls to the last
            // branch.
            rep.headers.push_back({"Location", "/here"});
        } else if (r.target == "/to-file") {
            rep.status = 302;
            rep.headers.push_back({"Location", "file:///etc/passwd"});
        } else if (r.target == "/loop") {
            rep.status = 302;
            // Points at itself, so only the client's own limit on redirects can end the fetch.
            rep.headers.push_back({"Location", "/loop"});
        } else {
            rep.body = "here";
        }
        return rep;
    });
    auto moved = fetch(server, "/moved");
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ(text_of(*moved), "here");

    auto to_file = fetch(server, "/to-file");
    ASSERT_FALSE(to_file.has_value());
    EXPECT_NE(to_file.error().find("refusing the redirect to 'file:///etc/passwd': the scheme 'file' is not allowed"),
              std::string::npos)
        << to_file.error();

    auto loop = fetch(server, "/loop");
    ASSERT_FALSE(loop.has_value());
    EXPECT_NE(loop.error().find("too many redirects"), std::string::npos) << loop.error();
}

TEST_F(Fetch, AResumedDownloadKeepsItsRangeAcrossARedirect) {
    // Leaves the first 1000 bytes and the ETag beside them, as an interrupted download would. The
    // inner quotes are part of the ETag.
    leave_partial(1000, "\"v1\"");
    FeedServer server([&](const Request& r) {
        if (r.target == "/models.tar.gz") {
            Reply rep;
            rep.status = 302;
            rep.headers.push_back({"Location", "/mirror/models.tar.gz"});
            return rep;
        }
        return file_reply(r, content, "\"v1\"");
    });
    auto done = download(server);
    ASSERT_TRUE(done.has_value()) << done.error();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/mirror/models.tar.gz");
    // Bytes 0 to 999 are on disk, so the rest starts at offset 1000. The range must be sent again
    // to the redirect's target, not just to the first URL.
    EXPECT_EQ(reqs[1].header("range"), "bytes=1000-");
    // If-Range asks for the rest only if the file still has this ETag. Without it, a changed file
    // could be joined to the old first part.
    EXPECT_EQ(reqs[1].header("if-range"), "\"v1\"");
    EXPECT_EQ(read_file(dest), content);
}

}  // namespace
