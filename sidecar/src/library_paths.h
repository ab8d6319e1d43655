// Where library paths may lead. A library root is a real folder other than "/"
// and the system's virtual file systems; a file belongs to a library only when
// its resolved path (links followed) lies inside the library's resolved folder.
#pragma once
#include <cstdint>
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

// An absolute path with each ".." read as the system reads it: the folder above the one the names
// before it lead to, links followed ("near/link/.." is the folder above the link's target), not the
// text with the name before it cut off. Where nothing is there to follow, the text is cut. A path
// without ".." is given back as it is.
std::string with_dot_dots_followed(const std::string& path);

// True when `resolved` is `resolved_root` or lies below it.
bool lies_inside(const std::string& resolved, const std::string& resolved_root);

// True when `path` resolves to a place inside the resolved `root`.
bool resolves_inside(const std::string& path, const std::string& root);

// How a library folder stands now. A NAS or USB disk that did not mount leaves
// its mount point behind: an empty folder on the file system below it, which
// must not be taken for a library whose files were all deleted.
enum class FolderPresence {
  Online,       // a readable folder
  Unreachable,  // missing, not a folder, or not readable
  Unmounted,    // empty, and on another device than the one it was indexed on
};

// What is seen of a folder (links followed).
struct FolderSight {
  bool readable = false;
  uint64_t device = 0;  // st_dev
  // Nothing a scan reads is in it: no entries, or hidden ones alone (an unmounted
  // mount point may hold a marker such as ".not-mounted").
  bool empty = false;
};
FolderSight look_at_folder(const std::string& path);

// `indexed_device` is the device the library's folder was on when it was last
// indexed, when that is known.
FolderPresence folder_presence(const FolderSight& seen, std::optional<uint64_t> indexed_device);

// The nearest folder that exists on the way from `path` up to `root`, `root`
// included, with its device (st_dev); nothing when not even `root` is there. A
// file whose folder is now on another device than the file was read from lay on
// a file system that is not mounted there now.
struct NearestFolder {
  std::string path;
  uint64_t device = 0;
};
std::optional<NearestFolder> nearest_folder(const std::string& path, const std::string& root);

// True when a path within a library ("Drums/Kicks/", "FX/door.wav"; "\" counts
// as "/") climbs out of it through ".." parts.
bool leaves_library(const std::string& relative);

}  // namespace sidecar
