/*
 * Finds which file system a folder is on and its path from that file system's top. The path is
 * first resolved, then its mount is looked up, and the mount point in front is swapped for the
 * mount's root.
 */
#include "folder_place.h"

#include "library_paths.h"

#include <sys/stat.h>

namespace sidecar {

std::string path_in_file_system(const MountEntry& mount, const std::string& resolved) {
  const std::string point = unescaped_mount_path(mount.mount_point);
  std::string root = unescaped_mount_path(mount.root);
  if (!lies_inside(resolved, point)) return resolved;
  // With mount point /mnt/m and root /music, /mnt/m/a leaves "a" and gives /music/a.
  const std::string below = point == "/" ? resolved.substr(1) : resolved.substr(std::min(resolved.size(), point.size() + 1));
  if (below.empty()) return root;
  return root == "/" ? "/" + below : root + "/" + below;
}

std::optional<FolderPlace> place_of_folder(const std::string& path) {
  const auto resolved = resolved_path(path);
  if (!resolved) return std::nullopt;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const auto mount = current_mount_of(*resolved);
  if (!mount) return std::nullopt;
  return FolderPlace{mount->device, path_in_file_system(*mount, *resolved), uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

}  // namespace sidecar
