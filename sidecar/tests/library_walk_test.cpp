// The library walk against folders that fail where a table says, the error
// policy behind it, what may be pruned after it, whether a library folder is
// online, and where the folder's device is remembered.
#include "library_paths.h"
#include "library_walk.h"
#include "service_config.h"
#include "service_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

using namespace sidecar;

namespace {

// Folders held in memory; a path mapped to an error fails with it.
struct FakeFolders final : FolderReader {
  std::map<std::string, std::vector<FolderEntry>> folders;
  std::map<std::string, int> list_errors;
  std::map<std::string, EntryKind> kinds;     // what lstat says
  std::map<std::string, EntryKind> followed;  // what stat says
  std::map<std::string, int> kind_errors;     // both fail with this

  std::expected<std::vector<FolderEntry>, int> list(const std::string& folder) override {
    if (auto e = list_errors.find(folder); e != list_errors.end()) return std::unexpected(e->second);
    if (auto f = folders.find(folder); f != folders.end()) return f->second;
    return std::unexpected(ENOENT);
  }
  std::expected<EntryKind, int> kind_of(const std::string& path, bool follow) override {
    if (auto e = kind_errors.find(path); e != kind_errors.end()) return std::unexpected(e->second);
    const auto& table = follow ? followed : kinds;
    if (auto k = table.find(path); k != table.end()) return k->second;
    return std::unexpected(ENOENT);
  }
};

// /lib holds three folders of two sounds, a sound of its own, a hidden folder,
// a link to a sound, a link to a folder and an entry whose kind the listing
// does not give.
FakeFolders library_tree() {
  FakeFolders f;
  f.folders["/lib"] = {{"A", EntryKind::Folder},          {"B", EntryKind::Folder},
                       {"C", EntryKind::Folder},          {"top.wav", EntryKind::File},
                       {".hidden", EntryKind::Folder},    {"linked.wav", EntryKind::Link},
                       {"linked_dir", EntryKind::Link},   {"plain.wav", EntryKind::Unknown},
                       {"socket", EntryKind::Other}};
  for (const char* d : {"A", "B", "C"})
    f.folders[std::string("/lib/") + d] = {{"one.wav", EntryKind::File}, {"two.wav", EntryKind::File}};
  f.folders["/lib/.hidden"] = {{"secret.wav", EntryKind::File}};
  f.folders["/lib/A"].push_back({"inner", EntryKind::Folder});
  f.folders["/lib/A/inner"] = {{"deep.wav", EntryKind::File}};
  f.followed["/lib/linked.wav"] = EntryKind::File;
  f.followed["/lib/linked_dir"] = EntryKind::Folder;
  f.kinds["/lib/plain.wav"] = EntryKind::File;
  return f;
}

const std::set<std::string> kEveryFile = {"/lib/A/one.wav", "/lib/A/two.wav", "/lib/A/inner/deep.wav",
                                          "/lib/B/one.wav", "/lib/B/two.wav", "/lib/C/one.wav",
                                          "/lib/C/two.wav", "/lib/top.wav",   "/lib/linked.wav",
                                          "/lib/plain.wav"};

std::set<std::string> without(std::set<std::string> all, const std::set<std::string>& gone) {
  for (const auto& g : gone) all.erase(g);
  return all;
}

struct Walked {
  std::set<std::string> files;
  std::vector<std::string> order;
  std::map<std::string, std::string> unread;  // path → reason
  bool stopped = false;
};

Walked walk(FakeFolders& folders, const std::function<bool()>& stop = [] { return false; }) {
  Walked w;
  auto outcome = walk_library("/lib", folders,
                              [&](const std::string& path, const std::string&) {
                                w.files.insert(path);
                                w.order.push_back(path);
                              },
                              stop);
  for (const auto& u : outcome.unread) w.unread[u.path] = u.reason;
  w.stopped = outcome.stopped;
  return w;
}

}  // namespace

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
  EXPECT_EQ(walk_error_reason(ENOENT), "it vanished during the scan");
  EXPECT_EQ(walk_error_reason(EACCES), std::strerror(EACCES));
}

TEST(LibraryWalk, GoesOnPastEveryFailureAndNamesWhatItCouldNotRead) {
  struct Case {
    const char* what;
    std::function<void(FakeFolders&)> fault;
    std::set<std::string> missed;                  // files not handed over
    std::map<std::string, std::string> unread;     // places reported
  };
  const Case cases[] = {
      {"nothing fails", [](FakeFolders&) {}, {}, {}},
      {"a folder vanishes between its listing and its reading",
       [](FakeFolders& f) { f.list_errors["/lib/B"] = ENOENT; },
       {"/lib/B/one.wav", "/lib/B/two.wav"},
       {{"/lib/B", "it vanished during the scan"}}},
      {"a folder may not be read", [](FakeFolders& f) { f.list_errors["/lib/A"] = EACCES; },
       {"/lib/A/one.wav", "/lib/A/two.wav", "/lib/A/inner/deep.wav"},
       {{"/lib/A", std::strerror(EACCES)}}},
      {"a nested folder fails while being listed", [](FakeFolders& f) { f.list_errors["/lib/A/inner"] = EIO; },
       {"/lib/A/inner/deep.wav"},
       {{"/lib/A/inner", std::strerror(EIO)}}},
      {"the library folder itself cannot be read", [](FakeFolders& f) { f.list_errors["/lib"] = EIO; }, kEveryFile,
       {{"/lib", std::strerror(EIO)}}},
      {"a link leads to a file that was deleted", [](FakeFolders& f) { f.followed.erase("/lib/linked.wav"); },
       {"/lib/linked.wav"},
       {}},
      {"an entry vanishes before its kind is learnt", [](FakeFolders& f) { f.kinds.erase("/lib/plain.wav"); },
       {"/lib/plain.wav"},
       {}},
      {"an entry's kind cannot be read", [](FakeFolders& f) { f.kind_errors["/lib/plain.wav"] = EIO; },
       {"/lib/plain.wav"},
       {{"/lib/plain.wav", std::strerror(EIO)}}},
  };
  for (const auto& c : cases) {
    auto folders = library_tree();
    c.fault(folders);
    auto w = walk(folders);
    EXPECT_EQ(w.files, without(kEveryFile, c.missed)) << c.what;
    EXPECT_EQ(w.unread, c.unread) << c.what;
    EXPECT_FALSE(w.stopped) << c.what;
  }
}

TEST(LibraryWalk, ReadsFoldersInListingOrderAndStopsWhenAsked) {
  auto folders = library_tree();
  auto w = walk(folders);
  const std::vector<std::string> expected = {"/lib/top.wav", "/lib/linked.wav", "/lib/plain.wav",
                                             "/lib/A/one.wav", "/lib/A/two.wav", "/lib/A/inner/deep.wav",
                                             "/lib/B/one.wav", "/lib/B/two.wav", "/lib/C/one.wav", "/lib/C/two.wav"};
  EXPECT_EQ(w.order, expected);
  int asked = 0;
  auto stopped = walk(folders, [&] { return ++asked > 5; });
  EXPECT_TRUE(stopped.stopped);
  EXPECT_LT(stopped.files.size(), kEveryFile.size());
}

TEST(LibraryWalk, OnlyFilesOutsideUnreadPlacesMayBePruned) {
  const std::vector<UnreadPlace> unread = {{"/lib/B", "x"}, {"/lib/A/odd.wav", "y"}};
  struct Case {
    const char* path;
    bool kept;
  };
  const Case cases[] = {{"/lib/B/one.wav", true},   {"/lib/B/deeper/two.wav", true}, {"/lib/A/odd.wav", true},
                        {"/lib/Bee/one.wav", false}, {"/lib/A/one.wav", false},      {"/lib/top.wav", false}};
  for (const auto& c : cases) EXPECT_EQ(beneath_unread(c.path, unread), c.kept) << c.path;
  EXPECT_FALSE(beneath_unread("/lib/B/one.wav", {}));
  EXPECT_TRUE(beneath_unread("/lib/A/one.wav", {{"/lib", "root"}}));
}

// Folders made and removed among the library's own while it is walked again
// and again (a walk that stopped at the first vanished folder missed files in
// a few rounds of a hundred): every file is found every time.
TEST(LibraryWalk, FoldersComingAndGoingDoNotCutTheWalkShort) {
  sidecar_test::TempDir dir;
  const auto root = dir.path / "lib";
  std::set<std::string> expected;
  for (int d = 0; d < 6; ++d)
    for (int f = 0; f < 8; ++f) {
      const auto folder = root / ("d" + std::to_string(d));
      std::filesystem::create_directories(folder);
      const auto file = folder / ("f" + std::to_string(f) + ".wav");
      std::ofstream(file) << "x";
      expected.insert(file.string());
    }
  std::atomic<bool> done{false};
  auto churn = [&](int k) {
    for (unsigned i = 0; !done; ++i) {
      const auto passing = root / ("d" + std::to_string((i + unsigned(k)) % 6)) / ("c" + std::to_string(k));
      std::error_code ec;
      std::filesystem::create_directory(passing, ec);
      std::filesystem::remove(passing, ec);
    }
  };
  std::thread first(churn, 0), second(churn, 1);
  int cut_short = 0;
  for (int round = 0; round < 300; ++round) {
    std::set<std::string> found;
    auto outcome = walk_library(root.string(), system_folder_reader(),
                                [&](const std::string& path, const std::string&) { found.insert(path); },
                                [] { return false; });
    if (found != expected) ++cut_short;
    for (const auto& u : outcome.unread)
      EXPECT_EQ(std::filesystem::path(u.path).filename().string().front(), 'c') << "only passing folders go unread: " << u.path;
  }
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
  const auto empty = dir.path / "empty", full = dir.path / "full";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(full / ".only_hidden");
  struct stat st {};
  ASSERT_EQ(::stat(dir.path.c_str(), &st), 0);
  auto seen = look_at_folder(empty.string());
  EXPECT_TRUE(seen.readable);
  EXPECT_TRUE(seen.empty);
  EXPECT_EQ(seen.device, uint64_t(st.st_dev));
  seen = look_at_folder(full.string());
  EXPECT_TRUE(seen.readable);
  EXPECT_FALSE(seen.empty) << "anything in it, hidden or not, is content";
  EXPECT_FALSE(look_at_folder((dir.path / "missing").string()).readable);
  std::ofstream(dir.path / "file") << "x";
  EXPECT_FALSE(look_at_folder((dir.path / "file").string()).readable);
}

TEST(ServiceConfig, TheFolderDeviceSurvivesARestartAndOlderFilesStillLoad) {
  sidecar_test::TempDir dir;
  const std::string data = dir.path.string();
  std::ofstream(dir.path / "config.json")
      << R"({"schema_version":1,"library_roots":[{"path":"/srv/a","enabled":true,"ignored":false},"/srv/b"]})";
  auto old = load_service_config(data);
  ASSERT_TRUE(old);
  ASSERT_EQ(old->library_roots.size(), 2u);
  EXPECT_FALSE(old->library_roots[0].folder_device);
  EXPECT_FALSE(old->library_roots[1].folder_device);
  const uint64_t device = (uint64_t(1) << 40) + 3;  // beyond 32 bits, as dev_t allows
  old->library_roots[0].folder_device = device;
  ASSERT_TRUE(save_service_config(data, *old));
  auto again = load_service_config(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->library_roots[0].folder_device, device);
  EXPECT_FALSE(again->library_roots[1].folder_device);
  EXPECT_EQ(again->library_roots[0].path, "/srv/a");
}
