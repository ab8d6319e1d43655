#include "library_overlaps.h"

#include "library_paths.h"

namespace sidecar {

LibraryFolder look_at_library_folder(const std::string& path) {
  return LibraryFolder{path, resolved_path(path).value_or(path), place_of_folder(path)};
}

Overlap overlap_of(const LibraryFolder& a, const LibraryFolder& b) {
  if (a.path == b.path) return Overlap::Same;
  const bool both_there = a.place && b.place;
  if (both_there) {
    const FolderPlace &x = *a.place, &y = *b.place;
    if ((x.device == y.device && x.inode == y.inode) || (x.file_system == y.file_system && x.path == y.path))
      return Overlap::Same;
    if (x.file_system == y.file_system) {
      if (lies_inside(x.path, y.path)) return Overlap::Inside;
      if (lies_inside(y.path, x.path)) return Overlap::Around;
    }
  }
  // A file system mounted on a folder inside a library is read by its scan too. Only a folder that
  // is not there is judged by its path as written: a link inside a library that leads out of it is
  // no folder of the library.
  if (a.real == b.real) return Overlap::Same;
  if (lies_inside(a.real, b.real) || (!both_there && lies_inside(a.path, b.path))) return Overlap::Inside;
  if (lies_inside(b.real, a.real) || (!both_there && lies_inside(b.path, a.path))) return Overlap::Around;
  return Overlap::None;
}

std::vector<std::optional<size_t>> holders_of(const std::vector<LibraryFolder>& folders) {
  const size_t n = folders.size();
  std::vector<std::optional<size_t>> held(n);
  // Outer folders are taken first, each kind in list order: a folder inside another is set aside
  // for it even when listed before it.
  std::vector<bool> inner(n, false);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n && !inner[i]; ++j)
      inner[i] = j != i && overlap_of(folders[i], folders[j]) == Overlap::Inside;
  std::vector<size_t> in_use;
  for (const bool outer_pass : {true, false})
    for (size_t i = 0; i < n; ++i) {
      if (inner[i] == outer_pass) continue;
      for (size_t j : in_use)
        if (overlap_of(folders[i], folders[j]) != Overlap::None) {
          held[i] = j;
          break;
        }
      if (!held[i]) in_use.push_back(i);
    }
  return held;
}

}  // namespace sidecar
