// Where library paths may lead. A library root is a real folder other than "/"
// and the system's virtual file systems; a file belongs to a library only when
// its resolved path (links followed) lies inside the library's resolved folder.
#pragma once
#include <expected>
#include <optional>
#include <string>

namespace sidecar {

// Refuses a normalised root that is "/", lies in a virtual file system (/proc,
// /sys, /dev, /run and the like, by path or by file-system type), or is not an
// existing folder once links are followed. The error is the reason.
std::expected<void, std::string> check_library_root(const std::string& root);

// The path with every link followed, or nothing when it does not resolve.
std::optional<std::string> resolved_path(const std::string& path);

// True when `resolved` is `resolved_root` or lies below it.
bool lies_inside(const std::string& resolved, const std::string& resolved_root);

// True when `path` resolves to a place inside the resolved `root`.
bool resolves_inside(const std::string& path, const std::string& root);

// True when a path within a library ("Drums/Kicks/", "FX/door.wav"; "\" counts
// as "/") climbs out of it through ".." parts.
bool leaves_library(const std::string& relative);

}  // namespace sidecar
