/*
 * Maps the way a web process ended to a recorded name and to a yes or no on reloading.
 */
#include "platform/web_process_end.h"

namespace platform {

std::string_view web_process_end_name(WebProcessEnd end) {
    switch (end) {
        case WebProcessEnd::Crashed:
            return "crashed";
        case WebProcessEnd::ExceededMemory:
            return "exceeded_memory";
        case WebProcessEnd::Requested:
            return "requested";
    }
    return "crashed";
}

bool reload_after_web_process_end(WebProcessEnd end, std::optional<double> seconds_since_last_reload) {
    if (end == WebProcessEnd::Requested) return false;
    // With no earlier reload the answer is yes; after one, 10.0 seconds up reloads and 9.9 does
    // not.
    return !seconds_since_last_reload || *seconds_since_last_reload >= kMinSecondsBetweenPageReloads;
}

}  // namespace platform
