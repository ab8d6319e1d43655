// Where the application keeps its data and its per-user runtime files.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace app {

using EnvLookup = std::function<const char*(const char*)>;

// $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>; only absolute bases count.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier,
                                                              const EnvLookup& env);

// The user's home folder: $HOME when it is absolute, else the account's home; empty when neither
// is known.
std::string home_dir(const EnvLookup& env);

// The resources directory of an assembled bundle: "resources" beside the executable. Fails when
// it is not a directory, which is how a bundle without its resources shows.
std::expected<std::filesystem::path, std::string> resources_dir_beside(const std::filesystem::path& exe);

}  // namespace app
