// Which running program receives a paste: the DAWs people run on Linux, recognised by the class
// of their windows (WM_CLASS). Pure logic; the X11 side is in daw_insert.h.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::daw {

// Lower-case class prefixes of the known DAWs. A window matches when its lower-cased class or
// instance name begins with one of them.
std::span<const std::string_view> known_daw_classes();

bool is_known_daw(std::string_view res_class, std::string_view res_name);

struct WindowInfo {
  unsigned long id = 0;
  std::string res_name;   // WM_CLASS instance part
  std::string res_class;  // WM_CLASS class part
};

// The first window, in the order given, that belongs to a known DAW. The order of the list of
// DAWs does not rank windows.
std::optional<WindowInfo> first_daw(const std::vector<WindowInfo>& windows);

// The name reported to the page for a target: its class, or "DAW" when it has none.
std::string daw_display_name(const WindowInfo& w);

}  // namespace platform::daw
