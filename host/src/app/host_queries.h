// Questions about the file system that only the host can answer.
#pragma once

#include <string>
#include <vector>

namespace app {

// The given paths that are not existing regular files (links followed), in the given order,
// duplicates kept. Paths are named as the page names them: the search service's wire text
// (sidecar/wire/wire_names.h), answered as given.
std::vector<std::string> missing_source_paths(const std::vector<std::string>& paths);

}  // namespace app
