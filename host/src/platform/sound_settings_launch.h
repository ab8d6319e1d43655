// Opening the desktop's sound settings when the output device is blocked: the first of
// gnome-control-center's Sound panel or pavucontrol found on the search path, started and left
// running on its own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace platform::sound_settings {

struct Launch {
  std::string program;  // full path
  std::vector<std::string> args;
};

// The program to start, searched in `search_path` (colon-separated, as PATH).
std::optional<Launch> choose_sound_settings(const std::string& search_path);

// Starts it without waiting; only a failure to start is an error ("open sound settings: ...").
// `search_path` defaults to this process's PATH.
std::expected<void, std::string> open_sound_settings(std::optional<std::string> search_path = std::nullopt);

}  // namespace platform::sound_settings
