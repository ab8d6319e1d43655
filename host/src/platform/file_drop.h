// Files dropped on the window from the desktop: what the page hears as "window:file-drop".
// {type: "enter" | "over", position: {x, y}}, {type: "drop", paths, position} or {type: "leave"};
// positions are physical pixels from the page's top-left corner.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kFileDropEvent = "window:file-drop";

enum class DropPhase { Enter, Over, Drop, Leave };

// The local paths of a text/uri-list; anything that is not a file URI is left out.
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);

// The event's payload as JSON text. `paths` is used by Drop only, each as the search service's
// wire text (sidecar/wire/wire_names.h), so the page names a dropped file as the service does;
// Leave carries no position.
std::string file_drop_payload(DropPhase phase, double x, double y, const std::vector<std::string>& paths = {});

}  // namespace platform
