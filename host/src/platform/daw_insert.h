// Paste into a running DAW on X11: find the first window of a known DAW, bring it forward
// (EWMH _NET_ACTIVE_WINDOW, or focus it directly without a window manager), wait for it to take
// the focus, then type Ctrl+V through XTest. The DAW pastes the files already on the clipboard.
#pragma once

#include <chrono>
#include <expected>
#include <string>

namespace platform::daw {

inline constexpr const char* kNoDaw = "NO_DAW";
inline constexpr const char* kNoAccessibility = "NO_ACCESSIBILITY";

// The name of the program that received the paste, or the error text: "NO_DAW" (no known DAW
// runs; nothing is typed), "NO_ACCESSIBILITY" (no X11 display, or it refuses synthetic input),
// or "insert failed: ..." for any other failure.
std::expected<std::string, std::string> insert_into_daw(std::chrono::milliseconds settle = std::chrono::milliseconds(200));

}  // namespace platform::daw
