// Where a folder is, however it is reached. Links, "." and ".." lead to one path once links are
// followed; a bind mount shows a folder of a file system at a second place, which only the mount
// table tells: each mount shows one folder of its file system (its root) at its mount point. So a
// folder's place is its file system and its path from the top of that file system, and two library
// folders are one, or one lies inside the other, by their places, whatever their paths say.
#pragma once
#include "mount_table.h"

#include <cstdint>
#include <optional>
#include <string>

namespace sidecar {

struct FolderPlace {
  uint64_t file_system = 0;  // the device number the mount table gives it
  std::string path;          // from the top of the file system, "/" for the top itself
  // The folder itself (st_dev, st_ino): one folder reached two ways has one.
  uint64_t device = 0, inode = 0;
};

// The place of `resolved` (a path with every link followed) on `mount`, the mount it is on: the
// mount's root followed by what lies below the mount point.
std::string path_in_file_system(const MountEntry& mount, const std::string& resolved);

// The place of the folder at `path` now; nothing when no folder is there or the mount table cannot
// tell its mount.
std::optional<FolderPlace> place_of_folder(const std::string& path);

}  // namespace sidecar
