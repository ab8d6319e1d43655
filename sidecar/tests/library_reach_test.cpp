// Libraries that are not all there: a share whose file system did not mount
// keeps its index and is reported offline; a scan that meets folders it cannot
// read goes on and removes only what it saw to be gone.
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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

// File systems mounted for one test, in the test process's own mount namespace
// (so nothing shows outside it); unmounted when the test ends.
class PrivateMounts {
 public:
  // Why the test cannot have its own mounts here, or "" when it can.
  static std::string unavailable() {
    if (::geteuid() != 0) return "mounting file systems needs root (CI runs this as root)";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no private mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mounts cannot be made private: ") + std::strerror(errno);
    return "";
  }
  ~PrivateMounts() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  bool tmpfs(const fs::path& at) { return track(at, ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m")); }
  bool bind(const fs::path& from, const fs::path& at) { return track(at, ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr)); }
  bool unmount(const fs::path& at) {
    std::erase(mounted_, at.string());
    return ::umount2(at.c_str(), 0) == 0;
  }

 private:
  bool track(const fs::path& at, int rc) {
    if (rc == 0) mounted_.push_back(at.string());
    return rc == 0;
  }
  std::vector<std::string> mounted_;
};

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

  // Back again, with one file changed while it was away.
  std::this_thread::sleep_for(10ms);
  write_wav(disk / "Kicks/take_2.wav", {}, {sine(1000, 0.3, 44100)});
  ASSERT_TRUE(mounts.bind(disk, share)) << std::strerror(errno);
  ServiceProcess svc(dirs.data, dirs.models);
  ASSERT_TRUE(svc.start().port);
  auto st = wait_for_scan_end(svc);
  EXPECT_EQ(st["file_count"], files + 1);
  EXPECT_EQ(st["offline_roots"], json::array());
  EXPECT_TRUE(log_has(st, "Ingestion complete: 1 indexed, " + std::to_string(files) + " unchanged")) << st["log"].dump();
  EXPECT_EQ(svc.get("/favorites")["data"]["paths"], json::array({starred}));
}

// A folder the scan may not read keeps what the index holds beneath it, and the
// log names it; a link whose file was deleted is passed over, and the files
// after both are still found.
TEST(LibraryReach, FolderThatCannotBeReadKeepsItsIndexedFiles) {
  if (::geteuid() == 0) {
    // Root reads every folder. Without these capabilities in the bounding set,
    // the service started from here reads as its owner, group and others may.
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
        GTEST_SKIP() << "root cannot be kept out of a folder here: " << std::strerror(errno);
  }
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
  fs::permissions(library / "B", fs::perms::none);
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  auto st = svc.wait_indexed();
  fs::permissions(library / "B", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(st["file_count"], int64_t(expected.size())) << st["log"].dump();
  EXPECT_EQ(browsed_paths(svc), expected);
  EXPECT_FALSE(log_has(st, "Removed")) << st["log"].dump();
  EXPECT_TRUE(log_has(st, "SKIP B: could not be read (" + std::string(std::strerror(EACCES)) + "); its indexed files are kept"))
      << st["log"].dump();
}
