// The update feed's rules: version order, which feeds offer a release and which are refused, and
// the signed comment that ties an archive to the release it is offered as.
#include <gtest/gtest.h>

#include "platform/updater_feed.h"

namespace {

using namespace platform::updater;

// The span points into the string's own buffer and copies nothing, so the string has to outlive
// it. A temporary, as in `bytes(feed(v))`, lives until the end of the full expression, long enough
// for the call it is passed to; a span kept in a variable would dangle.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Base64 of a signature file's text, as the feed carries it.
const std::string kSig =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZSBmcm9tIG1pbmlzaWduIHNlY3JldCBrZXkKUlVRPQp0cnVzdGVkIGNvbW1lbnQ6IHgKQUE9Cg==";

// `version` is spliced in as it is, without JSON escaping, so it must not hold a quote or a
// backslash. It is the first key of the object, which the check on the raw feed's key order relies
// on.
std::string feed(const std::string& version, const std::string& rest = "") {
    return R"({"version":")" + version + R"(","notes":"- fixes","pub_date":"2025-01-02T03:04:05Z",)" +
           R"("platforms":{"linux-x86_64":{"url":"https://h/a.tar.gz","signature":")" + kSig + R"("}})" + rest +
           "}";
}

// Each row gives the order of `a` against `b`, and the loop also compares them the other way
// round, so one row covers both directions.
TEST(UpdaterVersion, OrderFollowsSemanticVersioning) {
    struct Case {
        const char* a;
        const char* b;
        int order;
    };
    // Number parts compare as numbers (10 over 9), and a leading `v` is ignored. A pre-release
    // ranks below its own release but above the release before it. Inside a pre-release, 2 is
    // below 10, digits rank below letters, and a longer list wins over its own prefix (`rc.1` over
    // `rc`). Build data after `+` does not count, so `+b7` equals `+b1`.
    const Case cases[] = {
        {"1.0.3", "1.0.2", 1},       {"1.0.2", "1.0.2", 0},         {"1.0.10", "1.0.9", 1},
        {"1.1.0", "1.0.99", 1},      {"2.0.0", "1.99.99", 1},       {"v1.0.3", "1.0.3", 0},
        {"1.0.3-beta", "1.0.3", -1}, {"1.0.3-beta", "1.0.2", 1},    {"1.0.3-alpha", "1.0.3-beta", -1},
        {"1.0.3-2", "1.0.3-10", -1}, {"1.0.3-rc.1", "1.0.3-rc", 1}, {"1.0.3-1", "1.0.3-a", -1},
        {"1.0.3+b7", "1.0.3+b1", 0},
    };
    for (const auto& c : cases) {
        auto a = parse_version(c.a), b = parse_version(c.b);
        // A text that does not parse ends the test here, before the empty optionals are
        // dereferenced.
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        // The result is matched exactly, so `compare` has to return -1, 0 or 1 and not just a
        // number of the right sign.
        EXPECT_EQ(compare(*a, *b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(compare(*b, *a), -c.order) << c.b << " vs " << c.a;
    }
}

// Parsing accepts the whole text or nothing: there are exactly three number parts, no leading
// zeros, no blanks around them, no empty pre-release or build part, and one `v` at most. The last
// text exceeds what 64 bits can hold and must be refused, since a wrapped number would compare as
// some other version.
TEST(UpdaterVersion, NonVersionsAreRefused) {
    for (const char* text : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "1.0.0-", "1.0.0-01", "1.0.0-a..b",
                             "1.0.0+", "vv1.0.0", " 1.0.0", "1.0.0 ", "-1.0.0", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_version(text).has_value()) << "'" << text << "'";
    }
}

TEST(UpdaterFeed, AHigherVersionIsOfferedWithItsNotesDateAndEntry) {
    // The result has two layers: the outer one holds an error when the feed is unusable, the inner
    // one is empty when the feed is fine but offers nothing newer.
    auto picked = pick_release(bytes(feed("1.0.3")), "1.0.2", "linux-x86_64");
    // The text after `<<` is evaluated only when the check fails, so `error()` is not called on a
    // result that holds a value.
    ASSERT_TRUE(picked.has_value()) << picked.error();
    ASSERT_TRUE(picked->has_value());
    const Release& r = **picked;
    EXPECT_EQ(r.version, "1.0.3");
    EXPECT_EQ(r.notes, "- fixes");
    EXPECT_EQ(r.pub_date, "2025-01-02T03:04:05Z");
    EXPECT_EQ(r.url, "https://h/a.tar.gz");
    // The feed carries the signature as Base64; the release holds it decoded, as the lines of the
    // signature file.
    EXPECT_TRUE(r.signature.starts_with("untrusted comment: signature from minisign secret key\n")) << r.signature;
    EXPECT_EQ(r.raw["platforms"]["linux-x86_64"]["url"], "https://h/a.tar.gz");
    // The page gets the feed in its own order.
    EXPECT_EQ(r.raw.begin().key(), "version");
}

// Not being newer is a normal answer, not an error. `1.0.2-rc.1` ranks below the running 1.0.2,
// and `v1.0.2` equals it.
TEST(UpdaterFeed, TheSameOrAnOlderVersionOffersNothing) {
    for (const char* v : {"1.0.2", "1.0.1", "0.9.9", "1.0.2-rc.1", "v1.0.2"}) {
        auto picked = pick_release(bytes(feed(v)), "1.0.2", "linux-x86_64");
        ASSERT_TRUE(picked.has_value()) << v << ": " << picked.error();
        EXPECT_FALSE(picked->has_value()) << v;
    }
    // Nothing is offered even when the rest of such a feed would not be usable.
    auto older = pick_release(bytes(R"({"version":"1.0.1","platforms":3})"), "1.0.2", "linux-x86_64");
    ASSERT_TRUE(older.has_value());
    EXPECT_FALSE(older->has_value());
}

// A null `notes` counts as a missing one and gives an empty text, while a missing `pub_date`
// leaves the optional unset.
TEST(UpdaterFeed, MissingNotesAndDateAreEmpty) {
    const std::string f = R"({"version":"1.0.3","notes":null,"platforms":{"linux-x86_64":{"url":"u","signature":")" +
                          kSig + R"("}}})";
    auto picked = pick_release(bytes(f), "1.0.2", "linux-x86_64");
    ASSERT_TRUE(picked.has_value() && picked->has_value()) << (picked ? "" : picked.error());
    EXPECT_EQ((*picked)->notes, "");
    EXPECT_FALSE((*picked)->pub_date.has_value());
}

// Apart from the rows about the version itself, the feeds say 1.0.3 against a running 1.0.2. With
// an equal or older version the answer would be "nothing offered", and the later checks would not
// be reached.
TEST(UpdaterFeed, UnusableFeedsAreRefusedWithTheirReason) {
    struct Case {
        std::string feed;
        std::string error;
    };
    // A complete entry, so the row that files it under linux-aarch64 can fail only because the
    // wanted platform is absent.
    const std::string entry = R"({"url":"u","signature":")" + kSig + R"("})";
    // Repeated keys are refused at any depth shown here: `version` at the top and `url` inside a
    // platform's entry. An empty `url` counts as none, and it is reported before the signature is
    // looked at, since "x" in that row is not Base64 either.
    const Case cases[] = {
        {"not json", "the update feed is not valid JSON"},
        {"[1]", "the update feed is not a JSON object"},
        {R"({"notes":"x"})", "the update feed names no version"},
        {R"({"version":3})", "the update feed's `version` is not text"},
        {R"({"version":"soon"})", "the update feed's version 'soon' is not a version"},
        {R"({"version":"1.0.3","version":"1.0.4"})", "the update feed repeats the key `version`"},
        {R"({"version":"1.0.3","platforms":{"linux-x86_64":{"url":"a","url":"b"}}})",
         "the update feed repeats the key `url`"},
        {R"({"version":"1.0.3","notes":["x"],"platforms":{}})", "the update feed's `notes` is not text"},
        {R"({"version":"1.0.3","pub_date":5,"platforms":{}})", "the update feed's `pub_date` is not text"},
        {R"({"version":"1.0.3"})", "the update feed has no `platforms` object"},
        {R"({"version":"1.0.3","platforms":{"linux-aarch64":)" + entry + "}}",
         "the update feed offers 1.0.3 but has no release for linux-x86_64"},
        {R"({"version":"1.0.3","platforms":{"linux-x86_64":"u"}})",
         "the update feed's release for linux-x86_64 is not an object"},
        {R"({"version":"1.0.3","platforms":{"linux-x86_64":{"url":"","signature":"x"}}})",
         "the update feed's release for linux-x86_64 has no `url`"},
        {R"({"version":"1.0.3","platforms":{"linux-x86_64":{"url":"u"}}})",
         "the update feed's release for linux-x86_64 has no `signature`"},
        {R"({"version":"1.0.3","platforms":{"linux-x86_64":{"url":"u","signature":"not base64!"}}})",
         "the update feed's release for linux-x86_64 has a signature that is not Base64"},
    };
    for (const auto& c : cases) {
        auto picked = pick_release(bytes(c.feed), "1.0.2", "linux-x86_64");
        ASSERT_FALSE(picked.has_value()) << c.feed;
        EXPECT_EQ(picked.error(), c.error) << c.feed;
    }
}

// Both the version and the platform have to be named and have to match; `file:` may be absent, as
// in the second row. Versions are compared as versions, so `v1.0.3` passes for 1.0.3 while
// `1.0.3-rc.1` does not.
TEST(UpdaterFeed, TheSignedCommentMustNameTheOfferedVersionAndPlatform) {
    struct Case {
        std::string comment;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {"sonvex-ornit version:1.0.3 platform:linux-x86_64 file:a.tar.gz", ""},
        {"sonvex-ornit version:v1.0.3 platform:linux-x86_64", ""},
        {"sonvex-ornit version:1.0.1 platform:linux-x86_64 file:a.tar.gz",
         "the update's signature is for version 1.0.1, not the offered 1.0.3 — refusing it"},
        {"sonvex-ornit version:1.0.3-rc.1 platform:linux-x86_64",
         "the update's signature is for version 1.0.3-rc.1, not the offered 1.0.3 — refusing it"},
        {"sonvex-ornit version:1.0.3 platform:linux-aarch64",
         "the update's signature is for linux-aarch64, not linux-x86_64 — refusing it"},
        {"timestamp:1700000000\tfile:a.tar.gz\thashed",
         "the update's signature does not name its version and platform — refusing it"},
        {"sonvex-ornit version:1.0.3", "the update's signature does not name its version and platform — refusing it"},
    };
    for (const auto& c : cases) {
        auto checked = check_signed_release(c.comment, "1.0.3", "linux-x86_64");
        if (c.error.empty()) {
            EXPECT_TRUE(checked.has_value()) << c.comment << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value()) << c.comment;
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

}  // namespace
