// The library walk against folders that fail where a table says, the error
// policy behind it, what may be pruned after it, whether a library folder is
// online, and where the folder's device is remembered.
#include "absent_files.h"
#include "library_paths.h"
#include "library_walk.h"
#include "mount_table.h"
#include "service_config.h"
#include "service_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

using namespace sidecar;

namespace {

// Folders held in memory; a path mapped to an error fails with it.
struct FakeFolders final : FolderReader {
  // Keyed by the folder's full path, while the entries inside carry bare names. A path with no key
  // here lists as ENOENT, so erasing a key makes a folder vanish.
  std::map<std::string, std::vector<FolderEntry>> folders;
  // Consulted before folders, so a test can make a folder fail without taking its contents out of
  // the tree.
  std::map<std::string, int> list_errors;
  std::map<std::string, EntryKind> kinds;     // what lstat says
  std::map<std::string, EntryKind> followed;  // what stat says
  std::map<std::string, int> kind_errors;     // both fail with this
  std::map<std::string, int> follow_errors;   // stat alone fails with this
  std::map<std::string, FolderStamp> stamps;   // as they stand now; a listed folder not here is unchanged
  std::map<std::string, std::string> mounts;   // a folder not here is on "disk"

  // An error in the table wins over stored contents, and a folder in neither table fails with
  // ENOENT, as a missing directory would.
  std::expected<std::vector<FolderEntry>, int> list(const std::string& folder) override {
    if (auto e = list_errors.find(folder); e != list_errors.end()) return std::unexpected(e->second);
    if (auto f = folders.find(folder); f != folders.end()) return f->second;
    return std::unexpected(ENOENT);
  }
  // Looks in the error tables first, then in the table that matches follow. A path with no kind
  // gives ENOENT, which is how a test makes an entry vanish or leaves a link dangling: erase it
  // from kinds, from followed or from both.
  std::expected<EntryKind, int> kind_of(const std::string& path, bool follow) override {
    if (auto e = kind_errors.find(path); e != kind_errors.end()) return std::unexpected(e->second);
    // The error applies only when the link is followed, so lstat can still report a Link at a path
    // where stat fails with ELOOP or EACCES.
    if (auto e = follow_errors.find(path); follow && e != follow_errors.end()) return std::unexpected(e->second);
    const auto& table = follow ? followed : kinds;
    if (auto k = table.find(path); k != table.end()) return k->second;
    return std::unexpected(ENOENT);
  }
  // A stamp set by a test comes first, even for a folder that is no longer in folders. Otherwise
  // the stamp is built from the path, so it is the same at each call and a listing holds until a
  // test changes something. A folder in neither table has no stamp, which stands for one that is
  // gone.
  std::optional<FolderStamp> stamp(const std::string& folder) override {
    if (auto s = stamps.find(folder); s != stamps.end()) return s->second;
    if (folders.contains(folder)) return FolderStamp{1, std::hash<std::string>{}(folder), 100, true};
    return std::nullopt;
  }
  std::string mount_of(const std::string& folder) override {
    auto m = mounts.find(folder);
    return m == mounts.end() ? "disk" : m->second;
  }
};

// /lib holds three folders of two sounds, a sound of its own, a hidden folder,
// a link to a sound, a link to a folder and an entry whose kind the listing
// does not give.
FakeFolders library_tree() {
  // Kinds are filled in just for the entries whose listing leaves a question, the links and the
  // Unknown one. The socket has none: the walk must take Other from the listing itself, since
  // asking would give ENOENT and the entry would not be reported as NotAFile.
  FakeFolders f;
  f.folders["/lib"] = {{"A", EntryKind::Folder},          {"B", EntryKind::Folder},
                       {"C", EntryKind::Folder},          {"top.wav", EntryKind::File},
                       {".hidden", EntryKind::Folder},    {"linked.wav", EntryKind::Link},
                       {"linked_dir", EntryKind::Link},   {"plain.wav", EntryKind::Unknown},
                       {"socket", EntryKind::Other}};
  for (const char* d : {"A", "B", "C"})
    f.folders[std::string("/lib/") + d] = {{"one.wav", EntryKind::File}, {"two.wav", EntryKind::File}};
  f.folders["/lib/.hidden"] = {{"secret.wav", EntryKind::File}};
  // Has to come after the loop, which assigns the whole listing of A and would overwrite this
  // entry. It also puts the nested folder last in A.
  f.folders["/lib/A"].push_back({"inner", EntryKind::Folder});
  f.folders["/lib/A/inner"] = {{"deep.wav", EntryKind::File}};
  // A link needs two answers: Link from lstat here, and what it leads to in followed below.
  // Erasing just the second makes a link to nothing, and erasing both makes a link that has itself
  // vanished.
  f.kinds["/lib/linked.wav"] = EntryKind::Link;
  f.kinds["/lib/linked_dir"] = EntryKind::Link;
  f.followed["/lib/linked.wav"] = EntryKind::File;
  f.followed["/lib/linked_dir"] = EntryKind::Folder;
  // Known to lstat alone. A walk that began by following this entry would get ENOENT from followed
  // and lose the file.
  f.kinds["/lib/plain.wav"] = EntryKind::File;
  return f;
}

// What the walk of library_tree() passes over when nothing fails: the linked folder and the socket.
const std::map<std::string, PassedKind> kPassedOver = {{"/lib/linked_dir", PassedKind::FolderLink},
                                                       {"/lib/socket", PassedKind::NotAFile}};

// The full paths a walk without failures hands over. The sound in .hidden is left out, and since
// .hidden is not in kPassedOver either, hidden folders must be skipped without a report.
const std::set<std::string> kEveryFile = {"/lib/A/one.wav", "/lib/A/two.wav", "/lib/A/inner/deep.wav",
                                          "/lib/B/one.wav", "/lib/B/two.wav", "/lib/C/one.wav",
                                          "/lib/C/two.wav", "/lib/top.wav",   "/lib/linked.wav",
                                          "/lib/plain.wav"};

// Works on its own copy of the set, so the shared constant stays whole for the next case. Passing
// the same set twice gives an empty one, as when /lib itself cannot be read.
std::set<std::string> without(std::set<std::string> all, const std::set<std::string>& gone) {
  for (const auto& g : gone) all.erase(g);
  return all;
}

// The outcome of one walk, turned into sets and maps so that a test can compare it whole, whatever
// order the walk reported things in.
struct Walked {
  std::set<std::string> files;
  // Kept beside the set because a set loses both the order and a file handed over twice.
  std::vector<std::string> order;
  std::map<std::string, std::string> mounts;  // file → the mount it was handed over with
  std::map<std::string, std::string> unread;  // path → reason
  std::map<std::string, PassedKind> passed;
  bool stopped = false;
};

// Walks /lib and gathers what the callback receives and what the outcome reports. The callback's
// second argument is not recorded. Without a stop function the walk runs to its end.
Walked walk(FakeFolders& folders, const std::function<bool()>& stop = [] { return false; }) {
  Walked w;
  auto outcome = walk_library("/lib", folders,
                              [&](const std::string& path, const std::string&, const std::string& mount) {
                                w.files.insert(path);
                                w.order.push_back(path);
                                w.mounts[path] = mount;
                              },
                              stop);
  for (const auto& u : outcome.unread) w.unread[u.path] = u.reason;
  for (const auto& p : outcome.passed) w.passed[p.path] = p.kind;
  w.stopped = outcome.stopped;
  return w;
}

// Adds the entries passed over in any walk of the tree to those a case expects besides. Insert
// does not overwrite, so a kind given in more would win over the usual one for the same path.
std::map<std::string, PassedKind> passed_over(std::map<std::string, PassedKind> more) {
  more.insert(kPassedOver.begin(), kPassedOver.end());
  return more;
}

}  // namespace

// The verdict depends on the stage as well as the error: ENOENT means Unread when a folder is
// being listed but Gone when a single entry is examined. Treating an unlisted folder as gone would
// let its files be taken for deleted.
TEST(LibraryWalk, ErrorPolicyKeepsWhatCouldNotBeReadAndPassesOverWhatIsGone) {
  struct Case {
    WalkStage stage;
    int err;
    WalkVerdict verdict;
  };
  const Case cases[] = {
      // A folder that cannot be listed may still hold files, whatever the reason.
      {WalkStage::ListFolder, ENOENT, WalkVerdict::Unread},
      {WalkStage::ListFolder, ENOTDIR, WalkVerdict::Unread},
      {WalkStage::ListFolder, EACCES, WalkVerdict::Unread},
      {WalkStage::ListFolder, EIO, WalkVerdict::Unread},
      {WalkStage::ListFolder, ESTALE, WalkVerdict::Unread},
      // An entry no longer there, or a link to nothing, is no file.
      {WalkStage::ExamineEntry, ENOENT, WalkVerdict::Gone},
      {WalkStage::ExamineEntry, ENOTDIR, WalkVerdict::Gone},
      {WalkStage::ExamineEntry, ELOOP, WalkVerdict::Gone},
      {WalkStage::ExamineEntry, EACCES, WalkVerdict::Unread},
      {WalkStage::ExamineEntry, EIO, WalkVerdict::Unread},
  };
  for (const auto& c : cases)
    EXPECT_EQ(walk_error_verdict(c.stage, c.err), c.verdict) << int(c.stage) << " " << std::strerror(c.err);
  // ENOENT has wording of its own, because the system's text would not say that the place was
  // there when the scan began. EACCES keeps the system's text.
  EXPECT_EQ(walk_error_reason(ENOENT), "it vanished during the scan");
  EXPECT_EQ(walk_error_reason(EACCES), std::strerror(EACCES));
}

// Each case breaks one thing in a fresh tree and states the three results in full: files missed,
// places unread and entries passed over. A fault that spills over to a neighbouring folder
// therefore fails the test too.
TEST(LibraryWalk, GoesOnPastEveryFailureAndNamesWhatItCouldNotRead) {
  struct Case {
    const char* what;
    std::function<void(FakeFolders&)> fault;
    std::set<std::string> missed;                  // files not handed over
    std::map<std::string, std::string> unread;     // places reported
    std::map<std::string, PassedKind> passed;      // entries passed over
  };
  // The first case sets the baseline. When /lib itself fails, the passed map is empty as well,
  // because the walk never saw the link and the socket; in the other cases they are still
  // reported.
  const Case cases[] = {
      {"nothing fails", [](FakeFolders&) {}, {}, {}, kPassedOver},
      {"a folder vanishes between its listing and its reading",
       [](FakeFolders& f) { f.list_errors["/lib/B"] = ENOENT; },
       {"/lib/B/one.wav", "/lib/B/two.wav"},
       {{"/lib/B", "it vanished during the scan"}},
       kPassedOver},
      {"a folder may not be read", [](FakeFolders& f) { f.list_errors["/lib/A"] = EACCES; },
       {"/lib/A/one.wav", "/lib/A/two.wav", "/lib/A/inner/deep.wav"},
       {{"/lib/A", std::strerror(EACCES)}},
       kPassedOver},
      {"a nested folder fails while being listed", [](FakeFolders& f) { f.list_errors["/lib/A/inner"] = EIO; },
       {"/lib/A/inner/deep.wav"},
       {{"/lib/A/inner", std::strerror(EIO)}},
       kPassedOver},
      {"the library folder itself cannot be read", [](FakeFolders& f) { f.list_errors["/lib"] = EIO; }, kEveryFile,
       {{"/lib", std::strerror(EIO)}},
       {}},
      {"a link leads to a file that was deleted", [](FakeFolders& f) { f.followed.erase("/lib/linked.wav"); },
       {"/lib/linked.wav"},
       {},
       passed_over({{"/lib/linked.wav", PassedKind::LinkToNothing}})},
      {"a link leads round in a loop", [](FakeFolders& f) { f.follow_errors["/lib/linked.wav"] = ELOOP; },
       {"/lib/linked.wav"},
       {},
       passed_over({{"/lib/linked.wav", PassedKind::LinkLoop}})},
      {"a link leads to a device", [](FakeFolders& f) { f.followed["/lib/linked.wav"] = EntryKind::Other; },
       {"/lib/linked.wav"},
       {},
       passed_over({{"/lib/linked.wav", PassedKind::NotAFile}})},
      {"a link vanishes before it is followed",
       [](FakeFolders& f) {
         // With followed erased alone, the link is still there and counts as LinkToNothing.
         // Erasing kinds too makes the second look fail with ENOENT, so the entry is simply gone
         // and is neither unread nor passed over.
         f.followed.erase("/lib/linked.wav");
         f.kinds.erase("/lib/linked.wav");
       },
       {"/lib/linked.wav"},
       {},
       kPassedOver},
      {"a link that cannot be followed", [](FakeFolders& f) { f.follow_errors["/lib/linked.wav"] = EACCES; },
       {"/lib/linked.wav"},
       {{"/lib/linked.wav", std::strerror(EACCES)}},
       kPassedOver},
      {"an entry vanishes before its kind is learnt", [](FakeFolders& f) { f.kinds.erase("/lib/plain.wav"); },
       {"/lib/plain.wav"},
       {},
       kPassedOver},
      {"an entry's kind cannot be read", [](FakeFolders& f) { f.kind_errors["/lib/plain.wav"] = EIO; },
       {"/lib/plain.wav"},
       {{"/lib/plain.wav", std::strerror(EIO)}},
       kPassedOver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, since the fault alters the tree and would otherwise carry over
    // into the next one.
    auto folders = library_tree();
    c.fault(folders);
    auto w = walk(folders);
    EXPECT_EQ(w.files, without(kEveryFile, c.missed));
    EXPECT_EQ(w.unread, c.unread);
    EXPECT_EQ(w.passed, c.passed);
    // A failure is not a stop: even when /lib cannot be listed, the outcome must not claim that
    // the walk was asked to end.
    EXPECT_FALSE(w.stopped);
  }
}

// A file is handed over with the mount its folder is on, as the walk found it there.
TEST(LibraryWalk, EachFileComesWithTheMountOfTheFolderThatListedIt) {
  auto folders = library_tree();
  // A and the folder inside it get different mounts, so the test shows that a nested folder is
  // asked for its own mount and does not take over its parent's. B and /lib have no key and fall
  // back to "disk".
  folders.mounts["/lib/A"] = "share";
  folders.mounts["/lib/A/inner"] = "bound";
  const auto w = walk(folders);
  for (const auto& [file, mount] : std::map<std::string, std::string>{{"/lib/A/one.wav", "share"},
                                                                      {"/lib/A/inner/deep.wav", "bound"},
                                                                      {"/lib/B/one.wav", "disk"},
                                                                      {"/lib/top.wav", "disk"},
                                                                      {"/lib/linked.wav", "disk"}}) {
    EXPECT_TRUE(w.mounts.contains(file)) << file;
    // Guards the at() below, which throws for a missing key and would end the test before the
    // remaining files are checked.
    if (w.mounts.contains(file)) {
      EXPECT_EQ(w.mounts.at(file), mount) << file;
    }
  }
  EXPECT_EQ(passed_reason(PassedKind::FolderLink), "a link to a folder, which the scan does not follow");
  EXPECT_EQ(passed_reason(PassedKind::LinkToNothing), "a link to something that is not there");
  EXPECT_EQ(passed_reason(PassedKind::LinkLoop), "a link that leads round in a loop");
}

TEST(LibraryWalk, ReadsFoldersInListingOrderAndStopsWhenAsked) {
  auto folders = library_tree();
  auto w = walk(folders);
  // The files of a folder come before those of its subfolders: top.wav is listed after A, B and C
  // yet is handed over first. Subfolders are then read depth first, so deep.wav comes before the
  // files of B.
  const std::vector<std::string> expected = {"/lib/top.wav", "/lib/linked.wav", "/lib/plain.wav",
                                             "/lib/A/one.wav", "/lib/A/two.wav", "/lib/A/inner/deep.wav",
                                             "/lib/B/one.wav", "/lib/B/two.wav", "/lib/C/one.wav", "/lib/C/two.wav"};
  EXPECT_EQ(w.order, expected);
  int asked = 0;
  // Answers no to the first five questions and yes from the sixth on. How often the walk asks is
  // left open, so the test requires just that it reports the stop and has handed over fewer than
  // all ten files.
  auto stopped = walk(folders, [&] { return ++asked > 5; });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_LT(stopped.files.size(), kEveryFile.size());
}

TEST(LibraryWalk, OnlyFilesOutsideUnreadPlacesMayBePruned) {
  // One place is a folder and the other a single file, since the walk reports both kinds. A folder
  // shields what lies below it, a file only itself.
  const std::vector<UnreadPlace> unread = {{"/lib/B", "x"}, {"/lib/A/odd.wav", "y"}};
  struct Case {
    const char* path;
    bool kept;
  };
  // The match goes by whole path components: /lib/B holds /lib/B/deeper/two.wav but not
  // /lib/Bee/one.wav, although the text "/lib/B" begins both. A plain prefix test would keep
  // deleted files of Bee in the index.
  const Case cases[] = {{"/lib/B/one.wav", true},   {"/lib/B/deeper/two.wav", true}, {"/lib/A/odd.wav", true},
                        {"/lib/Bee/one.wav", false}, {"/lib/A/one.wav", false},      {"/lib/top.wav", false}};
  for (const auto& c : cases) EXPECT_EQ(unread_place_holding(c.path, unread) != nullptr, c.kept) << c.path;
  // The result points into the vector the caller passed, so it is valid only while that vector
  // lives and is not changed.
  EXPECT_EQ(unread_place_holding("/lib/B/deeper/two.wav", unread), &unread[0]);
  EXPECT_EQ(unread_place_holding("/lib/B/one.wav", {}), nullptr);
  // When the library folder itself went unread, it holds each path below it, so nothing may be
  // pruned.
  const std::vector<UnreadPlace> root = {{"/lib", "root"}};
  EXPECT_EQ(unread_place_holding("/lib/A/one.wav", root), &root[0]);
}

// What the listing of a folder left out is gone only if the folder is still the one listed, unchanged.
TEST(LibraryWalk, AListingHoldsWhileItsFolderIsTheOneListedAndUnchanged) {
  const FolderStamp before{1, 7, 100, true};
  struct Case {
    const char* what;
    std::optional<FolderStamp> now;
    bool holds;
  };
  // Each case after the first alters one part of {1, 7, 100, true}: the third number for a change
  // of entries, the second for another folder, the first for another device. One difference is
  // enough to void the listing, and so is a missing stamp.
  const Case cases[] = {
      {"unchanged", before, true},
      {"an entry added, removed or renamed since", FolderStamp{1, 7, 101, true}, false},
      {"another folder at its path", FolderStamp{1, 8, 100, true}, false},
      {"on another device", FolderStamp{2, 7, 100, true}, false},
      {"gone", std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(listing_holds(before, c.now), c.holds) << c.what;
  FolderStamp fresh = before;
  // An unsettled stamp does not hold even against itself. Equal numbers prove nothing when a
  // change in the same clock tick could have left them as they were.
  fresh.settled = false;
  EXPECT_FALSE(listing_holds(fresh, fresh)) << "a change within the tick of the look may not show";
}

// For a file that was not found, the deepest folder on its path that the walk did list decides. If
// that folder is unchanged, its listing is proof that the file, or the folder leading to it, was
// not there.
TEST(LibraryWalk, AFileLeftOutIsSeenGoneOnlyWhereTheDeepestListedFolderHolds) {
  struct Case {
    const char* what;
    std::function<void(FakeFolders&)> before_walk, after_walk;
    std::map<std::string, bool> holds;  // path of a file not found → whether its absence was seen
  };
  // The third number, 200, differs from the 100 that FakeFolders gives by default, so a folder
  // given this stamp after the walk is sure to read as changed.
  const FolderStamp renamed{1, 1, 200, true};
  // No folder D exists, so /lib/D/one.wav is judged by /lib: it counts as gone while /lib is
  // unchanged and not once /lib has the new stamp. /lib/B/three.wav is judged by B, which was
  // listed itself, so a change to /lib does not touch it.
  const Case cases[] = {
      {"nothing changes", [](FakeFolders&) {}, [](FakeFolders&) {},
       {{"/lib/B/three.wav", true}, {"/lib/D/one.wav", true}, {"/lib/A/inner/gone.wav", true}}},
      {"a folder renamed away and back after its listing", [](FakeFolders&) {},
       [&](FakeFolders& f) { f.stamps["/lib/B"] = renamed; },
       {{"/lib/B/three.wav", false}, {"/lib/C/three.wav", true}}},
      {"the library folder changed: a folder missing from its listing may be back",
       [](FakeFolders&) {}, [&](FakeFolders& f) { f.stamps["/lib"] = renamed; },
       {{"/lib/D/one.wav", false}, {"/lib/B/three.wav", true}, {"/lib/top2.wav", false}}},
      {"a folder gone by the end", [](FakeFolders&) {}, [](FakeFolders& f) { f.folders.erase("/lib/A/inner"); },
       {{"/lib/A/inner/gone.wav", false}, {"/lib/A/gone.wav", true}}},
      {"a folder changed within the tick of its look",
       [](FakeFolders& f) { f.stamps["/lib/C"] = FolderStamp{1, 3, 100, false}; }, [](FakeFolders&) {},
       {{"/lib/C/three.wav", false}, {"/lib/B/three.wav", true}}},
  };
  for (const auto& c : cases) {
    auto folders = library_tree();
    c.before_walk(folders);
    const WalkOutcome outcome = walk_library("/lib", folders, [](const std::string&, const std::string&, const std::string&) {},
                                             [] { return false; }, [](const std::string&) { return true; });
    // Must run between the walk and the check, because the check compares the stamps the walk took
    // with the folders as they stand now.
    c.after_walk(folders);
    ListingCheck check(outcome, folders);
    for (const auto& [path, holds] : c.holds) EXPECT_EQ(check.holds(path), holds) << c.what << ": " << path;
  }
}

// The system's folders, with a rename made, and undone, while one folder is listed: as a sync tool
// renames a folder away and back while the library is walked.
struct RenamingFolders final : FolderReader {
  std::unique_ptr<FolderReader> system = system_folder_reader();
  std::string renamed_while_listing;
  // Both paths must lie on one file system: rename does not move across devices and would throw
  // here.
  std::filesystem::path from, to;
  std::expected<std::vector<FolderEntry>, int> list(const std::string& folder) override {
    // All other folders are listed undisturbed. For the chosen one the entry is away just during
    // the listing, so the walk misses it although the tree looks the same before and after.
    if (folder != renamed_while_listing) return system->list(folder);
    std::filesystem::rename(from, to);
    auto entries = system->list(folder);
    // Undone before the entries are returned, so later looks by the walk or the check find the
    // entry in its place. What remains to give it away is that the folder holding it was changed.
    std::filesystem::rename(to, from);
    return entries;
  }
  std::expected<EntryKind, int> kind_of(const std::string& path, bool follow) override {
    return system->kind_of(path, follow);
  }
  std::optional<FolderStamp> stamp(const std::string& folder) override { return system->stamp(folder); }
  std::string mount_of(const std::string& folder) override { return system->mount_of(folder); }
};

TEST(LibraryWalk, AFolderRenamedAwayAndBackWhileTheWalkListsItsParentIsNoneOfItsFilesGone) {
  sidecar_test::TempDir dir;
  // The place to rename to lies beside the library and not in it, so the walk cannot come across
  // the moved folder under its other name.
  const auto root = dir.path / "lib", moving = root / "Moving", away = dir.path / "Away";
  std::filesystem::create_directories(moving);
  std::filesystem::create_directories(root / "Still");
  std::ofstream(moving / "one.wav") << "x";
  std::ofstream(root / "Still" / "deleted.wav") << "x";
  // Created and removed before the walk starts, so this absence is a real deletion and must be
  // seen as one in each case.
  std::filesystem::remove(root / "Still" / "deleted.wav");
  struct Case {
    const char* what;
    std::string renamed_while_listing;
    std::filesystem::path from, to;
    std::map<std::string, bool> holds;
  };
  const std::string one = (moving / "one.wav").string(), deleted = (root / "Still" / "deleted.wav").string();
  // With Moving away during the listing of the root, the root is the deepest listed folder for
  // one.wav, and it changed. With just the file away, Moving was listed and is the one that
  // changed. Still is untouched in both, so deleted.wav counts as gone throughout.
  const Case cases[] = {
      {"nothing renamed", "", {}, {}, {{one, true}, {deleted, true}}},
      {"the folder renamed away and back while its parent is listed", root.string(), moving, away,
       {{one, false}, {deleted, true}}},
      {"a file renamed away and back while its folder is listed", moving.string(), moving / "one.wav",
       dir.path / "one.wav", {{one, false}, {deleted, true}}},
  };
  for (const auto& c : cases) {
    RenamingFolders folders;
    folders.renamed_while_listing = c.renamed_while_listing;
    folders.from = c.from;
    folders.to = c.to;
    std::set<std::string> found;
    const WalkOutcome outcome = walk_library(
        root.string(), folders,
        [&](const std::string& path, const std::string&, const std::string&) { found.insert(path); },
        [] { return false; }, [](const std::string&) { return true; });
    ListingCheck check(outcome, folders);
    EXPECT_EQ(found.contains(one), c.renamed_while_listing.empty()) << c.what;
    for (const auto& [path, holds] : c.holds) {
      // The check is meant for files the walk did not find, so a path that was found is not put to
      // it.
      if (found.contains(path)) continue;
      EXPECT_EQ(check.holds(path), holds) << c.what << ": " << path;
    }
  }
}

// What becomes of an indexed file the scan did not find, from what is known of it afterwards.
TEST(AbsentFiles, OnlyAFileTheScanSawGoneLeavesTheIndex) {
  // Starts from a folder that is still on device 5, where it was read from, so that a case names
  // just what differs. The mode tells something only when look_error is 0, as no file was seen
  // otherwise.
  auto facts = [](int look_error, mode_t mode = 0) {
    AbsentFacts f;
    f.look_error = look_error;
    f.mode = mode;
    f.folder_device = 5;
    f.read_from = 5;
    return f;
  };
  struct Case {
    const char* what;
    AbsentFacts facts;
    AbsentVerdict verdict;
    const char* reason;
  };
  // Takes the facts by value, changes the copy and returns it, which lets a case be written as one
  // expression inside the table.
  auto with = [](AbsentFacts f, auto change) {
    change(f);
    return f;
  };
  // The rules have an order. A changed folder comes before the mount: with both listing_holds and
  // same_mount false the file is Kept, not Offline. The mount comes before what was seen at the
  // path, so even a regular file there is Offline. Device numbers count only when same_mount is
  // not set: 9 against 5 is Offline, unless renumbered is true, which makes it Gone.
  const Case cases[] = {
      {"deleted from a folder that held still", facts(ENOENT), AbsentVerdict::Gone, ""},
      {"its folder deleted", facts(ENOTDIR), AbsentVerdict::Gone, ""},
      // The walk names the links it met that loop; one made after the walk is for the next scan.
      {"a link turned into a loop after the walk", facts(ELOOP), AbsentVerdict::Kept, std::strerror(ELOOP)},
      {"a link turned to a file outside the library", with(facts(0, S_IFREG), [](auto& f) { f.inside = false; }),
       AbsentVerdict::Gone, ""},
      {"its folder changed during the scan", with(facts(ENOENT), [](auto& f) { f.listing_holds = false; }),
       AbsentVerdict::Kept, "their folder changed during the scan"},
      {"there again after its folder changed during the scan",
       with(facts(0, S_IFREG), [](auto& f) { f.listing_holds = false; }), AbsentVerdict::Kept,
       "they vanished during the scan and are there again"},
      {"another name for a file the scan found (its case changed where case does not count)", facts(0, S_IFREG),
       AbsentVerdict::Gone, ""},
      {"its folder cannot be entered", facts(EACCES), AbsentVerdict::Kept, std::strerror(EACCES)},
      {"its disk fails", facts(EIO), AbsentVerdict::Kept, std::strerror(EIO)},
      {"a named pipe in its place", facts(0, S_IFIFO), AbsentVerdict::Unreadable, "not a regular file (a named pipe)"},
      {"a folder in its place", facts(0, S_IFDIR), AbsentVerdict::Unreadable, "not a regular file (a folder)"},
      {"a device in its place", facts(0, S_IFCHR), AbsentVerdict::Unreadable, "not a regular file (a character device)"},
      // The mount it was found on decides, whatever the devices seem to say.
      {"its folder on another mount than it was found on",
       with(facts(ENOENT), [](auto& f) { f.same_mount = false; }), AbsentVerdict::Offline,
       "the mount it was found on is not there now"},
      {"a bind mount not mounted: the bare mount point on the same device",
       with(facts(ENOENT), [](auto& f) { f.same_mount = false, f.folder_device = 5; }), AbsentVerdict::Offline,
       "the mount it was found on is not there now"},
      {"a file of its name in the bare mount point of its share",
       with(facts(0, S_IFREG), [](auto& f) { f.same_mount = false; }), AbsentVerdict::Offline,
       "the mount it was found on is not there now"},
      {"deleted from its own mount, now under another device number",
       with(facts(ENOENT), [](auto& f) { f.same_mount = true, f.folder_device = 9; }), AbsentVerdict::Gone, ""},
      {"on another mount, but its folder changed during the scan",
       with(facts(ENOENT), [](auto& f) { f.same_mount = false, f.listing_holds = false; }), AbsentVerdict::Kept,
       "their folder changed during the scan"},
      // Indexed before mounts were noted: devices stand in.
      {"a share not mounted on its folder", with(facts(ENOENT), [](auto& f) { f.folder_device = 9; }),
       AbsentVerdict::Offline, "the mount it was found on is not there now"},
      {"deleted from a share mounted again under another number",
       with(facts(ENOENT), [](auto& f) { f.folder_device = 9, f.renumbered = true; }), AbsentVerdict::Gone, ""},
      {"nothing of its library left to look at", with(facts(ENOENT), [](auto& f) { f.folder_device.reset(); }),
       AbsentVerdict::Kept, "the library folder cannot be looked at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto decision = judge_absent_file(c.facts);
    // Verdict and reason are checked apart, because several cases share a verdict for different
    // reasons: Kept may come from a disk error, a changed folder or a library that cannot be
    // looked at.
    EXPECT_EQ(decision.verdict, c.verdict);
    EXPECT_EQ(decision.reason, c.reason);
  }
}

// The system's mount table as a mount's key is read from it: the mount point and the folder of
// its file system shown there, as the table writes them.
TEST(MountTable, ReadsEachMountsPointAndRoot) {
  const std::string text =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 27 8:1 /srv/packs /home/me/Sounds/pack rw - ext4 /dev/sda1 rw\n"
      "41 27 0:50 / /home/me/Sounds/My\\040Share rw - cifs //nas/s rw\n"
      "not a line of the table\n"
      "42 27 0:51 / /home/me/Sounds/pack rw - tmpfs tmpfs rw";  // mounted over the bind mount, no newline
  const auto table = parse_mountinfo(text);
  // Six lines go in and five mounts come out: the line that does not parse is dropped without
  // spoiling the rest, and the last one counts although it has no newline. A fatal check, because
  // the table is indexed up to 4 below.
  ASSERT_EQ(table.size(), 5u);
  EXPECT_EQ(table[2].id, 40u);
  EXPECT_EQ(table[2].root, "/srv/packs");
  EXPECT_EQ(table[2].mount_point, "/home/me/Sounds/pack");
  EXPECT_EQ(mount_key(table[2]), "/home/me/Sounds/pack /srv/packs");
  // The key keeps the table's \040 as it is written. A space inside a name thus cannot be mistaken
  // for the one that separates the mount point from the root.
  EXPECT_EQ(mount_key(table[3]), "/home/me/Sounds/My\\040Share /");
  // Both are mounted at the same point, so the root tells them apart: /srv/packs for the bind
  // mount and / for the tmpfs.
  EXPECT_NE(mount_key(table[2]), mount_key(table[4])) << "another file system at the same point";
  struct Case {
    const char* path;
    uint64_t id;  // of the mount that covers it
  };
  // The longest mount point that contains the path wins: /proc/self lies under both / and /proc
  // and gets 21. Where two mounts share a point, as 40 and 42 do, the later line wins.
  const Case cases[] = {
      {"/home/me/Sounds/kick.wav", 27},
      {"/home/me/Sounds/pack/kick.wav", 42},       // the latest mount at a point covers the others
      {"/home/me/Sounds/package/kick.wav", 27},    // a longer name is another folder
      {"/home/me/Sounds/My Share/kick.wav", 41},   // the table's escapes are read back
      {"/proc/self", 21},
      {"/", 27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto covering = covering_mount(table, c.path);
    // Not a fatal check, so a path without a mount is reported and the remaining paths are still
    // tried. The test below keeps the empty optional from being read.
    EXPECT_TRUE(covering.has_value());
    if (covering) {
      EXPECT_EQ(covering->id, c.id);
    }
  }
  EXPECT_FALSE(covering_mount(parse_mountinfo(""), "/x").has_value());
}

TEST(MountTable, TellsTheMountOfAPlaceOnThisSystem) {
  sidecar_test::TempDir dir;
  std::filesystem::create_directories(dir.path / "sub");
  MountTable table;
  const std::string here = table.key_of(dir.path.string());
  EXPECT_FALSE(here.empty());
  EXPECT_EQ(table.key_of((dir.path / "sub").string()), here) << "a folder is on its parent's mount";
  EXPECT_EQ(current_mount_key(dir.path.string()), here);
  // On Linux /proc is a mount of its own, so its key must differ from that of the temporary
  // folder.
  EXPECT_NE(table.key_of("/proc/self"), here);
  // An empty key means that the mount could not be told. It must not be taken for a mount that
  // differs from the one noted earlier.
  EXPECT_EQ(table.key_of((dir.path / "missing").string()), "");
}

// Folders made and removed among the library's own while it is walked again
// and again (a walk that stopped at the first vanished folder missed files in
// a few rounds of a hundred): every file is found every time.
TEST(LibraryWalk, FoldersComingAndGoingDoNotCutTheWalkShort) {
  sidecar_test::TempDir dir;
  const auto root = dir.path / "lib";
  std::set<std::string> expected;
  // Six folders of eight files make 48 paths, which stay in place for the whole test. Only the
  // passing folders come and go.
  for (int d = 0; d < 6; ++d)
    for (int f = 0; f < 8; ++f) {
      const auto folder = root / ("d" + std::to_string(d));
      std::filesystem::create_directories(folder);
      const auto file = folder / ("f" + std::to_string(f) + ".wav");
      std::ofstream(file) << "x";
      expected.insert(file.string());
    }
  std::atomic<bool> done{false};
  // Runs on two threads. Each makes and removes a folder under its own name, c0 or c1, so they
  // never get in each other's way, and they move through d0 to d5 one step apart when they start.
  auto churn = [&](int k) {
    for (unsigned i = 0; !done; ++i) {
      const auto passing = root / ("d" + std::to_string((i + unsigned(k)) % 6)) / ("c" + std::to_string(k));
      // The overloads with an error code do not throw. An exception leaving a thread's function
      // would end the whole test program.
      std::error_code ec;
      std::filesystem::create_directory(passing, ec);
      std::filesystem::remove(passing, ec);
    }
  };
  std::thread first(churn, 0), second(churn, 1);
  int cut_short = 0;
  for (int round = 0; round < 300; ++round) {
    std::set<std::string> found;
    auto outcome = walk_library(root.string(), *system_folder_reader(),
                                [&](const std::string& path, const std::string&, const std::string&) { found.insert(path); },
                                [] { return false; });
    // Counted and not made a fatal check: returning from here would destroy threads that are still
    // running, which terminates the program.
    if (found != expected) ++cut_short;
    // A passing folder may vanish between its parent's listing and its own, and is then rightly
    // unread. The first letter tells it from the d folders, which must always be readable.
    for (const auto& u : outcome.unread)
      EXPECT_EQ(std::filesystem::path(u.path).filename().string().front(), 'c') << "only passing folders go unread: " << u.path;
  }
  // Has to be set before the joins, since the threads loop until they see it and join would wait
  // for ever.
  done = true;
  first.join();
  second.join();
  EXPECT_EQ(cut_short, 0);
}

TEST(FolderPresence, AnEmptyFolderOnAnotherDeviceIsAnUnmountedLibrary) {
  struct Case {
    FolderSight seen;
    std::optional<uint64_t> indexed_on;
    FolderPresence presence;
  };
  // A sight is given as readable, device and empty. Unmounted needs three things at once: an empty
  // folder, a known earlier device and a different one now. {true, 5, true} against 7 meets them;
  // files in the folder, the same device or no earlier device each make it Online.
  const Case cases[] = {
      {{false, 0, false}, std::nullopt, FolderPresence::Unreachable},
      {{false, 0, false}, 7, FolderPresence::Unreachable},
      {{true, 5, true}, 7, FolderPresence::Unmounted},      // the mount point, its disk gone
      {{true, 7, true}, 7, FolderPresence::Online},         // emptied where it was indexed
      {{true, 5, false}, 7, FolderPresence::Online},        // moved to another disk, files there
      {{true, 5, true}, std::nullopt, FolderPresence::Online},  // never indexed: nothing to go by
      {{true, 7, false}, 7, FolderPresence::Online},
  };
  for (const auto& c : cases)
    EXPECT_EQ(folder_presence(c.seen, c.indexed_on), c.presence)
        << c.seen.readable << c.seen.device << c.seen.empty << " " << c.indexed_on.value_or(0);
}

TEST(FolderPresence, LooksAtTheFolderItself) {
  sidecar_test::TempDir dir;
  struct stat st {};
  // The device expected of each folder made below, which lie on the same file system as the
  // temporary folder that holds them.
  ASSERT_EQ(::stat(dir.path.c_str(), &st), 0);
  // Empty is what a scan reads of it: hidden entries (an unmounted mount point's marker) are nothing.
  struct Case {
    const char* folder;
    std::vector<const char*> folders, files;
    bool empty;
  };
  const Case cases[] = {
      {"empty", {}, {}, true},
      {"hidden_folder", {".only_hidden"}, {}, true},
      {"marker", {}, {".not-mounted"}, true},
      {"visible_file", {}, {"tone.wav"}, false},
      {"visible_folder", {".hidden", "Kicks"}, {".not-mounted"}, false},
  };
  for (const auto& c : cases) {
    const auto folder = dir.path / c.folder;
    std::filesystem::create_directories(folder);
    for (const char* sub : c.folders) std::filesystem::create_directories(folder / sub);
    for (const char* file : c.files) std::ofstream(folder / file) << "x";
    auto seen = look_at_folder(folder.string());
    EXPECT_TRUE(seen.readable) << c.folder;
    EXPECT_EQ(seen.empty, c.empty) << c.folder;
    // The device is reported for empty folders too. That is the case in which folder_presence
    // compares it with the one noted at indexing.
    EXPECT_EQ(seen.device, uint64_t(st.st_dev)) << c.folder;
  }
  // Something that is there but is not a folder counts as unreadable, the same as a path that is
  // missing.
  EXPECT_FALSE(look_at_folder((dir.path / "missing").string()).readable);
  std::ofstream(dir.path / "file") << "x";
  EXPECT_FALSE(look_at_folder((dir.path / "file").string()).readable);
}

TEST(ServiceConfig, TheFolderDeviceSurvivesARestartAndOlderFilesStillLoad) {
  sidecar_test::TempDir dir;
  const std::string data = dir.path.string();
  // Two forms of a library root stand side by side, an object without a device and a bare path,
  // and both must load. The stream is a temporary that closes at the end of the statement, so the
  // text is on disk before it is read.
  std::ofstream(dir.path / "config.json")
      << R"({"schema_version":1,"library_roots":[{"path":"/srv/a","enabled":true,"ignored":false},"/srv/b"]})";
  auto old = load_service_config(data);
  ASSERT_TRUE(old);
  ASSERT_EQ(old->library_roots.size(), 2u);
  // A device that was never noted loads as no value and not as 0, which could pass for a real
  // device and make an empty folder look unmounted.
  EXPECT_FALSE(old->library_roots[0].folder_device);
  EXPECT_FALSE(old->library_roots[1].folder_device);
  // This is 1099511627779. Cut down to 32 bits it would come back as 3, so the comparison after
  // the reload would show the loss.
  const uint64_t device = (uint64_t(1) << 40) + 3;  // beyond 32 bits, as dev_t allows
  old->library_roots[0].folder_device = device;
  ASSERT_TRUE(save_service_config(data, *old));
  auto again = load_service_config(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->library_roots[0].folder_device, device);
  // Saving must not invent a device for the root that has none, even though its neighbour in the
  // same file has one.
  EXPECT_FALSE(again->library_roots[1].folder_device);
  EXPECT_EQ(again->library_roots[0].path, "/srv/a");
}
