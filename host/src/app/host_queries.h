// Questions about the file system that only the host can answer.
#pragma once

#include <string>
#include <vector>

namespace app {

// The given paths that are not existing regular files (links followed), in the given order,
// duplicates kept.
std::vector<std::string> missing_source_paths(const std::vector<std::string>& paths);

}  // namespace app
