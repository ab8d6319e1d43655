// The update-feed binding: rewriting one endpoint, binding the whole configuration (failing
// closed on any doubt), and the record it leaves once the recorder is ready.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/update_feed.h"
#include "shell_fakes.h"

namespace {

namespace uf = app::update_feed;
using app::Json;

// The feed segment is the path part just before /latest.json, and the major is appended to it:
// with major 1, ornit becomes ornit-1. A segment that already ends in a dash, or in a dash and
// digits, is refused, so an endpoint that was bound once cannot turn into ornit-1-1. A word after
// the dash, as in ornit-beta, is fine.
TEST(FeedEndpoint, Table) {
    struct Case {
        const char* url;
        std::string result;  // the rewritten endpoint or the error
    } cases[] = {
        {"https://dl.example/updates/ornit/latest.json", "https://dl.example/updates/ornit-1/latest.json"},
        {"https://dl.example/ornit-beta/latest.json", "https://dl.example/ornit-beta-1/latest.json"},
        {"http://127.0.0.1:8080/u/ornit/latest.json", "http://127.0.0.1:8080/u/ornit-1/latest.json"},
        {"https://dl.example/ornit-1/latest.json",
         "update endpoint 'https://dl.example/ornit-1/latest.json' has feed segment 'ornit-1', which is not a channel feed"},
        {"https://dl.example/ornit-/latest.json",
         "update endpoint 'https://dl.example/ornit-/latest.json' has feed segment 'ornit-', which is not a channel feed"},
        {"https://dl.example/ornit-007/latest.json",
         "update endpoint 'https://dl.example/ornit-007/latest.json' has feed segment 'ornit-007', which is not a channel "
         "feed"},
        {"https://dl.example//latest.json",
         "update endpoint 'https://dl.example//latest.json' has feed segment '', which is not a channel feed"},
        {"https://dl.example/latest.json",
         "update endpoint 'https://dl.example/latest.json' has no feed segment to derive the 1.x feed from"},
        {"dl.example/ornit/latest.json", "malformed update endpoint 'dl.example/ornit/latest.json'"},
        {"https://dl.example/ornit/Latest.json",
         "update endpoint 'https://dl.example/ornit/Latest.json' does not end in /latest.json"},
        {"atest.json", "update endpoint 'atest.json' does not end in /latest.json"},
    };
    for (const auto& c : cases) {
        auto got = uf::feed_endpoint(c.url, 1);
        // Success and error are folded into one string, so an endpoint that is accepted where an
        // error is expected fails the comparison as well.
        EXPECT_EQ(got ? *got : got.error(), c.result) << c.url;
    }
}

// What one binding leaves behind, gathered so that a test can check the outcome, the changed
// configuration and the written line together.
struct Bound {
    uf::FeedBinding outcome;
    Json endpoints;  // after the binding (null when there was no list)
    std::string err;
};

// Binds a minimal configuration to major 1. The configuration is changed in place, so the
// endpoints are read from it after the call. Passing with_updater as false leaves the member out
// altogether, which is a different case from an updater that is null.
Bound bind_with(const Json& updater, const std::string& version = "1.0.2", bool with_updater = true) {
    app::AppConfig config;
    config.version = version;
    config.plugins = Json::object();
    config.plugins["shell"] = Json{{"open", true}};
    if (with_updater) config.plugins["updater"] = updater;
    // A temporary file takes the place of stderr, so what the binding writes can be read back
    // without touching the process's own stream.
    std::FILE* err = std::tmpfile();
    Bound b{uf::bind_config(config, 1, err), Json(), ""};
    // Goes back to the start for reading; C also requires a repositioning or a flush between
    // writing to a stream and reading from it.
    std::rewind(err);
    char buf[1024];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, err)) b.err.append(buf, n);
    std::fclose(err);
    // Presence and type are checked first because the updater may be missing or a plain string:
    // indexing would add a missing member, and throws on a string.
    if (config.plugins.contains("updater") && config.plugins["updater"].is_object() &&
        config.plugins["updater"].contains("endpoints")) {
        b.endpoints = config.plugins["updater"]["endpoints"];
    }
    return b;
}

// The elements may be of any JSON type, so a test can put a number among the endpoints.
Json endpoints_of(std::initializer_list<Json> list) {
    return Json{{"endpoints", Json(list)}, {"pubkey", "K"}};
}

TEST(BindFeed, EveryEndpointIsRewrittenInOrder) {
    auto b = bind_with(endpoints_of({"https://a.example/updates/ornit/latest.json", "https://b.example/ornit-beta/latest.json"}));
    ASSERT_TRUE(std::holds_alternative<uf::Bound>(b.outcome));
    // The outcome names the first endpoint of the list, while the configuration holds them all.
    EXPECT_EQ(std::get<uf::Bound>(b.outcome).endpoint, "https://a.example/updates/ornit-1/latest.json");
    EXPECT_EQ(b.endpoints, Json::array({"https://a.example/updates/ornit-1/latest.json",
                                        "https://b.example/ornit-beta-1/latest.json"}));
    EXPECT_EQ(b.err, "");
}

// One bad entry costs the good ones too: in the first case the valid a.example endpoint goes
// together with the malformed one. The version is looked at before the endpoints, so a wrong or
// unreadable version decides the result whatever the list holds.
TEST(BindFeed, AnyDoubtEmptiesTheWholeList) {
    struct Case {
        const char* name;
        Json updater;
        std::string version;
        // Left empty where the exact wording is not compared; the reason must then mention both
        // the configured version and the major of the build.
        std::string reason;
    } cases[] = {
        {"the second endpoint is malformed",
         endpoints_of({"https://a.example/ornit/latest.json", "a.example/ornit/latest.json"}), "1.0.2",
         "malformed update endpoint 'a.example/ornit/latest.json'"},
        {"an endpoint is a number", endpoints_of({"https://a.example/ornit/latest.json", 7}), "1.0.2",
         "an updater endpoint is not a string"},
        // The endpoints are not even looked at: the number would otherwise be the reason.
        {"another major is configured", endpoints_of({7}), "2.0.0", ""},
        {"an unreadable version", endpoints_of({"https://a.example/ornit/latest.json"}), "one", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = bind_with(c.updater, c.version);
        ASSERT_TRUE(std::holds_alternative<uf::FailedClosed>(b.outcome));
        const std::string& reason = std::get<uf::FailedClosed>(b.outcome).reason;
        if (!c.reason.empty()) {
            EXPECT_EQ(reason, c.reason);
        } else {
            // Names both numbers and does not guess.
            EXPECT_NE(reason.find("'" + c.version + "'"), std::string::npos) << reason;
            EXPECT_NE(reason.find("major 1"), std::string::npos) << reason;
        }
        // The list is emptied and not removed: a missing member would leave b.endpoints null,
        // which is not equal to an empty array.
        EXPECT_EQ(b.endpoints, Json::array());
        EXPECT_EQ(b.err, "[update-feed] no update feed for this build: " + reason + "\n");
    }
}

// Having nothing to bind is not a failure: the outcome is NotConfigured and no line is written,
// unlike a list that was emptied because of a doubt. A single endpoint given as a plain string
// counts as no list, although its text would be a valid endpoint.
TEST(BindFeed, WithoutEndpointsThereIsNothingToBind) {
    Json no_list = Json{{"pubkey", "K"}};
    Json not_a_list = Json{{"endpoints", "https://a.example/ornit/latest.json"}};
    struct Case {
        const char* name;
        Json updater;
        bool with_updater;
    } cases[] = {
        {"no updater", Json(), false},
        {"an updater that is not an object", Json("x"), true},
        {"no endpoint list", no_list, true},
        {"endpoints not a list", not_a_list, true},
        {"an empty list", endpoints_of({}), true},
    };
    for (const auto& c : cases) {
        auto b = bind_with(c.updater, "1.0.2", c.with_updater);
        EXPECT_TRUE(std::holds_alternative<uf::NotConfigured>(b.outcome)) << c.name;
        EXPECT_EQ(b.err, "") << c.name;
    }
    EXPECT_EQ(bind_with(not_a_list).endpoints, Json("https://a.example/ornit/latest.json"));  // left alone
    EXPECT_EQ(bind_with(endpoints_of({})).endpoints, Json::array());
}

// Reporting is a step of its own after the binding, and its last argument is the major that goes
// into the bound record. Four calls leave two records: neither NotConfigured nor an absent binding
// is worth one.
TEST(ReportBinding, OneRecordPerOutcomeAndNoneWithoutAFeed) {
    shell_test::FakeDiag diag;
    uf::report(diag, uf::FeedBinding{uf::Bound{"https://a.example/ornit-1/latest.json"}}, 1);
    uf::report(diag, uf::FeedBinding{uf::FailedClosed{"because"}}, 1);
    uf::report(diag, uf::FeedBinding{uf::NotConfigured{}}, 1);
    uf::report(diag, std::nullopt, 1);
    auto records = diag.snapshot();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].event, "updater.feed_bound");
    EXPECT_EQ(records[0].level, 30);
    EXPECT_EQ(records[0].msg, "update feed bound to this build's major");
    // The field is a variant, and std::get throws unless the major was stored as a signed 64-bit
    // integer.
    EXPECT_EQ(std::get<std::int64_t>(*records[0].field("major")), 1);
    EXPECT_EQ(records[0].text("endpoint"), "https://a.example/ornit-1/latest.json");
    EXPECT_EQ(records[1].event, "updater.feed_failed_closed");
    EXPECT_EQ(records[1].level, 50);
    EXPECT_EQ(records[1].msg, "no update feed for this build");
    EXPECT_EQ(records[1].text("reason"), "because");
}

}  // namespace
