// Table tests of how library folders are judged one, or one inside another, however each is
// reached, which of libraries kept on one folder stays in use, and where an entry set aside keeps
// its place in the settings file.
#include "library_overlaps.h"
#include "service_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace sidecar;

namespace {

// A folder that is there: its path as written, where its links lead, its file system and place.
LibraryFolder there(const std::string& path, const std::string& real, uint64_t fs, const std::string& in_fs,
                    uint64_t inode) {
  // `fs` fills two fields of the place, so a table row with another `fs` is another file system by
  // both numbers, and an inode can match only beside its own `fs`.
  return LibraryFolder{path, real, FolderPlace{fs, in_fs, fs, inode}};
}

// Without a place, and with the real path equal to the written one, such a folder can only be
// judged by its path.
LibraryFolder away(const std::string& path) { return LibraryFolder{path, path, std::nullopt}; }

}  // namespace

TEST(LibraryOverlaps, FoldersAreJudgedByWhereTheyAreNotByTheirPaths) {
  struct Case {
    const char* what;
    LibraryFolder a, b;
    // Read from `a`'s side: `Inside` means that `a` lies within `b`, so swapping the folders of a
    // row turns it into `Around`.
    Overlap expected;
  };
  // Place and real path each decide some rows. A bind mount at /b/S has an unrelated path, but its
  // place /m/A/Sub puts it inside /m/A. A disk mounted at /m/A/usb has an unrelated place, but its
  // real path puts it inside. The link /m/A/out leads to /o/X, so its written path counts for
  // nothing. Inode 10 on file systems 1 and 2 is two folders, and /m/AB is not inside /m/A, since
  // a prefix must end at a whole name.
  const Case cases[] = {
      {"one path", away("/m/A"), away("/m/A"), Overlap::Same},
      {"a link to it", there("/m/A", "/m/A", 1, "/m/A", 10), there("/l/toA", "/m/A", 1, "/m/A", 10), Overlap::Same},
      {"a bind mount of it", there("/m/A", "/m/A", 1, "/m/A", 10), there("/b/M", "/b/M", 1, "/m/A", 10), Overlap::Same},
      {"another mount of its disk", there("/mnt/x", "/mnt/x", 7, "/", 2), there("/mnt/y", "/mnt/y", 7, "/", 2),
       Overlap::Same},
      {"the same folder as its device and inode say", there("/a", "/a", 1, "/a", 10), there("/b", "/b", 2, "/q", 10),
       Overlap::None},
      {"a bind mount of its subfolder", there("/b/S", "/b/S", 1, "/m/A/Sub", 11), there("/m/A", "/m/A", 1, "/m/A", 10),
       Overlap::Inside},
      {"a bind mount of the folder around it", there("/m/A", "/m/A", 1, "/m/A", 10), there("/b/S", "/b/S", 1, "/m", 9),
       Overlap::Inside},
      {"around a bind mount of its subfolder", there("/m/A", "/m/A", 1, "/m/A", 10),
       there("/b/S", "/b/S", 1, "/m/A/Sub", 11), Overlap::Around},
      {"a neighbour whose name starts alike", there("/m/A", "/m/A", 1, "/m/A", 10), there("/m/AB", "/m/AB", 1, "/m/AB", 12),
       Overlap::None},
      {"one path on two file systems", there("/m/A", "/m/A", 1, "/x", 10), there("/n/A", "/n/A", 2, "/x", 11),
       Overlap::None},
      {"a disk mounted inside it", there("/m/A/usb", "/m/A/usb", 3, "/", 2), there("/m/A", "/m/A", 1, "/m/A", 10),
       Overlap::Inside},
      {"a link inside it that leads out of it", there("/m/A/out", "/o/X", 1, "/o/X", 20), there("/m/A", "/m/A", 1, "/m/A", 10),
       Overlap::None},
      {"a folder away, inside by its path", away("/m/A/Sub"), there("/m/A", "/m/A", 1, "/m/A", 10), Overlap::Inside},
      {"a folder away, around by its path", away("/m"), there("/m/A", "/m/A", 1, "/m/A", 10), Overlap::Around},
      {"two folders away", away("/m/A"), away("/m/B"), Overlap::None},
  };
  for (const auto& c : cases) EXPECT_EQ(overlap_of(c.a, c.b), c.expected) << c.what;
}

TEST(LibraryOverlaps, OfLibrariesOnOneFolderTheFirstOrTheOuterIsInUse) {
  using Held = std::vector<std::optional<size_t>>;
  // `link_a` has the place of `a` (inode 10) and `bound_sub` that of `sub` (inode 11), each under
  // an unrelated path, so a comparison of written paths alone would miss them.
  const LibraryFolder a = there("/m/A", "/m/A", 1, "/m/A", 10), link_a = there("/l/A", "/m/A", 1, "/m/A", 10),
                      sub = there("/m/A/Sub", "/m/A/Sub", 1, "/m/A/Sub", 11),
                      bound_sub = there("/b/S", "/b/S", 1, "/m/A/Sub", 11), b = there("/m/B", "/m/B", 1, "/m/B", 12),
                      deep = there("/m/A/Sub/Deep", "/m/A/Sub/Deep", 1, "/m/A/Sub/Deep", 13);
  struct Case {
    const char* what;
    std::vector<LibraryFolder> folders;
    // One element for each folder, in the same order: empty when that library stays in use,
    // otherwise the index of the library that covers it.
    Held held;
  };
  // Order settles only a tie between equal folders, where the first wins; an outer folder wins
  // wherever it stands. With {deep, sub, a}, `deep` is held by 2 and not by 1, because `sub` is
  // itself covered by `a` and a holder must be a library that stays in use.
  const Case cases[] = {
      {"none overlap", {a, b}, {std::nullopt, std::nullopt}},
      {"a link after it", {a, link_a}, {std::nullopt, 0}},
      {"a link before it", {link_a, a}, {std::nullopt, 0}},
      {"its subfolder after it", {a, sub}, {std::nullopt, 0}},
      {"its subfolder before it", {sub, a, b}, {1, std::nullopt, std::nullopt}},
      {"it, a link to it and its subfolder", {a, link_a, sub}, {std::nullopt, 0, 0}},
      {"a subfolder and a bind mount of it", {sub, bound_sub}, {std::nullopt, 0}},
      {"folders nested three deep, innermost first", {deep, sub, a}, {2, 2, std::nullopt}},
      {"a subfolder through a link to the library", {sub, link_a, b}, {1, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(holders_of(c.folders), c.held) << c.what;
}

TEST(LibraryOverlaps, AFolderIsPlacedInItsFileSystemByItsMount) {
  struct Case {
    const char* what;
    MountEntry mount;
    std::string resolved, expected;
  };
  // Sets just the two fields these cases turn on; the rest of the entry keeps its defaults.
  const auto mount = [](const std::string& root, const std::string& point) {
    MountEntry e;
    e.root = root;
    e.mount_point = point;
    return e;
  };
  // The mount point is cut from the front of the resolved path and the mount's root put there
  // instead: /srv/s/Deep loses /srv/s and gains /home/u/A/Sub. A root of "/" must neither double
  // the slash nor leave the mount point itself empty. The mount table writes a space as \040 while
  // resolved paths hold a real one, so both fields need decoding first.
  const Case cases[] = {
      {"the root file system", mount("/", "/"), "/home/u/A", "/home/u/A"},
      {"a disk at its top", mount("/", "/media/usb"), "/media/usb/Kicks", "/Kicks"},
      {"the mount point itself", mount("/", "/media/usb"), "/media/usb", "/"},
      {"a bind mount of a folder", mount("/home/u/A/Sub", "/srv/s"), "/srv/s/Deep", "/home/u/A/Sub/Deep"},
      {"a bind mount shown at its point", mount("/home/u/A", "/srv/a"), "/srv/a", "/home/u/A"},
      {"an escaped space in the table", mount("/my\\040sounds", "/srv/my\\040place"), "/srv/my place/x", "/my sounds/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_in_file_system(c.mount, c.resolved), c.expected) << c.what;
}

TEST(LibraryOverlaps, AnEntrySetAsideKeepsItsPlaceInTheSettingsFile) {
  const auto library = [](const std::string& path) {
    LibraryRoot r;
    r.path = path;
    return r;
  };
  const auto unread = [](size_t position, const std::string& path) {
    UnreadLibrary u;
    u.position = position;
    u.path = path;
    return u;
  };
  struct Case {
    const char* what;
    std::vector<std::string> in_use;
    std::vector<UnreadLibrary> unread;
    // Counts among the libraries in use only, whereas a position counts every entry of the
    // settings file, those set aside included.
    size_t index;
    std::vector<std::pair<size_t, std::string>> places;  // of every entry set aside after it
  };
  // In the second row the file reads /a, /b, /c, /d with /b already aside, so index 2 among those
  // in use is /d, at position 3. In the last row position 5 is past the end of a two-entry file,
  // and the entry is expected to move to 1.
  const Case cases[] = {
      {"the second of four", {"/a", "/b", "/c", "/d"}, {}, 1, {{1, "/b"}}},
      {"after one set aside", {"/a", "/c", "/d"}, {unread(1, "/b")}, 2, {{1, "/b"}, {3, "/d"}}},
      {"behind an unreadable first entry", {"/a", "/b"}, {unread(0, "x")}, 1, {{0, "x"}, {2, "/b"}}},
      {"before one set aside further down", {"/a", "/b"}, {unread(2, "x")}, 0, {{0, "/a"}, {2, "x"}}},
      {"with one left past the end by a removal", {"/a"}, {unread(5, "x")}, 0, {{0, "/a"}, {1, "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceConfig cfg;
    for (const auto& p : c.in_use) cfg.library_roots.push_back(library(p));
    cfg.unread_libraries = c.unread;
    UnreadLibrary aside;
    // Only the path is filled in; the position and the saved entry checked below have to come from
    // the call.
    aside.path = c.in_use[c.index];
    const std::string gone = c.in_use[c.index];
    set_library_aside(cfg, c.index, aside);
    std::vector<std::pair<size_t, std::string>> places;
    for (const auto& u : cfg.unread_libraries) places.emplace_back(u.position, u.path);
    // Compares the order as well as the values, so the entries set aside must end up sorted by
    // position.
    EXPECT_EQ(places, c.places);
    EXPECT_EQ(cfg.library_roots.size(), c.in_use.size() - 1);
    for (const auto& r : cfg.library_roots) EXPECT_NE(r.path, gone);
    for (const auto& u : cfg.unread_libraries) {
      // The entries a case starts with were given no saved form, so only the one just set aside is
      // compared.
      if (u.path != gone) continue;
      EXPECT_EQ(u.entry, library_entry(library(gone))) << "set aside in its saved form";
    }
  }
}
