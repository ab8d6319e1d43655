/*
 * Starts a desktop sound settings program as a separate process. The search path is walked once
 * per candidate, in order of preference, and the first executable found goes with its arguments to
 * GLib, which launches it without waiting. Finding nothing and failing to start both come back as
 * error text.
 */
#include "platform/sound_settings_launch.h"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace platform::sound_settings {
namespace {

struct Candidate {
  const char* program;
  std::vector<std::string> args;
};

// Cuts off one entry per turn: "/usr/bin:/bin" tries /usr/bin, then /bin, where no colon is left
// and the search ends.
std::optional<std::string> find_in(const std::string& search_path, const char* program) {
  std::string_view rest = search_path;
  while (true) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry means the working directory, as the shell reads PATH.
    std::filesystem::path p = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program;
    std::error_code ec;
    // The error_code overload makes a missing directory count as false instead of throwing, so the
    // search moves on.
    if (std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return p.string();
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<Launch> choose_sound_settings(const std::string& search_path) {
  const Candidate candidates[] = {{"gnome-control-center", {"sound"}}, {"pavucontrol", {}}};
  // Programs are the outer loop, so gnome-control-center in the last directory still wins over
  // pavucontrol in the first.
  for (const auto& c : candidates)
    if (auto path = find_in(search_path, c.program)) return Launch{*path, c.args};
  return std::nullopt;
}

std::expected<void, std::string> open_sound_settings(std::optional<std::string> search_path) {
  if (!search_path) {
    const char* env = std::getenv("PATH");
    search_path = env ? env : "";
  }
  auto launch = choose_sound_settings(*search_path);
  if (!launch)
    return std::unexpected(std::string(
        "open sound settings: neither gnome-control-center nor pavucontrol was found on the search path"));
  // These pointers borrow the strings inside launch, which must stay alive and unchanged until the
  // spawn call returns.
  std::vector<gchar*> argv;
  argv.push_back(const_cast<gchar*>(launch->program.c_str()));
  for (auto& a : launch->args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  // Without DO_NOT_REAP_CHILD GLib detaches the child, so it is never left as a zombie.
  const gboolean ok = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_STDIN_FROM_DEV_NULL, nullptr, nullptr,
                                    nullptr, &error);
  if (!ok) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("open sound settings: " + text);
  }
  return {};
}

}  // namespace platform::sound_settings
