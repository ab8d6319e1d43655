// Directories that hold the user's own records (the application data, the diagnostics): the ones
// we create are the user's alone; one that already exists keeps the mode its owner gave it (a
// shared directory such as /tmp keeps its sticky bit).
#pragma once

#include <filesystem>
#include <system_error>

namespace diagnostics {

// Creates `dir` and its missing parents like mkdir -p: the parents with 0777 before the umask,
// `dir` itself with 0700. Never changes the mode of a directory that exists. An error when `dir`
// is not a directory afterwards.
std::error_code create_private_dir(const std::filesystem::path& dir);

}  // namespace diagnostics
