#include "platform/daw_targets.h"

#include <array>

namespace platform::daw {
namespace {

constexpr std::array<std::string_view, 12> kClasses = {
    "ardour",            // Ardour ("Ardour", "Ardour-8.x")
    "mixbus",            // Harrison Mixbus
    "bitwig studio",     // Bitwig Studio
    "bitwig-studio",
    "reaper",            // REAPER
    "renoise",           // Renoise
    "lmms",              // LMMS
    "tracktion waveform",
    "waveform",          // Tracktion Waveform
    "qtractor",          // Qtractor
    "zrythm",            // Zrythm
    "rosegarden",        // Rosegarden
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool matches(std::string_view name) {
  if (name.empty()) return false;
  const std::string l = lower(name);
  for (auto prefix : kClasses)
    if (std::string_view(l).starts_with(prefix)) return true;
  return false;
}

}  // namespace

std::span<const std::string_view> known_daw_classes() { return kClasses; }

bool is_known_daw(std::string_view res_class, std::string_view res_name) {
  return matches(res_class) || matches(res_name);
}

std::optional<WindowInfo> first_daw(const std::vector<WindowInfo>& windows) {
  for (const auto& w : windows)
    if (is_known_daw(w.res_class, w.res_name)) return w;
  return std::nullopt;
}

std::string daw_display_name(const WindowInfo& w) {
  if (!w.res_class.empty()) return w.res_class;
  if (!w.res_name.empty()) return w.res_name;
  return "DAW";
}

}  // namespace platform::daw
