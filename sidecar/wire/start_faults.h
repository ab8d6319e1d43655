// Lines of the search service's standard error that the host reads when the
// service stops before it reports its port.
#pragma once
#include <string_view>

namespace start_faults {

// Begins what the service says when its data folder cannot be used, followed
// by the folder and the problem: "data folder unusable: <folder>: <problem>".
// The host carries it into the start-up fault, which then advises on the folder
// (reinstalling never mends a folder).
inline constexpr std::string_view kDataFolderUnusable = "data folder unusable: ";

// The problem when another service holds the folder, followed by the holder
// in brackets: "it is in use by another search service (process 4242, ...)".
// The page tells the user to end that one rather than to mend the folder.
inline constexpr std::string_view kDataFolderInUse = "it is in use by another search service";

// The exit status of a service that refused to start; the line it wrote last says why.
inline constexpr int kRefusalExitStatus = 2;

}  // namespace start_faults
