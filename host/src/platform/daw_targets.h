// Which running program an Insert goes to, and how: the DAWs people run on Linux, recognised by
// the class of their windows (WM_CLASS), each with the one route by which we can hand it a sound
// and know that it arrived. Pure logic; the X11 side is in daw_insert.h.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::daw {

enum class InsertRoute {
  // Audacity's scripting pipe imports the file and answers whether it did.
  ScriptPipe,
  // The DAW reads file URIs from the clipboard on its paste key, then waits for a click that
  // places the clip.
  PasteThenClick,
  // Its paste key pastes only its own clipboard: a keystroke would paste something else, or
  // nothing. The user drags the sound in.
  DragOnly,
};

struct KnownDaw {
  std::string_view class_prefix;  // lower case
  std::string_view name;          // what the page shows
  InsertRoute route;
};

// Every DAW we recognise. A window matches when its lower-cased class or instance name begins
// with a prefix.
std::span<const KnownDaw> known_daws();

// The DAW a window belongs to, or null.
const KnownDaw* known_daw(std::string_view res_class, std::string_view res_name);
inline bool is_known_daw(std::string_view res_class, std::string_view res_name) {
  return known_daw(res_class, res_name) != nullptr;
}

struct WindowInfo {
  unsigned long id = 0;
  std::string res_name;   // WM_CLASS instance part
  std::string res_class;  // WM_CLASS class part
};

struct DawTarget {
  WindowInfo window;
  const KnownDaw* daw = nullptr;
};

// The DAW the user worked in last: the active window when it is a DAW's, otherwise the topmost
// DAW window of `stacking` (bottom to top, the order window managers and XQueryTree give). Window
// managers raise the window the user activates, so the stacking order is the order of use. The
// order of the list of DAWs does not rank windows.
std::optional<DawTarget> daw_used_last(const std::vector<WindowInfo>& stacking, unsigned long active = 0);

}  // namespace platform::daw
