/*
 * Tables of addresses and requests that pin down two decisions of the web window.
 * decide_navigation answers whether a page loads inside, opens outside or is refused, from the
 * address, the new-window flag, the user gesture and an optional test origin. ipc_request_allowed
 * decides whether a command request is accepted, from its Origin, its Referer and the page shown.
 */
#include "platform/navigation_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using platform::NavigationVerdict;

TEST(NavigationPolicy, OnlyOwnPagesLoadAndOnlyFollowedLinksLeave) {
    struct Case {
        std::string uri;
        bool new_window, gesture;
        NavigationVerdict verdict;
    };
    // Neighbouring cases differ in little, which shows what decides. The same https address opens
    // outside with a gesture and is refused without one, even in upper case the scheme is
    // recognised, and file, javascript and data addresses are refused despite a gesture.
    const Case cases[] = {
        {"sonvex://localhost/index.html", false, false, NavigationVerdict::Load},
        {"sonvex://localhost/", false, true, NavigationVerdict::Load},
        {"about:blank", false, false, NavigationVerdict::Load},
        {"sonvex://localhost.evil/index.html", false, false, NavigationVerdict::Refuse},
        {"sonvex://localhost", false, false, NavigationVerdict::Refuse},
        {"sonvex://other/index.html", false, false, NavigationVerdict::Refuse},
        {"http://127.0.0.1:8000/", false, false, NavigationVerdict::Refuse},      // a script sends it away
        {"https://example.org/help", false, true, NavigationVerdict::OpenOutside},  // a link the user clicked
        {"HTTPS://example.org/", true, true, NavigationVerdict::OpenOutside},
        {"mailto:someone@example.org", false, true, NavigationVerdict::OpenOutside},
        {"https://example.org/", true, false, NavigationVerdict::Refuse},           // window.open by script
        {"sonvex://localhost/index.html", true, true, NavigationVerdict::Refuse},   // no second window
        {"file:///etc/passwd", false, true, NavigationVerdict::Refuse},
        {"javascript:alert(1)", false, true, NavigationVerdict::Refuse},
        {"data:text/html,<script>1</script>", false, true, NavigationVerdict::Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::decide_navigation(c.uri, c.new_window, c.gesture), c.verdict) << c.uri;
}

TEST(NavigationPolicy, TheTestOriginLoadsOnlyWhenNamedExactly) {
    const std::string origin = "http://127.0.0.1:8123";
    EXPECT_EQ(platform::decide_navigation("http://127.0.0.1:8123/page.html", false, false, origin), NavigationVerdict::Load);
    EXPECT_EQ(platform::decide_navigation("http://127.0.0.1:8123", false, false, origin), NavigationVerdict::Load);
    EXPECT_EQ(platform::decide_navigation("http://127.0.0.1:81234/", false, false, origin), NavigationVerdict::Refuse);
    EXPECT_EQ(platform::decide_navigation("http://127.0.0.1:8123.evil/", false, false, origin), NavigationVerdict::Refuse);
    // The test origin gets no second window either.
    EXPECT_EQ(platform::decide_navigation("http://127.0.0.1:8123/", true, false, origin), NavigationVerdict::Refuse);
    EXPECT_EQ(platform::decide_navigation("http://127.0.0.1:8123/", false, false, std::string()), NavigationVerdict::Refuse);
}

TEST(NavigationPolicy, CommandsComeOnlyFromOurOwnPage) {
    const std::string page = "sonvex://localhost/index.html";
    struct Case {
        std::optional<std::string> origin, referer;
        std::string shown;
        bool allowed;
    };
    const Case cases[] = {
        {std::nullopt, page, page, true},                 // the page's own fetch: same origin, no Origin
        {std::nullopt, std::nullopt, page, true},
        {"sonvex://localhost", page, page, true},
        {"null", std::nullopt, page, false},               // a sandboxed frame or an opaque origin
        {"http://127.0.0.1:8123", std::nullopt, page, false},
        {"http://127.0.0.1:8123", page, page, false},
        {"sonvex://localhost.evil", std::nullopt, page, false},
        {"sonvex://localhost/", std::nullopt, page, false},
        {std::nullopt, "http://127.0.0.1:8123/x.html", page, false},
        {std::nullopt, page, "http://127.0.0.1:8123/", false},  // the window shows a foreign page
        {"sonvex://localhost", page, "", false},
    };
    for (const auto& c : cases) {
        // Keeps an absent header absent instead of turning it into empty text. The views point
        // into c, which outlives the call.
        auto view = [](const std::optional<std::string>& v) {
            return v ? std::optional<std::string_view>(*v) : std::nullopt;
        };
        EXPECT_EQ(platform::ipc_request_allowed(view(c.origin), view(c.referer), c.shown), c.allowed)
            << c.origin.value_or("(none)") << " " << c.referer.value_or("(none)") << " " << c.shown;
    }
}
