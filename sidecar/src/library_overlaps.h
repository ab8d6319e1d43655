// Whether two library folders are one folder, or one lies inside the other, however each is
// reached: by their places (folder_place.h), where links, bind mounts, "." and ".." lead; by their
// paths with links followed; and, for a folder that is not there to look at, by the path as written.
// A folder belongs to one library: of libraries already listed that stand on one folder, one is in
// use and the others are set aside.
#pragma once
#include "folder_place.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sidecar {

// A library folder as written, where its links lead (as written when nothing is there), and its
// place when it is there.
struct LibraryFolder {
  std::string path, real;
  std::optional<FolderPlace> place;
};
LibraryFolder look_at_library_folder(const std::string& path);

enum class Overlap {
  None,
  Same,    // one folder
  Inside,  // the first lies inside the second
  Around,  // the second lies inside the first
};
Overlap overlap_of(const LibraryFolder& a, const LibraryFolder& b);

// For each library of a list, the one in use that holds its folder when it is set aside, else
// nothing. Of two that are one folder the earlier is in use; of one inside another, the outer one,
// whose scan reads the files of both. No two in use overlap, and each set aside overlaps the one
// that holds it.
std::vector<std::optional<size_t>> holders_of(const std::vector<LibraryFolder>& folders);

}  // namespace sidecar
