// What the window may load and whom it answers: the page's own scheme only. Pure rules, kept apart
// from the web view so they can be tested without one.
#pragma once

#include <optional>
#include <string_view>

namespace platform {

inline constexpr std::string_view kOwnOrigin = "sonvex://localhost";

// True for sonvex://localhost/ and everything under it.
bool is_own_page(std::string_view uri);

enum class NavigationVerdict {
    Load,         // our own page (or the empty page a driver starts from)
    Refuse,       // stays where it is
    OpenOutside,  // refused here; an http(s) link the user followed goes to the desktop's browser
};

// A top-level or frame navigation (new_window: a request for another window). Only a user's own
// gesture hands a link to the browser; a script that navigates away is just refused.
NavigationVerdict decide_navigation(std::string_view uri, bool new_window, bool user_gesture,
                                    std::optional<std::string_view> test_origin = std::nullopt);

// A command request counts only when the window shows our own page and the request's headers say
// it came from there. The web view sends Origin with every request that crosses origins (and none
// with our page's own same-origin requests), so an Origin must be ours; a Referer, when sent, must
// be one of our pages.
bool ipc_request_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> referer,
                         std::string_view shown_uri);

}  // namespace platform
