/*
 * Judges addresses by their text alone: what a window may load, and which command requests count.
 * The cases that load come first, then the handover to the desktop, and whatever is left is
 * refused.
 */
#include "platform/navigation_policy.h"

#include <cctype>
#include <string>

namespace platform {

namespace {

std::string scheme_of(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    std::string s(uri.substr(0, colon));
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The origin of an http(s) URI is the text up to the path; `test_origin` names one exactly.
bool has_origin(std::string_view uri, std::string_view origin) {
    if (!uri.starts_with(origin)) return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
           uri[origin.size()] == '#';
}

}  // namespace

bool is_own_page(std::string_view uri) {
    return uri.size() > kOwnOrigin.size() && uri.starts_with(kOwnOrigin) && uri[kOwnOrigin.size()] == '/';
}

NavigationVerdict decide_navigation(std::string_view uri, bool new_window, bool user_gesture,
                                    std::optional<std::string_view> test_origin) {
    if (!new_window && (is_own_page(uri) || uri == "about:blank")) return NavigationVerdict::Load;
    if (!new_window && test_origin && !test_origin->empty() && has_origin(uri, *test_origin))
        return NavigationVerdict::Load;
    const std::string scheme = scheme_of(uri);
    // A new-window request for our own page also gets here and is refused, as its scheme is not
    // listed.
    if (user_gesture && (scheme == "http" || scheme == "https" || scheme == "mailto"))
        return NavigationVerdict::OpenOutside;
    return NavigationVerdict::Refuse;
}

bool ipc_request_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> referer,
                         std::string_view shown_uri) {
    if (!is_own_page(shown_uri)) return false;
    // An absent Origin passes, an empty one does not.
    if (origin && *origin != kOwnOrigin) return false;
    return !referer || is_own_page(*referer);
}

}  // namespace platform
