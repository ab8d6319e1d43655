// Questions about the file system that only the host can answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

// The given paths that are not existing regular files (links followed), in the given order,
// duplicates kept. Paths are named as the page names them: the search service's wire text
// (sidecar/wire/wire_names.h), answered as given.
std::vector<std::string> missing_source_paths(const std::vector<std::string>& paths);

// The mount points the system is set up to mount (`fstab`, the text of /etc/fstab) that are not
// mounted now (`mountinfo`, the text of /proc/self/mountinfo), in fstab order, without "/" and
// swap. A library under one of them is on a disk or share that is not there: the page says "Not
// mounted" for it rather than "Not found".
std::vector<std::string> unmounted_mount_points(std::string_view fstab, std::string_view mountinfo);
// The same from this system's files; a file that cannot be read counts as empty.
std::vector<std::string> unmounted_mount_points();

}  // namespace app
