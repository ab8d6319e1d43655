/*
 * Picks the DAW to insert into by matching window classes and names against a fixed table, which
 * also gives the insert route. The active window is tried first, then the stack from the top down.
 */
#include "platform/daw_targets.h"

#include <array>

namespace platform::daw {
namespace {

using enum InsertRoute;

// Prefixes must be lower case, because names are lowered before the comparison; the first match in
// table order wins.
constexpr std::array<KnownDaw, 13> kDaws = {{
    {"audacity", "Audacity", ScriptPipe},
    {"qtractor", "Qtractor", PasteThenClick},
    {"ardour", "Ardour", DragOnly},  // "Ardour", "Ardour-7.3.0~ds0", "ardour_ardour"
    {"mixbus", "Mixbus", DragOnly},
    {"bitwig studio", "Bitwig Studio", DragOnly},
    {"bitwig-studio", "Bitwig Studio", DragOnly},
    {"reaper", "REAPER", DragOnly},
    {"renoise", "Renoise", DragOnly},
    {"lmms", "LMMS", DragOnly},
    {"tracktion waveform", "Waveform", DragOnly},
    {"waveform", "Waveform", DragOnly},
    {"zrythm", "Zrythm", DragOnly},
    {"rosegarden", "Rosegarden", DragOnly},
}};

// Changes ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const KnownDaw* match(std::string_view name) {
  if (name.empty()) return nullptr;
  const std::string l = lower(name);
  for (const auto& d : kDaws)
    if (std::string_view(l).starts_with(d.class_prefix)) return &d;
  return nullptr;
}

}  // namespace

std::span<const KnownDaw> known_daws() { return kDaws; }

// The instance name counts only when the class matches no entry.
const KnownDaw* known_daw(std::string_view res_class, std::string_view res_name) {
  if (const KnownDaw* d = match(res_class)) return d;
  return match(res_name);
}

std::optional<DawTarget> daw_used_last(const std::vector<WindowInfo>& stacking, unsigned long active) {
  if (active != 0) {
    for (const auto& w : stacking)
      if (w.id == active)
        if (const KnownDaw* d = known_daw(w.res_class, w.res_name)) return DawTarget{w, d};
  }
  // The list runs bottom to top, so it is walked backwards: for REAPER, Qtractor, then an active
  // browser, Qtractor is chosen.
  for (auto it = stacking.rbegin(); it != stacking.rend(); ++it)
    if (const KnownDaw* d = known_daw(it->res_class, it->res_name)) return DawTarget{*it, d};
  return std::nullopt;
}

}  // namespace platform::daw
