// A touchpad pinch over the window: what the page hears as "window:pinch". The web view itself
// would magnify the whole page and deliver no gesture events; the page zooms its result rows
// with a pinch instead, so the window hands the pinch to the page.
// {phase: "begin" | "update" | "end", scale (1 at the pinch's start), x, y (page pixels)}.
#pragma once

#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kPinchEvent = "window:pinch";

enum class PinchPhase { Begin, Update, End };

std::string pinch_payload(PinchPhase phase, double scale, double x, double y);

}  // namespace platform
