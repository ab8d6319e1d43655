// Libraries that are not all there: a share whose file system did not mount
// keeps its index and is reported offline; a scan that meets folders it cannot
// read, or does not go into, goes on and removes only what it saw to be gone on
// the mount its files were found on.
#include "damaged_index.h"
#include "library_fixture.h"
#include "private_mounts.h"
#include "sqlite_db.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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

std::set<std::string> browsed_paths(const ServiceProcess& svc, const std::string& scope = "") {
  std::set<std::string> out;
  const json reply = svc.get("/library/browse?limit=1000" + scope);
  for (const auto& f : reply["data"]["files"]) out.insert(f["relative_path"]);
  return out;
}

// The id of the indexed file at `path`, 0 when there is none.
int64_t id_of(const ServiceProcess& svc, const std::string& path) {
  const json reply = svc.get("/library/browse?limit=1000");
  for (const auto& f : reply["data"]["files"])
    if (f["file_path"] == path) return f["id"];
  return 0;
}

// What the stream of a file answers: its status, and the reason it gives when it cannot be served.
std::string stream_answer(const ServiceProcess& svc, int64_t id) {
  auto r = svc.client().Get("/file/" + std::to_string(id) + "/stream", {{"Range", "bytes=0-0"}});
  if (!r) return "no answer";
  return std::to_string(r->status) + " " + r->get_header_value("x-sonvex-error-reason");
}

// The log lines of the last scan: those from its last "Indexing started" on.
std::vector<std::string> last_scan_log(const json& status) {
  std::vector<std::string> lines;
  for (const auto& line : status["log"]) {
    if (line == "Indexing started" || line == "Full re-index started") lines.clear();
    lines.push_back(line.get<std::string>());
  }
  return lines;
}

bool said(const std::vector<std::string>& lines, const std::string& part) {
  return std::ranges::any_of(lines, [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// path → reason, as the status lists the files that cannot be read.
std::map<std::string, std::string> unreadable_listed(const json& status) {
  std::map<std::string, std::string> out;
  for (const auto& f : status["unreadable"]["files"]) out[f["path"]] = f["reason"];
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

// A library configured by an older version, whose share is away and whose index cannot tell the
// device its files were read from: the scan leaves the library as it is and says why. It notes no
// device for it, so once the index can be read again the bare mount point is still known to be
// one, and the library is offline rather than an empty folder.
TEST(LibraryReach, AnIndexThatCannotTellAnOlderLibrarysDeviceNotesNone) {
  if (auto why = PrivateMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  LibraryDirs dirs;
  PrivateMounts mounts;
  const fs::path disk = dirs.dir.path / "disk", share = dirs.dir.path / "Share";
  fs::create_directories(disk);
  fs::create_directories(share);
  ASSERT_TRUE(mounts.tmpfs(disk)) << std::strerror(errno);
  constexpr int kFiles = 4;
  for (int i = 0; i < kFiles; ++i)
    write_wav(disk / ("take_" + std::to_string(i) + ".wav"), {}, {sine(90.0 + 50 * i, 0.1, 44100)});
  ASSERT_TRUE(mounts.bind(disk, share)) << std::strerror(errno);
  const std::string root = share.string();
  {
    ServiceProcess svc(dirs.data, dirs.models);
    ASSERT_TRUE(svc.start().port);
    ASSERT_EQ(svc.post("/library/setup", {{"paths", {root}}})["success"], true);
    ASSERT_EQ(svc.wait_indexed(kFiles)["file_count"], kFiles);
    stop_service(svc);
  }
  const fs::path config_file = dirs.data / "config.json";
  json config = json::parse(read_all(config_file));
  for (auto& r : config["library_roots"]) r.erase("folder_device");
  std::ofstream(config_file, std::ios::trunc) << config.dump();
  const fs::path index = dirs.data / kIndexName, intact = dirs.dir.path / "intact.sqlite3";
  ASSERT_FALSE(fs::exists(index.string() + "-wal") && fs::file_size(index.string() + "-wal") > 0);
  fs::copy_file(index, intact);
  // The index that keeps the files by library, which the look for their device reads.
  overwrite_page(index, root_page(dirs.data, "files_by_root"));
  ASSERT_TRUE(mounts.unmount(share)) << std::strerror(errno);
  {
    ServiceProcess svc(dirs.data, dirs.models);
    ASSERT_TRUE(svc.start().port);
    const auto log = last_scan_log(wait_for_scan_end(svc));
    EXPECT_TRUE(said(log, "ERROR reading the index")) << json(log).dump();
    EXPECT_FALSE(said(log, "Removed")) << json(log).dump();
    stop_service(svc);
  }
  const json noted = json::parse(read_all(config_file));
  for (const auto& r : noted["library_roots"])
    EXPECT_FALSE(r.contains("folder_device")) << "no device noted from a folder it could not compare: " << r.dump();

  ASSERT_FALSE(fs::exists(index.string() + "-wal") && fs::file_size(index.string() + "-wal") > 0);
  fs::copy_file(intact, index, fs::copy_options::overwrite_existing);
  ServiceProcess svc(dirs.data, dirs.models);
  ASSERT_TRUE(svc.start().port);
  const json st = wait_for_scan_end(svc);
  EXPECT_EQ(st["offline_roots"], json::array({root})) << st.dump();
  EXPECT_EQ(st["file_count"], kFiles) << st["log"].dump();
  EXPECT_FALSE(log_has(st, "Removed")) << st["log"].dump();
  stop_service(svc);
}

// A folder the scan may not read, or may list but not enter (the mode `chmod -R 644` leaves
// folders with), keeps what the index holds beneath it, and the log names it with the reason; a
// link whose file was deleted is passed over, and the files after both are still found.
TEST(LibraryReach, FolderThatCannotBeReadKeepsItsIndexedFiles) {
  if (auto why = services_read_as_modes_allow(); !why.empty()) GTEST_SKIP() << why;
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
// now: they stay in the index and answer that they cannot be reached, and the library is offline
// meanwhile, while a file deleted beside the share still leaves; when the share is back the library
// is online and only what changed is analysed again.
TEST(LibraryReach, FilesOfAShareThatIsNotMountedStayIndexed) {
  if (auto why = PrivateMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* what;
    const char* share_at;  // the mount point, within the library ("" = the library folder itself)
    const char* marker;    // left in the mount point, hidden while the share is mounted
  };
  const Case cases[] = {
      {"a share mounted on a folder inside the library", "nas", nullptr},
      {"a library folder that is a mount point with a marker file", "", ".not-mounted"},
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
      EXPECT_EQ(st["offline_roots"], json::array({root})) << st.dump();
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

namespace {

// Where the walk of a service started with SONVEX_DEV_SIDECAR_HOLD_WALK_AT=<folder> waits: just
// before it lists that folder and just after, each time until the test lets it go on.
class HeldWalk {
 public:
  explicit HeldWalk(const fs::path& data) : data_(data) {}
  // Waits for each hold in turn, does what is to be done there, and lets the walk go on.
  void pass(const std::function<void()>& before_listing, const std::function<void()>& after_listing) const {
    for (const auto& [hold, act] : {std::pair{"walk-held-before-listing", before_listing},
                                    std::pair{"walk-held-after-listing", after_listing}}) {
      const fs::path marker = data_ / hold;
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (!fs::exists(marker) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
      ASSERT_TRUE(fs::exists(marker)) << "the walk never held at " << hold;
      act();
      fs::remove(marker);
    }
  }

 private:
  fs::path data_;
};

struct RenameCase {
  const char* what;
  const char* held_at;   // the folder the walk holds at, within the library ("" = the library folder)
  const char* renamed;   // what is renamed away and back, within the library
  const char* log_says;  // why the scan passed its files over
};

void check_renamed_away_and_back(const RenameCase& c) {
  LibraryDirs dirs;
  const fs::path library = dirs.dir.path / "Sounds", away = dirs.dir.path / "Away";
  for (const char* folder : {"Moving", "Still"})
    for (int i = 0; i < 4; ++i)
      write_wav(library / folder / ("tone_" + std::to_string(i) + ".wav"), {22050, 1, 16}, {sine(200 + 10 * i, 0.02, 22050)});
  const int files = 8;
  const fs::path held = std::string(c.held_at).empty() ? library : library / c.held_at;
  ServiceProcess svc(dirs.data, dirs.models, {{"SONVEX_DEV_SIDECAR_HOLD_WALK_AT", held.string()}});
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
  const HeldWalk walk(dirs.data);
  walk.pass([] {}, [] {});
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(svc.wait_indexed(files)["file_count"], files);

  const fs::path renamed = library / c.renamed;
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  walk.pass([&] { fs::rename(renamed, away); }, [&] { fs::rename(away, renamed); });
  if (::testing::Test::HasFatalFailure()) return;
  const json st = svc.wait_indexed();
  const auto lines = last_scan_log(st);
  EXPECT_EQ(st["file_count"], files) << json(lines).dump();
  EXPECT_FALSE(said(lines, "Removed")) << json(lines).dump();
  EXPECT_TRUE(said(lines, c.log_says)) << json(lines).dump();
  EXPECT_EQ(browsed_paths(svc).size(), size_t(files));
  stop_service(svc);
}

}  // namespace

// A folder renamed out of the library and straight back while the library is scanned (a sync
// tool's rename and rename back), placed where the scan would otherwise take its files for gone:
// away just before the folder that holds it is listed and back just after, the same around its own
// listing, and a file renamed away and back around its folder's listing. Nothing the scan could not
// look at leaves the index, and the log says why it was passed over.
TEST(LibraryReach, AFolderRenamedAwayAndBackDuringScansKeepsItsFiles) {
  const RenameCase cases[] = {
      {"a folder away while the folder holding it is listed", "", "Moving",
       "SKIP Moving: 4 indexed files the scan did not find are kept"},
      {"a folder away while it is to be listed", "Moving", "Moving",
       "SKIP Moving: could not be read (it vanished during the scan); its indexed files are kept"},
      {"a file away while its folder is listed", "Moving", "Moving/tone_2.wav",
       "SKIP Moving: 1 indexed files the scan did not find are kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check_renamed_away_and_back(c);
  }
}

namespace {

struct MountCase {
  const char* what;
  bool bind;   // a bind mount of a folder on the library's own disk; otherwise a share of its own (tmpfs)
  bool stray;  // the bare mount point holds a file named as one of the share's
};

void check_mount_that_is_not_there(const MountCase& c) {
  LibraryDirs dirs;
  PrivateMounts mounts;
  const fs::path source = dirs.dir.path / "source", library = dirs.dir.path / "Sounds", nas = library / "nas";
  fs::create_directories(source);
  fs::create_directories(nas);
  if (!c.bind) {
    ASSERT_TRUE(mounts.tmpfs(source)) << std::strerror(errno);
  }
  int on_mount = 0;
  for (const char* folder : {"", "Kicks/", "Pads/"})
    for (int i = 0; i < 2; ++i, ++on_mount)
      write_wav(source / (std::string(folder) + "take_" + std::to_string(i) + ".wav"), {},
                {sine(100.0 + 50 * on_mount, 0.1, 44100)});
  for (int i = 0; i < 2; ++i) write_wav(library / "Local" / ("hit_" + std::to_string(i) + ".wav"), {}, {sine(900 + 100 * i, 0.1, 44100)});
  ASSERT_TRUE(mounts.bind(source, nas)) << std::strerror(errno);
  const int files = on_mount + 2;
  const std::string starred = (nas / "Pads/take_1.wav").string(), filed = (nas / "Kicks/take_0.wav").string();

  ServiceProcess svc(dirs.data, dirs.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
  ASSERT_EQ(svc.wait_indexed(files)["file_count"], files);
  ASSERT_EQ(svc.post("/favorites", {{"file_path", starred}})["success"], true);
  const json made = svc.post("/collections", {{"name", "Keepers"}, {"parent_id", nullptr}});
  ASSERT_EQ(made["success"], true) << made.dump();
  const std::string collection = std::to_string(made["data"]["collection"]["id"].get<int64_t>());
  ASSERT_EQ(svc.post("/collections/items", {{"collection_id", made["data"]["collection"]["id"]},
                                            {"files", {filed}},
                                            {"folders", json::array()}})["success"],
            true);
  const int64_t starred_id = id_of(svc, starred), filed_id = id_of(svc, filed);
  ASSERT_NE(starred_id, 0);
  ASSERT_NE(filed_id, 0);

  ASSERT_TRUE(mounts.unmount(nas)) << std::strerror(errno);
  ASSERT_TRUE(fs::is_empty(nas)) << "the mount point is left bare";
  if (c.stray) write_wav(nas / "take_0.wav", {}, {sine(1500, 0.1, 44100)});
  fs::remove(library / "Local/hit_1.wav");
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  json st = svc.wait_indexed();
  auto lines = last_scan_log(st);
  // The stray file does not take the entry of the share's file of its name: that one stays with the
  // others, and the stray is named as one that cannot be indexed.
  EXPECT_EQ(st["file_count"], files - 1) << json(lines).dump();
  EXPECT_TRUE(said(lines, "Removed 1 deleted files")) << json(lines).dump();
  EXPECT_TRUE(said(lines, "SKIP nas: " + std::to_string(on_mount) + " indexed files beneath it")) << json(lines).dump();
  EXPECT_EQ(unreadable_listed(st).contains((nas / "take_0.wav").string()), c.stray) << st["unreadable"].dump();
  EXPECT_EQ(st["offline_roots"], json::array({library.string()})) << "its files are out of reach";
  EXPECT_EQ(browsed_paths(svc, "&favorites_only=true&library_root="), std::set<std::string>{"nas/Pads/take_1.wav"});
  EXPECT_EQ(browsed_paths(svc, "&favorites_only=true&library_root=&collection_id=" + collection),
            std::set<std::string>{"nas/Kicks/take_0.wav"});
  EXPECT_EQ(stream_answer(svc, starred_id), "503 unreachable");
  EXPECT_EQ(stream_answer(svc, filed_id), "503 unreachable");

  // Back, with one of its files deleted meanwhile: that one was seen gone on its own mount.
  fs::remove(source / "Pads/take_0.wav");
  ASSERT_TRUE(mounts.bind(source, nas)) << std::strerror(errno);
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  st = svc.wait_indexed();
  lines = last_scan_log(st);
  EXPECT_EQ(st["file_count"], files - 2) << json(lines).dump();
  EXPECT_TRUE(said(lines, "Removed 1 deleted files")) << json(lines).dump();
  EXPECT_FALSE(browsed_paths(svc).contains("nas/Pads/take_0.wav"));
  EXPECT_EQ(st["offline_roots"], json::array());
  EXPECT_EQ(stream_answer(svc, starred_id), "206 ");
  EXPECT_EQ(browsed_paths(svc, "&favorites_only=true&library_root=&collection_id=" + collection),
            std::set<std::string>{"nas/Kicks/take_0.wav"});
  stop_service(svc);
}

}  // namespace

// A share or a bind mount on a folder inside a library, not mounted at the next scan. Its files were
// found on a mount that is not there now, whatever the device numbers seem to say (a bind mount
// shares its disk's number) and whatever its bare mount point holds (a file of a share file's name,
// as a program that writes into the unmounted share leaves it, which does not take that file's
// entry): they stay, starred and filed, and
// answer that they cannot be reached. A file deleted for real beside the mount still leaves, and
// when the mount is back nothing of it was lost but a file deleted there meanwhile.
TEST(LibraryReach, FilesOfAMountThatIsNotThereStayWhateverItsBareMountPointHolds) {
  if (auto why = PrivateMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  const MountCase cases[] = {
      {"a share with a stray file in its bare mount point", false, true},
      {"a bind mount from the same disk", true, false},
      {"a bind mount from the same disk with a stray file in its bare mount point", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check_mount_that_is_not_there(c);
  }
}

// A folder moved away and replaced by a link to its new place (or to a disk that is not there), and
// indexed files replaced by a link that leads nowhere, round in a loop or to a folder: the scan does
// not go into them, so it did not see their files gone. They stay, named in the log and among the files that cannot be read with the reason,
// while a file and a folder deleted for real beside them still leave.
TEST(LibraryReach, WhatTheScanDoesNotGoIntoIsNotSeenGone) {
  LibraryDirs dirs;
  const fs::path library = dirs.dir.path / "Sounds", elsewhere = dirs.dir.path / "Elsewhere";
  int n = 0;
  for (const char* rel : {"Drums/kick_0.wav", "Drums/kick_1.wav", "Drums/Snares/snare.wav", "Keep/dangling.wav",
                          "Keep/loop.wav", "Keep/deleted.wav", "Keep/still.wav", "Keep/folder.wav", "Far/one.wav",
                          "Old/Takes/one.wav", "Old/two.wav"})
    write_wav(library / rel, {}, {sine(100.0 + 60 * n++, 0.1, 44100)});
  ServiceProcess svc(dirs.data, dirs.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
  ASSERT_EQ(svc.wait_indexed(n)["file_count"], n);
  std::map<std::string, int64_t> ids;
  for (const char* rel : {"Drums/kick_0.wav", "Keep/dangling.wav", "Keep/loop.wav", "Keep/folder.wav", "Far/one.wav"})
    ids[rel] = id_of(svc, (library / rel).string());

  fs::rename(library / "Drums", elsewhere);
  fs::create_directory_symlink(elsewhere, library / "Drums");
  fs::remove(library / "Keep/dangling.wav");
  fs::create_symlink(dirs.dir.path / "not_there.wav", library / "Keep/dangling.wav");
  fs::remove(library / "Keep/loop.wav");
  fs::create_symlink("loop.wav", library / "Keep/loop.wav");
  fs::remove(library / "Keep/folder.wav");
  fs::create_directory_symlink(".", library / "Keep/folder.wav");  // its own folder
  // A folder moved to a disk that is not there now, linked from its old place.
  fs::remove_all(library / "Far");
  fs::create_directory_symlink(dirs.dir.path / "Unmounted/Far", library / "Far");
  // Deleted for real: a file, and a folder with all beneath it.
  fs::remove(library / "Keep/deleted.wav");
  fs::remove_all(library / "Old");
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  const json st = svc.wait_indexed();
  const auto lines = last_scan_log(st);
  EXPECT_EQ(st["file_count"], n - 3) << json(lines).dump();
  EXPECT_TRUE(said(lines, "Removed 3 deleted files")) << json(lines).dump();
  EXPECT_TRUE(said(lines, "SKIP Drums: a link to a folder")) << json(lines).dump();
  EXPECT_TRUE(said(lines, "3 indexed files beneath it are kept")) << json(lines).dump();
  for (const char* gone : {"Keep/deleted.wav", "Old/Takes/one.wav", "Old/two.wav"})
    EXPECT_FALSE(browsed_paths(svc).contains(gone)) << gone;

  struct Kept {
    const char* rel;
    const char* reason;  // a part of the reason it is listed with
    const char* stream;  // what its stream answers, "" when not asked
  };
  const Kept kept[] = {
      {"Drums/kick_0.wav", "Drums: a link to a folder", "403 unreadable"},  // leads out of the library
      {"Drums/kick_1.wav", "Drums: a link to a folder", ""},
      {"Drums/Snares/snare.wav", "Drums: a link to a folder", ""},
      {"Keep/dangling.wav", "a link to something that is not there", "503 unreachable"},
      {"Keep/loop.wav", "a link that leads round in a loop", "503 unreachable"},
      {"Keep/folder.wav", "a link to a folder", "503 unreachable"},
      {"Far/one.wav", "Far: a link to something that is not there", "503 unreachable"},
  };
  const auto listed = unreadable_listed(st);
  EXPECT_EQ(st["unreadable"]["count"], std::size(kept)) << st["unreadable"].dump();
  for (const auto& k : kept) {
    SCOPED_TRACE(k.rel);
    const std::string path = (library / k.rel).string();
    EXPECT_TRUE(browsed_paths(svc).contains(k.rel));
    EXPECT_TRUE(listed.contains(path)) << st["unreadable"].dump();
    if (listed.contains(path)) {
      EXPECT_NE(listed.at(path).find(k.reason), std::string::npos) << listed.at(path);
    }
    if (*k.stream) {
      EXPECT_EQ(stream_answer(svc, ids[k.rel]), k.stream);
    }
  }
  stop_service(svc);
}

namespace {

// The output of a shell command, its last newline dropped; nothing when it fails.
std::optional<std::string> command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Loop devices attached for one test, and the UUIDs of the file systems on them published as udev
// publishes them: a link named by the UUID and leading to the device, in a folder standing in for
// /dev/disk/by-uuid (this machine may have no udev). A service started with service_env() reads it.
//
// Loop devices are the machine's, not the test's: a device this test frees to attach another image
// to it could be taken in between by any other test's `losetup --find` or `mount -o loop`. So the
// tests that attach them take turns, each holding a lock shared by every run on the machine for as
// long as its devices are attached.
class LoopDevices {
 public:
  explicit LoopDevices(fs::path by_uuid)
      : by_uuid_(std::move(by_uuid)), turn_(::open("/tmp/sonvex-tests-loop-devices.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    fs::create_directories(by_uuid_);
    if (turn_ >= 0) {
      while (::flock(turn_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~LoopDevices() {
    for (const auto& device : attached_) std::system(("losetup -d " + device + " 2>/dev/null").c_str());
    if (turn_ >= 0) ::close(turn_);  // the lock goes with it
  }
  LoopDevices(const LoopDevices&) = delete;
  LoopDevices& operator=(const LoopDevices&) = delete;
  // Attaches `image` to a free loop device, or to `device` when one is named, and publishes the UUID
  // of the file system on it, if it has one; answers the device, "" when it cannot be attached.
  std::string attach(const fs::path& image, const std::string& device = "") {
    const auto attached = device.empty()
                              ? command_output("losetup --find --show '" + image.string() + "' 2>/dev/null")
                              : command_output("losetup " + device + " '" + image.string() + "' 2>/dev/null");
    const std::string at = device.empty() ? attached.value_or("") : attached ? device : "";
    if (at.empty()) return "";
    attached_.push_back(at);
    const auto uuid = command_output("blkid -p -o value -s UUID '" + image.string() + "'");
    if (uuid && !uuid->empty()) {
      std::error_code ec;
      fs::remove(by_uuid_ / *uuid, ec);
      fs::create_symlink(at, by_uuid_ / *uuid);
    }
    return at;
  }
  // Detaches the device, its UUID no longer published.
  bool detach(const std::string& device) {
    for (const auto& link : fs::directory_iterator(by_uuid_))
      if (fs::read_symlink(link.path()) == device) fs::remove(link.path());
    std::erase(attached_, device);
    return command_output("losetup -d " + device).has_value();
  }
  std::map<std::string, std::string> service_env() const {
    return {{"SONVEX_DEV_SIDECAR_DISKS_BY_UUID", by_uuid_.string()}};
  }

 private:
  fs::path by_uuid_;
  int turn_;
  std::vector<std::string> attached_;
};

// A disk image of a file system of `kind` ("ext4", "xfs" or "squashfs") holding a copy of the folder
// `content` (nothing when it is empty); why it cannot be made here, or "".
std::string make_image(const std::string& kind, const fs::path& image, const fs::path& content = {}) {
  const std::string img = "'" + image.string() + "'";
  if (kind == "squashfs")
    return command_output("mksquashfs '" + content.string() + "' " + img + " -quiet -noappend 2>&1")
               ? ""
               : "mksquashfs cannot make a disk image (squashfs-tools)";
  if (kind == "ext4")
    return command_output("truncate -s 16M " + img + " && mkfs.ext4 -q -F " +
                          (content.empty() ? "" : "-d '" + content.string() + "' ") + img + " 2>&1")
               ? ""
               : "mkfs.ext4 cannot make a disk image (e2fsprogs)";
  // XFS takes no less than 300 MB, kept sparse; its files are copied in through a mount of its own.
  if (!command_output("truncate -s 300M " + img + " && mkfs.xfs -q -f " + img + " 2>&1"))
    return "mkfs.xfs cannot make a disk image (xfsprogs)";
  if (content.empty()) return "";
  const fs::path at = image.string() + ".filling";
  fs::create_directories(at);
  const std::string mnt = "'" + at.string() + "'";
  if (!command_output("mount -o loop -t xfs " + img + " " + mnt + " 2>&1")) return "an XFS disk image cannot be mounted here";
  const bool copied = command_output("cp -a '" + content.string() + "'/. " + mnt + " 2>&1").has_value();
  if (!command_output("umount " + mnt + " 2>&1") || !copied) return "files cannot be copied into an XFS disk image";
  return "";
}

// Two disks put in turn at one mount point, as two drives of one label are.
class DisksInTurn {
 public:
  virtual ~DisksInTurn() = default;
  // Why these disks cannot be made here, or "".
  virtual std::string make(const fs::path& work) = 0;
  // Disk `which` (0 or 1) mounted at `at`, the other one away.
  virtual bool put(int which, const fs::path& at) = 0;
  // Where the disk that is away can still be written to, or "" when nowhere.
  virtual fs::path away_place(int which) const = 0;
  // What the service is started with to see these disks as the system publishes them.
  virtual std::map<std::string, std::string> service_env() const { return {}; }
};

// Two disk images of one kind on one loop device: the same device number, each file system its own
// UUID (ext4's file system id comes from it; XFS gives its device number as its id, so only its
// published UUID tells the two apart).
class LoopImages : public DisksInTurn {
 public:
  explicit LoopImages(std::string kind) : kind_(std::move(kind)) {}
  ~LoopImages() override {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }
  std::string make(const fs::path& work) override {
    loops_.emplace(work / "by-uuid");
    for (int i = 0; i < 2; ++i) {
      images_[i] = work / ("disk_" + std::to_string(i) + ".img");
      if (auto why = make_image(kind_, images_[i]); !why.empty()) return why;
    }
    device_ = loops_->attach(images_[0]);
    if (device_.empty()) return "no loop device can be set up here";
    return "";
  }
  bool put(int which, const fs::path& at) override {
    if (!mounted_.empty() && ::umount2(mounted_.c_str(), 0) != 0) return false;
    mounted_.clear();
    // The same loop device for both: the other image goes, this one comes.
    if (which != on_device_) {
      if (!loops_->detach(device_) || loops_->attach(images_[which], device_).empty()) return false;
      on_device_ = which;
    }
    if (::mount(device_.c_str(), at.c_str(), kind_.c_str(), 0, nullptr) != 0) return false;
    mounted_ = at.string();
    return true;
  }
  fs::path away_place(int) const override { return {}; }
  std::map<std::string, std::string> service_env() const override { return loops_->service_env(); }

 private:
  std::string kind_;
  std::optional<LoopDevices> loops_;
  fs::path images_[2];
  std::string device_, mounted_;
  int on_device_ = 0;
};

// Two tmpfs file systems both kept mounted: the one away is moved aside, the other moved in.
class MovedTmpfs : public DisksInTurn {
 public:
  ~MovedTmpfs() override {
    for (const auto& place : places_)
      while (::umount2(place.c_str(), MNT_DETACH) == 0) {
      }
  }
  std::string make(const fs::path& work) override {
    for (int i = 0; i < 2; ++i) {
      aside_[i] = work / ("aside_" + std::to_string(i));
      fs::create_directories(aside_[i]);
      if (::mount("tmpfs", aside_[i].c_str(), "tmpfs", 0, "size=8m") != 0) return std::strerror(errno);
      places_.push_back(aside_[i]);
    }
    return "";
  }
  bool put(int which, const fs::path& at) override {
    if (places_.size() == 2) places_.push_back(at);
    if (here_ >= 0 && ::mount(at.c_str(), aside_[here_].c_str(), nullptr, MS_MOVE, nullptr) != 0) return false;
    here_ = -1;
    if (::mount(aside_[which].c_str(), at.c_str(), nullptr, MS_MOVE, nullptr) != 0) return false;
    here_ = which;
    return true;
  }
  fs::path away_place(int which) const override { return aside_[which]; }

 private:
  fs::path aside_[2];
  std::vector<fs::path> places_;
  int here_ = -1;
};

// A case of disks mounted at one place, `Disks` making them.
template <class Disks>
struct DiskCase {
  const char* what;
  std::function<std::unique_ptr<Disks>()> make;
  bool as_library;  // the mount point is the library folder itself; otherwise a folder inside it
  bool noted_before = false;  // its files' mounts noted as the version before noted them
};
using DisksCase = DiskCase<DisksInTurn>;

void check_disks_in_turn(const DisksCase& c) {
  LibraryDirs dirs;
  const fs::path library = c.as_library ? dirs.dir.path / "usb" : dirs.dir.path / "Sounds";
  const fs::path usb = c.as_library ? library : library / "usb";
  // Paths within the library, and how the status log names folders, on the disks' mount point.
  const std::string in_usb = c.as_library ? "" : "usb/", usb_named = c.as_library ? usb.string() : "usb";
  const int local = c.as_library ? 0 : 1;  // files of the library on no disk of the two
  fs::create_directories(usb);
  auto disks = c.make();
  if (auto why = disks->make(dirs.dir.path); !why.empty()) GTEST_SKIP() << why;
  if (local) write_wav(library / "local.wav", {}, {sine(900, 0.1, 44100)});
  // Disk A: four files of its own and one at a path disk B also has, with another sound there.
  ASSERT_TRUE(disks->put(0, usb)) << std::strerror(errno);
  for (int i = 0; i < 4; ++i) write_wav(usb / ("a_" + std::to_string(i) + ".wav"), {}, {sine(200 + 60 * i, 0.1, 44100)});
  write_wav(usb / "Shared/take.wav", {}, {sine(330, 0.1, 44100)});
  const int on_a = 5;
  const std::string starred = (usb / "a_1.wav").string(), shared = (usb / "Shared/take.wav").string();

  ServiceProcess svc(dirs.data, dirs.models, disks->service_env());
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
  ASSERT_EQ(svc.wait_indexed(on_a + local)["file_count"], on_a + local);
  ASSERT_EQ(svc.post("/favorites", {{"file_path", starred}})["success"], true);
  const json made = svc.post("/collections", {{"name", "Keepers"}, {"parent_id", nullptr}});
  ASSERT_EQ(made["success"], true) << made.dump();
  const std::string collection = std::to_string(made["data"]["collection"]["id"].get<int64_t>());
  ASSERT_EQ(svc.post("/collections/items", {{"collection_id", made["data"]["collection"]["id"]},
                                            {"files", {shared}},
                                            {"folders", json::array()}})["success"],
            true);
  std::map<std::string, int64_t> ids_on_a;
  const json browsed = svc.get("/library/browse?limit=1000");
  for (const auto& f : browsed["data"]["files"])
    if (f["relative_path"].get<std::string>().starts_with(in_usb)) ids_on_a[f["file_path"]] = f["id"];
  ASSERT_EQ(ids_on_a.size(), size_t(on_a)) << browsed.dump();
  auto ids_now = [&] {
    std::map<std::string, int64_t> out;
    const json now = svc.get("/library/browse?limit=1000");
    for (const auto& f : now["data"]["files"])
      if (ids_on_a.contains(f["file_path"])) out[f["file_path"]] = f["id"];
    return out;
  };
  auto starred_now = [&] { return browsed_paths(svc, "&favorites_only=true&library_root="); };
  auto filed_now = [&] { return browsed_paths(svc, "&favorites_only=true&library_root=&collection_id=" + collection); };

  // Disk B in A's place: two files of its own and another sound at A's shared path.
  ASSERT_TRUE(disks->put(1, usb)) << std::strerror(errno);
  for (int i = 0; i < 2; ++i) write_wav(usb / ("b_" + std::to_string(i) + ".wav"), {}, {sine(1200 + 90 * i, 0.1, 44100)});
  write_wav(usb / "Shared/take.wav", {}, {sine(2500, 0.3, 44100)});
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  json st = svc.wait_indexed();
  auto lines = last_scan_log(st);
  EXPECT_FALSE(said(lines, "Removed")) << json(lines).dump();
  EXPECT_TRUE(said(lines, "SKIP " + usb_named + ": " + std::to_string(on_a - 1) +
                             " indexed files beneath it were found on another mount"))
      << json(lines).dump();
  EXPECT_TRUE(said(lines, "SKIP " + in_usb + "Shared: 1 indexed files beneath it were found on another mount"))
      << json(lines).dump();
  EXPECT_EQ(st["file_count"], on_a + local + 2) << json(lines).dump();
  // A library whose files are kept out of reach because their disk is away is offline, as one whose
  // disk did not mount is.
  const json offline = json::array({library.string()});
  EXPECT_EQ(st["offline_roots"], offline);
  EXPECT_EQ(svc.get("/library/status")["data"]["offline_roots"], offline) << "asked again";
  EXPECT_EQ(ids_now(), ids_on_a) << "A's files keep their entries while B is mounted";
  EXPECT_EQ(starred_now(), std::set<std::string>{in_usb + "a_1.wav"});
  EXPECT_EQ(filed_now(), std::set<std::string>{in_usb + "Shared/take.wav"});
  // A's files are out of reach; B's sound at A's path is not handed out as A's, nor indexed in its place.
  EXPECT_EQ(stream_answer(svc, ids_on_a[starred]), "503 unreachable");
  EXPECT_EQ(stream_answer(svc, ids_on_a[shared]), "503 unreachable");
  const auto unreadable = unreadable_listed(st);
  EXPECT_TRUE(unreadable.contains(shared) && unreadable.at(shared).find("another disk") != std::string::npos)
      << st["unreadable"].dump();

  // A file deleted for real on the disk that is mounted leaves the index.
  fs::remove(usb / "b_0.wav");
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  st = svc.wait_indexed();
  lines = last_scan_log(st);
  EXPECT_TRUE(said(lines, "Removed 1 deleted files")) << json(lines).dump();
  EXPECT_EQ(st["file_count"], on_a + local + 1) << json(lines).dump();
  EXPECT_FALSE(browsed_paths(svc).contains(in_usb + "b_0.wav"));
  EXPECT_EQ(ids_now(), ids_on_a);

  // A back, with one of its files deleted while it was away where it can be written to: its files are
  // found under their old ids, nothing is analysed again, and B's file that is left stays, offline.
  int removed_away = 0;
  if (const fs::path away = disks->away_place(0); !away.empty()) {
    fs::remove(away / "a_3.wav");
    ids_on_a.erase((usb / "a_3.wav").string());
    removed_away = 1;
  }
  ASSERT_TRUE(disks->put(0, usb)) << std::strerror(errno);
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  st = svc.wait_indexed();
  lines = last_scan_log(st);
  EXPECT_TRUE(said(lines, "Ingestion complete: 0 indexed")) << json(lines).dump();
  EXPECT_EQ(said(lines, "Removed"), removed_away == 1) << json(lines).dump();
  EXPECT_EQ(st["file_count"], on_a - removed_away + local + 1) << json(lines).dump();
  EXPECT_EQ(st["offline_roots"], offline) << "B's file is out of reach now";
  EXPECT_EQ(ids_now(), ids_on_a);
  EXPECT_TRUE(browsed_paths(svc).contains(in_usb + "b_1.wav"));
  EXPECT_EQ(starred_now(), std::set<std::string>{in_usb + "a_1.wav"});
  EXPECT_EQ(filed_now(), std::set<std::string>{in_usb + "Shared/take.wav"});
  EXPECT_EQ(stream_answer(svc, ids_on_a[starred]), "206 ");
  EXPECT_EQ(stream_answer(svc, ids_on_a[shared]), "206 ");
  stop_service(svc);
}

}  // namespace

// A disk is known by what stays with it, not by where it is mounted: two disks mounted in turn at one
// place, inside a library or as the library folder (disk images on one loop device, with one device
// number, told apart by their file systems' own ids or, for XFS, by the UUIDs the system publishes;
// file systems moved aside and in while both stay mounted), keep each other's files, offline while
// the other is there. A library whose folder is such a place is offline meanwhile.
TEST(LibraryReach, DisksMountedInTurnAtOnePlaceKeepEachOthersFiles) {
  if (auto why = PrivateMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto images = [](const char* kind) {
    return [kind] { return std::unique_ptr<DisksInTurn>(new LoopImages(kind)); };
  };
  const DisksCase cases[] = {
      {"ext4 disk images on one loop device, at a folder inside the library", images("ext4"), false},
      {"tmpfs file systems moved aside and in, at a folder inside the library",
       [] { return std::unique_ptr<DisksInTurn>(new MovedTmpfs); }, false},
      {"XFS disk images on one loop device, at a folder inside the library", images("xfs"), false},
      {"ext4 disk images on one loop device, at the library folder", images("ext4"), true},
      {"tmpfs file systems moved aside and in, at the library folder",
       [] { return std::unique_ptr<DisksInTurn>(new MovedTmpfs); }, true},
      {"XFS disk images on one loop device, at the library folder", images("xfs"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check_disks_in_turn(c);
  }
}

namespace {

// One disk taken away and mounted at its place again as a system mounts it again.
class DiskMountedAgain {
 public:
  virtual ~DiskMountedAgain() = default;
  // Why the disk cannot be made here, or "": it holds a copy of the folder `content`.
  virtual std::string make(const fs::path& work, const fs::path& content) = 0;
  virtual bool mount_at(const fs::path& at) = 0;
  virtual bool take_away() = 0;
  virtual bool mount_again() = 0;
  virtual std::map<std::string, std::string> service_env() const { return {}; }
};

// A disk image on a loop device. While it is away another disk takes its loop device (as a second
// USB stick plugged in first takes the first one's device number) and is mounted elsewhere; the
// disk comes back on another loop device.
class ImageOnAnotherLoop : public DiskMountedAgain {
 public:
  explicit ImageOnAnotherLoop(std::string kind) : kind_(std::move(kind)) {}
  ~ImageOnAnotherLoop() override {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  std::string make(const fs::path& work, const fs::path& content) override {
    loops_.emplace(work / "by-uuid");
    image_ = work / "own.img";
    other_ = work / "other.img";
    elsewhere_ = work / "elsewhere";
    const fs::path other_content = work / "other-content";
    write_wav(other_content / "other.wav", {}, {sine(1700, 0.1, 44100)});
    fs::create_directories(elsewhere_);
    if (auto why = make_image(kind_, image_, content); !why.empty()) return why;
    return make_image(kind_, other_, other_content);
  }
  bool mount_at(const fs::path& at) override {
    at_ = at;
    device_ = loops_->attach(image_);
    return !device_.empty() && mount(device_, at_);
  }
  bool take_away() override { return unmount(at_) && loops_->detach(device_); }
  bool mount_again() override {
    const std::string taken = loops_->attach(other_, device_);
    if (taken.empty() || !mount(taken, elsewhere_)) return false;
    const std::string again = loops_->attach(image_);
    if (again.empty() || again == device_) return false;
    device_ = again;
    return mount(device_, at_);
  }
  std::map<std::string, std::string> service_env() const override { return loops_->service_env(); }

 private:
  bool mount(const std::string& device, const fs::path& at) {
    if (::mount(device.c_str(), at.c_str(), kind_.c_str(), kind_ == "squashfs" ? MS_RDONLY : 0, nullptr) != 0)
      return false;
    mounted_.push_back(at.string());
    return true;
  }
  bool unmount(const fs::path& at) {
    std::erase(mounted_, at.string());
    return ::umount2(at.c_str(), 0) == 0;
  }
  std::string kind_;
  std::optional<LoopDevices> loops_;
  fs::path image_, other_, elsewhere_, at_;
  std::string device_;
  std::vector<std::string> mounted_;
};

// An overlay with no UUID of its own (uuid=null) over a folder of files, its upper layer on a tmpfs
// made anew at each mount, as a live system's is: the id it gives is that of the tmpfs beneath.
class OverlayWithoutUuid : public DiskMountedAgain {
 public:
  ~OverlayWithoutUuid() override {
    for (const auto& place : {at_, layers_})
      if (!place.empty()) ::umount2(place.c_str(), MNT_DETACH);
  }
  std::string make(const fs::path& work, const fs::path& content) override {
    lower_ = content;
    layers_ = work / "layers";
    fs::create_directories(layers_);
    return "";
  }
  bool mount_at(const fs::path& at) override {
    at_ = at;
    return mount_again();
  }
  bool take_away() override { return ::umount2(at_.c_str(), 0) == 0 && ::umount2(layers_.c_str(), 0) == 0; }
  bool mount_again() override {
    if (::mount("tmpfs", layers_.c_str(), "tmpfs", 0, "size=8m") != 0) return false;
    fs::create_directories(layers_ / "upper");
    fs::create_directories(layers_ / "work");
    const std::string options = "lowerdir=" + lower_.string() + ",upperdir=" + (layers_ / "upper").string() +
                                ",workdir=" + (layers_ / "work").string() + ",uuid=null";
    return ::mount("overlay", at_.c_str(), "overlay", 0, options.c_str()) == 0;
  }

 private:
  fs::path lower_, layers_, at_;
};

using AgainCase = DiskCase<DiskMountedAgain>;

void check_disk_mounted_again(const AgainCase& c) {
  LibraryDirs dirs;
  const fs::path content = dirs.dir.path / "content";
  int on_disk = 0;
  for (const char* rel : {"kick_0.wav", "kick_1.wav", "kick_2.wav", "Pads/pad_0.wav", "Pads/pad_1.wav", "Pads/pad_2.wav"})
    write_wav(content / rel, {}, {sine(150.0 + 70 * on_disk++, 0.1, 44100)});
  const fs::path library = dirs.dir.path / "Sounds", at = c.as_library ? library : library / "stick";
  fs::create_directories(at);
  const int local = c.as_library ? 0 : 1;
  if (local) write_wav(library / "local.wav", {}, {sine(900, 0.1, 44100)});
  auto disk = c.make();
  if (auto why = disk->make(dirs.dir.path, content); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(disk->mount_at(at)) << std::strerror(errno);

  auto svc = std::make_unique<ServiceProcess>(dirs.data, dirs.models, disk->service_env());
  ASSERT_TRUE(svc->start().port);
  ASSERT_EQ(svc->post("/library/setup", {{"paths", {library.string()}}})["success"], true);
  ASSERT_EQ(svc->wait_indexed(on_disk + local)["file_count"], on_disk + local);
  const std::string starred = (at / "kick_1.wav").string();
  ASSERT_EQ(svc->post("/favorites", {{"file_path", starred}})["success"], true);
  auto ids_now = [&] {
    std::map<std::string, int64_t> out;
    const json browsed = svc->get("/library/browse?limit=1000");
    for (const auto& f : browsed["data"]["files"]) out[f["file_path"]] = f["id"];
    return out;
  };
  const auto ids = ids_now();
  ASSERT_EQ(ids.size(), size_t(on_disk + local));

  if (c.noted_before) {
    // Each file's mount noted as the version before noted it, the id the disk gives taken for its own.
    stop_service(*svc);
    auto db = sidecar::Db::open((dirs.data / kIndexName).string());
    ASSERT_TRUE(db);
    const auto noted = (*db)->run("UPDATE files SET mount = replace(mount, ' lent:', ' fsid:') WHERE instr(mount, ' lent:') > 0");
    ASSERT_TRUE(noted);
    ASSERT_EQ(*noted, on_disk) << "each file on the disk noted the id it lends";
  }

  // Away: the library is offline, and nothing leaves it.
  ASSERT_TRUE(disk->take_away()) << std::strerror(errno);
  if (c.noted_before) {
    svc = std::make_unique<ServiceProcess>(dirs.data, dirs.models, disk->service_env());
    ASSERT_TRUE(svc->start().port);
  }
  ASSERT_EQ(svc->post("/library/rescan", json::object())["success"], true);
  json st = svc->wait_indexed();
  EXPECT_EQ(st["offline_roots"], json::array({library.string()}));
  EXPECT_FALSE(said(last_scan_log(st), "Removed")) << json(last_scan_log(st)).dump();
  ASSERT_TRUE(disk->mount_again()) << std::strerror(errno);
  EXPECT_EQ(svc->get("/library/status")["data"]["offline_roots"], json::array()) << "online once back, before a scan";
  ASSERT_EQ(svc->post("/library/rescan", json::object())["success"], true);
  st = svc->wait_indexed();
  const auto lines = last_scan_log(st);
  EXPECT_TRUE(said(lines, "Ingestion complete: 0 indexed, " + std::to_string(on_disk + local) + " unchanged, 0 failed"))
      << json(lines).dump();
  EXPECT_FALSE(said(lines, "Removed")) << json(lines).dump();
  EXPECT_EQ(st["unreadable"]["count"], 0) << st["unreadable"].dump();
  EXPECT_EQ(st["offline_roots"], json::array());
  EXPECT_EQ(ids_now(), ids);
  for (const auto& [path, id] : ids) EXPECT_EQ(stream_answer(*svc, id), "206 ") << path;
  EXPECT_EQ(svc->get("/favorites")["data"]["paths"], json::array({starred}));
  stop_service(*svc);
}

}  // namespace

// A disk mounted at its place again is the same disk, whatever device number it has now: a disk
// whose file system gives its device number as its id (squashfs, and FAT; XFS too, whose UUID the
// system publishes), back on another loop device after another disk took its old one, and an
// overlay without a UUID of its own, whose id is its upper layer's (also where the version before
// noted that id as the overlay's own). Its files are found under their ids, starred as before,
// nothing analysed again, nothing refused, and they play.
TEST(LibraryReach, ADiskMountedAgainUnderAnotherNumberKeepsItsFiles) {
  if (auto why = PrivateMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  auto image = [](const char* kind) {
    return [kind] { return std::unique_ptr<DiskMountedAgain>(new ImageOnAnotherLoop(kind)); };
  };
  auto overlay = [] { return std::unique_ptr<DiskMountedAgain>(new OverlayWithoutUuid); };
  const AgainCase cases[] = {
      {"a squashfs disk, with no UUID, as the library folder", image("squashfs"), true},
      {"a squashfs disk, with no UUID, at a folder inside the library", image("squashfs"), false},
      {"an XFS disk, its UUID published, as the library folder", image("xfs"), true},
      {"an overlay without a UUID, as the library folder", overlay, true},
      {"an overlay without a UUID, at a folder inside the library", overlay, false},
      {"an overlay without a UUID, its files noted with the id it lends, as the version before noted them", overlay,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check_disk_mounted_again(c);
  }
}

namespace {

// Files of a tmpfs indexed, their keys then rewritten with `noted_disk` in place of their disk.
void check_mounts_noted_by_earlier_versions(const std::string& noted_disk) {
  LibraryDirs dirs;
  const fs::path library = dirs.dir.path / "Sounds", usb = library / "usb";
  fs::create_directories(usb);
  MovedTmpfs disks;
  ASSERT_EQ(disks.make(dirs.dir.path), "");
  ASSERT_TRUE(disks.put(0, usb)) << std::strerror(errno);
  for (int i = 0; i < 3; ++i) write_wav(usb / ("a_" + std::to_string(i) + ".wav"), {}, {sine(300 + 90 * i, 0.1, 44100)});
  std::map<std::string, int64_t> ids;
  {
    ServiceProcess svc(dirs.data, dirs.models);
    ASSERT_TRUE(svc.start().port);
    ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
    ASSERT_EQ(svc.wait_indexed(3)["file_count"], 3);
    const json browsed = svc.get("/library/browse?limit=1000");
    for (const auto& f : browsed["data"]["files"]) ids[f["file_path"]] = f["id"];
    stop_service(svc);
  }
  const std::string index = (dirs.data / "sonvex-index.sqlite3").string();
  {
    auto db = sidecar::Db::open(index);
    ASSERT_TRUE(db);
    // The mount point and root, as the mount table gives them, and `noted_disk` for the disk.
    auto stripped = (*db)->run("UPDATE files SET mount = substr(mount, 1, instr(mount, ' fsid:') - 1) || ? "
                               "WHERE instr(mount, ' fsid:') > 0",
                               {noted_disk});
    ASSERT_TRUE(stripped);
    ASSERT_EQ(*stripped, 3) << "each file noted its disk";
  }

  // Deleted on its disk while the service was away: the scan at its start sees it gone. The model's
  // arrival may queue a second scan behind it, so the run's whole log is read, not its last scan.
  fs::remove(usb / "a_2.wav");
  ids.erase((usb / "a_2.wav").string());
  ServiceProcess svc(dirs.data, dirs.models);
  ASSERT_TRUE(svc.start().port);
  json st = wait_for_scan_end(svc);
  const std::vector<std::string> run_log = st["log"];
  EXPECT_TRUE(said(run_log, "Removed 1 deleted files")) << st["log"].dump();
  auto lines = last_scan_log(st);
  EXPECT_TRUE(said(lines, "Ingestion complete: 0 indexed, 2 unchanged, 0 failed")) << json(lines).dump();
  std::map<std::string, int64_t> now;
  const json browsed = svc.get("/library/browse?limit=1000");
  for (const auto& f : browsed["data"]["files"]) now[f["file_path"]] = f["id"];
  EXPECT_EQ(now, ids);
  {
    auto db = sidecar::Db::open(index);
    ASSERT_TRUE(db);
    EXPECT_EQ((*db)->scalar("SELECT count(*) FROM files WHERE instr(mount, ' fsid:') > 0").value_or(0), 2);
  }

  // Another disk in its place: the files found before now keep their entries.
  ASSERT_TRUE(disks.put(1, usb)) << std::strerror(errno);
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  st = svc.wait_indexed();
  lines = last_scan_log(st);
  EXPECT_FALSE(said(lines, "Removed")) << json(lines).dump();
  EXPECT_EQ(st["file_count"], 2) << json(lines).dump();
  stop_service(svc);
}

}  // namespace

// An index whose files noted their mount as the last two versions wrote it: without its disk, or
// with a device number for it that another disk holds now. The files are told by their mount's place
// (a device number is no disk's identity), nothing is refused or analysed again, a file deleted on
// its disk leaves, and the next scan notes the disk of each file it finds, so that another disk
// mounted in its place later keeps them.
TEST(LibraryReach, MountsNotedWithoutTheirDiskGainItAtTheNextScan) {
  if (auto why = PrivateMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct stat system_disk {};
  ASSERT_EQ(::stat("/", &system_disk), 0);
  char mounted_number[20];
  std::snprintf(mounted_number, sizeof mounted_number, "%llx", static_cast<unsigned long long>(system_disk.st_dev));
  struct Case {
    const char* what;
    std::string noted_disk;  // what stands for the disk in each file's key, after its place
  };
  const Case cases[] = {
      {"noted without their disk", ""},
      {"noted with a device number another disk holds now", std::string(" dev:") + mounted_number},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    check_mounts_noted_by_earlier_versions(c.noted_disk);
  }
}
