// Libraries that are not all there: a share whose file system did not mount
// keeps its index and is reported offline; a scan that meets folders it cannot
// read goes on and removes only what it saw to be gone.
#include "library_fixture.h"
#include "private_mounts.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <thread>

using namespace sidecar_test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The status once the scan this process began has ended (the log is the process's own).
json wait_for_scan_end(const ServiceProcess& svc) {
  json st;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    st = svc.get("/library/status")["data"];
    if (st.is_object() && st["is_ingesting"] == false)
      for (const auto& line : st["log"])
        if (line.get<std::string>().starts_with("Ingestion complete")) return st;
    std::this_thread::sleep_for(20ms);
  }
  return st;
}

std::set<std::string> browsed_paths(const ServiceProcess& svc) {
  std::set<std::string> out;
  const json reply = svc.get("/library/browse?limit=1000");
  for (const auto& f : reply["data"]["files"]) out.insert(f["relative_path"]);
  return out;
}

// The share back again, with its Kicks/take_2.wav changed while it was away: the service started
// then finds every file and analyses only that one again.
void back_with_one_change(PrivateMounts& mounts, const fs::path& disk, const fs::path& share, ServiceProcess& svc,
                          int64_t files) {
  std::this_thread::sleep_for(10ms);
  write_wav(disk / "Kicks/take_2.wav", {}, {sine(1000, 0.3, 44100)});
  ASSERT_TRUE(mounts.bind(disk, share)) << std::strerror(errno);
  ASSERT_TRUE(svc.start().port);
  auto st = wait_for_scan_end(svc);
  EXPECT_EQ(st["file_count"], files);
  EXPECT_EQ(st["offline_roots"], json::array());
  EXPECT_TRUE(log_has(st, "Ingestion complete: 1 indexed, " + std::to_string(files - 1) + " unchanged")) << st["log"].dump();
}

}  // namespace

// A NAS or USB disk that did not mount leaves its empty mount point behind: the
// library is offline, its rows, favourites and collections stay, and when the
// file system is back only what changed is analysed again.
TEST(LibraryReach, UnmountedFileSystemKeepsItsLibraryIndexed) {
  if (auto why = PrivateMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  LibraryDirs dirs;
  PrivateMounts mounts;
  const fs::path disk = dirs.dir.path / "disk", share = dirs.dir.path / "Share";
  fs::create_directories(disk);
  fs::create_directories(share);
  // The disk's own file system, reached through the library folder as its mount point.
  ASSERT_TRUE(mounts.tmpfs(disk)) << std::strerror(errno);
  const char* folders[] = {"Kicks", "Pads", "FX/Hits"};
  int files = 0;
  for (const char* folder : folders)
    for (int i = 0; i < 3; ++i, ++files)
      write_wav(disk / folder / ("take_" + std::to_string(i) + ".wav"), {}, {sine(80.0 + 40 * files, 0.2, 44100)});
  ASSERT_TRUE(mounts.bind(disk, share)) << std::strerror(errno);

  const std::string root = share.string(), starred = root + "/Kicks/take_1.wav", kept = root + "/Pads/take_0.wav";
  int64_t kept_id = 0;
  {
    ServiceProcess svc(dirs.data, dirs.models);
    ASSERT_TRUE(svc.start().port);
    ASSERT_EQ(svc.post("/library/setup", {{"paths", {root}}})["success"], true);
    ASSERT_EQ(svc.wait_indexed(files)["file_count"], files);
    ASSERT_EQ(svc.post("/favorites", {{"file_path", starred}})["success"], true);
    auto made = svc.post("/collections", {{"name", "Keepers"}, {"parent_id", nullptr}});
    ASSERT_EQ(made["success"], true) << made.dump();
    const json browsed = svc.get("/library/browse?limit=100");
    for (const auto& f : browsed["data"]["files"])
      if (f["relative_path"] == "Pads/take_0.wav") kept_id = f["id"];
    ASSERT_NE(kept_id, 0);
    auto added = svc.post("/collections/items",
                          {{"collection_id", made["data"]["collection"]["id"]}, {"files", {kept}}, {"folders", json::array()}});
    ASSERT_EQ(added["success"], true) << added.dump();
    svc.signal(SIGTERM);
    ASSERT_TRUE(svc.wait_exit(10s));
  }

  ASSERT_TRUE(mounts.unmount(share)) << std::strerror(errno);
  ASSERT_TRUE(fs::is_empty(share)) << "the mount point is left empty";
  const fs::path other = dirs.dir.path / "Other";
  write_wav(other / "pad.wav", {}, {sine(220, 0.2, 44100)});
  {
    ServiceProcess svc(dirs.data, dirs.models);
    ASSERT_TRUE(svc.start().port);
    // Another library added meanwhile leaves this one as it was.
    ASSERT_EQ(svc.post("/library/setup", {{"paths", {root, other.string()}}})["success"], true);
    auto st = wait_for_scan_end(svc);
    EXPECT_EQ(st["file_count"], files + 1) << st.dump();
    EXPECT_EQ(st["offline_roots"], json::array({root})) << st.dump();
    EXPECT_FALSE(log_has(st, "Removed")) << st["log"].dump();
    auto fav = svc.get("/favorites")["data"];
    EXPECT_EQ(fav["paths"], json::array({starred}));
    ASSERT_EQ(fav["collections"].size(), 1u) << fav.dump();
    EXPECT_EQ(fav["collections"][0]["files"], json::array({kept}));
    // Its files are out of reach, not deleted.
    auto r = svc.client().Get("/file/" + std::to_string(kept_id) + "/stream", {{"Range", "bytes=0-0"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("x-sonvex-error-reason"), "unreachable");
    svc.signal(SIGTERM);
    ASSERT_TRUE(svc.wait_exit(10s));
  }

  // A configuration written before folders' devices were noted: the files' device stands in.
  {
    json config = json::parse(read_all(dirs.data / "config.json"));
    for (auto& r : config["library_roots"]) r.erase("folder_device");
    std::ofstream(dirs.data / "config.json", std::ios::trunc) << config.dump();
    ServiceProcess svc(dirs.data, dirs.models);
    ASSERT_TRUE(svc.start().port);
    auto st = wait_for_scan_end(svc);
    EXPECT_EQ(st["file_count"], files + 1) << st.dump();
    EXPECT_EQ(st["offline_roots"], json::array({root})) << st.dump();
    EXPECT_FALSE(log_has(st, "Removed")) << st["log"].dump();
    svc.signal(SIGTERM);
    ASSERT_TRUE(svc.wait_exit(10s));
  }

  ServiceProcess svc(dirs.data, dirs.models);
  back_with_one_change(mounts, disk, share, svc, files + 1);
  EXPECT_EQ(svc.get("/favorites")["data"]["paths"], json::array({starred}));
}

// A folder the scan may not read, or may list but not enter (the mode `chmod -R 644` leaves
// folders with), keeps what the index holds beneath it, and the log names it with the reason; a
// link whose file was deleted is passed over, and the files after both are still found.
TEST(LibraryReach, FolderThatCannotBeReadKeepsItsIndexedFiles) {
  if (::geteuid() == 0) {
    // Root reads every folder. Without these capabilities in the bounding set,
    // the service started from here reads as its owner, group and others may.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
        GTEST_SKIP() << "root cannot be kept out of a folder here: " << std::strerror(errno);
  }
  struct Case {
    const char* what;
    fs::perms mode;
  };
  const Case cases[] = {{"a folder that may not be read", fs::perms::none},
                        {"a folder that can be listed but not entered", fs::perms(0644)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryDirs dirs;
    const fs::path library = dirs.dir.path / "Library";
    std::set<std::string> expected;
    for (const char* folder : {"A", "B", "C"})
      for (int i = 0; i < 2; ++i) {
        const std::string rel = std::string(folder) + "/tone_" + std::to_string(i) + ".wav";
        write_wav(library / rel, {}, {sine(200.0 + 100 * i, 0.2, 44100)});
        expected.insert(rel);
      }
    ServiceProcess svc(dirs.data, dirs.models);
    ASSERT_TRUE(svc.start().port);
    ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
    ASSERT_EQ(svc.wait_indexed(int64_t(expected.size()))["file_count"], int64_t(expected.size()));

    const fs::path gone = dirs.dir.path / "gone.wav";
    write_wav(gone, {}, {sine(300, 0.1, 44100)});
    fs::create_symlink(gone, library / "A" / "linked.wav");
    fs::remove(gone);
    fs::permissions(library / "B", c.mode);
    ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
    auto st = svc.wait_indexed();
    fs::permissions(library / "B", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(st["file_count"], int64_t(expected.size())) << st["log"].dump();
    EXPECT_EQ(browsed_paths(svc), expected);
    EXPECT_FALSE(log_has(st, "Removed")) << st["log"].dump();
    EXPECT_FALSE(log_has(st, "links to a place outside")) << st["log"].dump();
    EXPECT_TRUE(log_has(st, "SKIP B: could not be read (" + std::string(std::strerror(EACCES)) +
                                "); its indexed files are kept"))
        << st["log"].dump();
  }
}

// Libraries whose file system is not there at the next start: a share mounted on a folder inside
// the library, and a library folder that is a mount point holding a hidden marker file while
// unmounted. The share's files were read from another device than the one their folder is on
// now: they stay in the index and answer that they cannot be reached, while a file deleted beside
// the share still leaves; when the share is back only what changed is analysed again.
TEST(LibraryReach, FilesOfAShareThatIsNotMountedStayIndexed) {
  if (auto why = PrivateMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    const char* share_at;  // the mount point, within the library ("" = the library folder itself)
    const char* marker;    // left in the mount point, hidden while the share is mounted
    bool library_offline;
  };
  const Case cases[] = {
      {"a share mounted on a folder inside the library", "nas", nullptr, false},
      {"a library folder that is a mount point with a marker file", "", ".not-mounted", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryDirs dirs;
    PrivateMounts mounts;
    const fs::path disk = dirs.dir.path / "disk", library = dirs.dir.path / "Sounds";
    const fs::path share = std::string(c.share_at).empty() ? library : library / c.share_at;
    fs::create_directories(disk);
    fs::create_directories(share);
    if (c.marker) std::ofstream(share / c.marker) << "";
    ASSERT_TRUE(mounts.tmpfs(disk)) << std::strerror(errno);
    int on_share = 0;
    for (const char* folder : {"Kicks", "Pads"})
      for (int i = 0; i < 3; ++i, ++on_share)
        write_wav(disk / folder / ("take_" + std::to_string(i) + ".wav"), {}, {sine(80.0 + 40 * on_share, 0.1, 44100)});
    ASSERT_TRUE(mounts.bind(disk, share)) << std::strerror(errno);
    const bool beside = share != library;
    if (beside)
      for (int i = 0; i < 2; ++i) write_wav(library / "Local" / ("hit_" + std::to_string(i) + ".wav"), {}, {sine(900 + 100 * i, 0.1, 44100)});
    const int files = on_share + (beside ? 2 : 0);
    const std::string root = library.string(), shared = share.string() + "/Pads/take_1.wav";
    int64_t shared_id = 0;
    {
      ServiceProcess svc(dirs.data, dirs.models);
      ASSERT_TRUE(svc.start().port);
      ASSERT_EQ(svc.post("/library/setup", {{"paths", {root}}})["success"], true);
      ASSERT_EQ(svc.wait_indexed(files)["file_count"], files);
      const json browsed = svc.get("/library/browse?limit=100");
      for (const auto& f : browsed["data"]["files"])
        if (f["file_path"] == shared) shared_id = f["id"];
      ASSERT_NE(shared_id, 0) << browsed.dump();
      svc.signal(SIGTERM);
      ASSERT_TRUE(svc.wait_exit(10s));
    }

    ASSERT_TRUE(mounts.unmount(share)) << std::strerror(errno);
    if (beside) fs::remove(library / "Local/hit_1.wav");
    const int left = files - (beside ? 1 : 0);
    {
      ServiceProcess svc(dirs.data, dirs.models);
      ASSERT_TRUE(svc.start().port);
      auto st = wait_for_scan_end(svc);
      EXPECT_EQ(st["file_count"], left) << st["log"].dump();
      EXPECT_EQ(st["offline_roots"], c.library_offline ? json::array({root}) : json::array()) << st.dump();
      EXPECT_EQ(log_has(st, "Removed 1 deleted files"), beside) << st["log"].dump();
      auto r = svc.client().Get("/file/" + std::to_string(shared_id) + "/stream", {{"Range", "bytes=0-0"}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 503);
      EXPECT_EQ(r->get_header_value("x-sonvex-error-reason"), "unreachable");
      svc.signal(SIGTERM);
      ASSERT_TRUE(svc.wait_exit(10s));
    }

    ServiceProcess svc(dirs.data, dirs.models);
    back_with_one_change(mounts, disk, share, svc, left);
  }
}

// A folder renamed out of the library and straight back, again and again while the library is
// scanned: the scan meets it gone, or its files gone, part way. Nothing it could not look at
// leaves the index, and the log says why it was passed over.
TEST(LibraryReach, AFolderRenamedAwayAndBackDuringScansKeepsItsFiles) {
  if (auto why = PrivateMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  LibraryDirs dirs;
  PrivateMounts mounts;
  // On a file system in memory, so that no rename waits for a disk.
  const fs::path disk = dirs.dir.path / "disk";
  fs::create_directories(disk);
  ASSERT_TRUE(mounts.tmpfs(disk)) << std::strerror(errno);
  const fs::path library = disk / "Library", moving = library / "Moving", away = disk / "Away";
  for (const char* folder : {"Moving", "Still"})
    for (int i = 0; i < 40; ++i)
      write_wav(library / folder / ("tone_" + std::to_string(i) + ".wav"), {22050, 1, 16}, {sine(200 + 10 * i, 0.02, 22050)});
  const int files = 80;
  ServiceProcess svc(dirs.data, dirs.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
  ASSERT_EQ(svc.wait_indexed(files)["file_count"], files);

  // The folder is away for a moment only: a sync tool's rename and rename back. The renaming
  // thread runs at real-time priority, so that no busy processor keeps it away; a round in which
  // it was kept away longer than that moment all the same (a whole scan could then pass without
  // it) is not judged.
  constexpr auto kMoment = 300us;
  std::atomic<bool> done{false};
  std::atomic<int> kept_away{0};
  std::promise<bool> realtime;
  std::thread renamer([&] {
    sched_param rt{};
    rt.sched_priority = 1;
    const bool granted = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &rt) == 0;
    realtime.set_value(granted);
    while (granted && !done) {
      const auto left = std::chrono::steady_clock::now();
      if (::rename(moving.c_str(), away.c_str()) != 0) break;
      if (::rename(away.c_str(), moving.c_str()) != 0) break;
      if (std::chrono::steady_clock::now() - left > kMoment) ++kept_away;
      std::this_thread::sleep_for(200us);
    }
  });
  if (!realtime.get_future().get()) {
    renamer.join();
    GTEST_SKIP() << "the renaming thread cannot have real-time priority here";
  }
  int judged = 0;
  for (int round = 0; round < 30; ++round) {
    const int away_before = kept_away;
    ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
    const json st = svc.wait_indexed();
    if (kept_away != away_before) continue;
    ++judged;
    // This round's lines: those after its last "Indexing started".
    std::vector<std::string> lines;
    for (const auto& line : st["log"]) {
      if (line == "Indexing started") lines.clear();
      lines.push_back(line.get<std::string>());
    }
    EXPECT_EQ(st["file_count"], files) << json(lines).dump();
    for (const auto& line : lines) {
      EXPECT_EQ(line.find("Removed"), std::string::npos) << json(lines).dump();
      EXPECT_EQ(line.find("links to a place outside"), std::string::npos) << json(lines).dump();
    }
  }
  done = true;
  renamer.join();
  ASSERT_TRUE(fs::is_directory(moving)) << "the folder is back";
  EXPECT_GT(judged, 0) << "the renaming thread was kept away in every round";
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  EXPECT_EQ(svc.wait_indexed()["file_count"], files);
}
