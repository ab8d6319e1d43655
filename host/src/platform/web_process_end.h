// What the window does when the page's web process ends. Pure rules, kept apart from the web view
// so they can be tested without one.
#pragma once

#include <optional>
#include <string_view>

namespace platform {

enum class WebProcessEnd {
    Crashed,         // the process died on its own (a signal, a fault)
    ExceededMemory,  // the web view ended it for using too much memory
    Requested,       // we asked for it
};

// The reason as it is recorded: "crashed", "exceeded_memory", "requested".
std::string_view web_process_end_name(WebProcessEnd end);

// A page whose process died leaves a blank window that answers nothing, so the start page is
// loaded again. Not when we ended the process ourselves, and not when the page last loaded again
// for this has been up under this long: a page that takes its process down at once would otherwise
// reload for ever.
inline constexpr double kMinSecondsBetweenPageReloads = 10.0;

// `seconds_since_last_reload`: how long the page loaded again has been up since its load finished
// (0 when it never finished); none when the page was never reloaded for this.
bool reload_after_web_process_end(WebProcessEnd end, std::optional<double> seconds_since_last_reload);

}  // namespace platform
