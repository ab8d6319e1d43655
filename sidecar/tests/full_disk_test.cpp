// The data folder on a disk that fills up (a small tmpfs in the test's own mount namespace): the
// files whose index entries cannot be written are named with the reason, the health says the index
// cannot be written until a write succeeds, and a start on the full disk names the full disk.
#include "library_fixture.h"
#include "private_mounts.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

using namespace sidecar_test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const std::string kFull = "the disk holding the index is full";

// Fills the file system holding `folder` with one file, to its last byte; answers the file.
fs::path fill_disk(const fs::path& folder) {
  const fs::path filler = folder / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  const std::string block(64 * 1024, 'x');
  for (size_t size : {block.size(), size_t(512), size_t(1)})
    while (::write(fd, block.data(), size) > 0) {}
  EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
  ::close(fd);
  return filler;
}

// The library's files written beside `count` new ones under New/.
std::set<std::string> write_new_files(const fs::path& library, int count) {
  std::set<std::string> paths;
  for (int k = 0; k < count; ++k) {
    const fs::path file = library / "New" / ("tone_" + std::to_string(k) + ".wav");
    write_wav(file, {22050, 1, 16}, {sine(200 + 25 * k, 0.1, 22050)});
    paths.insert(file.string());
  }
  return paths;
}

// The health as /health and the status's index integrity say it.
struct Health {
  json health, integrity, write_error;
};
Health health_of(const ServiceProcess& svc) {
  const json integrity = svc.get("/library/status")["data"]["index_integrity"];
  return {svc.get("/health")["data"]["status"], integrity["status"], integrity["write_error"]};
}

}  // namespace

// A rescan that finds 40 new files while the data folder's disk is full: each is named in
// `unreadable` with the reason, and the health says the index cannot be written; once there is room
// again, the next rescan indexes them and the health is good again.
TEST(FullDisk, FilesWhoseEntriesCannotBeWrittenAreToldAndTheHealthSaysSo) {
  if (auto why = PrivateMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  LibraryDirs d;
  PrivateMounts mounts;
  fs::create_directories(d.data);
  ASSERT_TRUE(mounts.tmpfs(d.data, "4m")) << std::strerror(errno);
  const fs::path library = d.dir.path / "Library";
  write_wav(library / "first.wav", {22050, 1, 16}, {sine(440, 0.2, 22050)});
  write_wav(library / "second.wav", {22050, 1, 16}, {sine(660, 0.2, 22050)});

  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
  ASSERT_EQ(svc.wait_indexed(2)["file_count"], 2);
  const Health before = health_of(svc);
  EXPECT_EQ(before.health, "ok");
  EXPECT_EQ(before.integrity, "ok");

  const fs::path filler = fill_disk(d.data);
  const std::set<std::string> added = write_new_files(library, 40);
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  json st = svc.wait_indexed();
  EXPECT_EQ(st["file_count"], 2) << st["log"].dump();
  const json& unreadable = st["unreadable"];
  EXPECT_EQ(unreadable["count"], 40) << unreadable.dump();
  std::set<std::string> told;
  for (const auto& f : unreadable["files"]) {
    told.insert(f["path"].get<std::string>());
    EXPECT_NE(f["reason"].get<std::string>().find(kFull), std::string::npos) << f.dump();
  }
  EXPECT_EQ(told, added);
  const Health full = health_of(svc);
  EXPECT_EQ(full.health, "unwritable");
  EXPECT_EQ(full.integrity, "unwritable");
  EXPECT_EQ(full.write_error, kFull);

  // Room again: the next write that succeeds ends it.
  fs::remove(filler);
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  st = svc.wait_indexed(42);
  EXPECT_EQ(st["file_count"], 42) << st["log"].dump();
  EXPECT_EQ(st["unreadable"]["count"], 0) << st["unreadable"].dump();
  const Health after = health_of(svc);
  EXPECT_EQ(after.health, "ok");
  EXPECT_EQ(after.integrity, "ok");
  EXPECT_TRUE(after.write_error.is_null()) << after.write_error.dump();
  stop_service(svc);
}

// A start on a data disk with no room left: SQLite cannot size the index's shared-memory file and
// says "disk I/O error"; the service names the full disk as the data folder's problem, which the
// window shows, and leaves the index as it is.
TEST(FullDisk, AStartOnAFullDataDiskNamesTheFullDisk) {
  if (auto why = PrivateMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  LibraryDirs d;
  PrivateMounts mounts;
  fs::create_directories(d.data);
  ASSERT_TRUE(mounts.tmpfs(d.data, "4m")) << std::strerror(errno);
  const fs::path library = d.dir.path / "Library";
  write_wav(library / "first.wav", {22050, 1, 16}, {sine(440, 0.2, 22050)});
  {
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
    ASSERT_EQ(svc.wait_indexed(1)["file_count"], 1);
    stop_service(svc);
  }
  const fs::path index = d.data / "sonvex-index.sqlite3";
  // SQLite builds its shared-memory file anew from the index and its log when it is missing.
  fs::remove(index.string() + "-shm");
  const std::string kept = read_all(index);
  fill_disk(d.data);

  ServiceProcess svc(d.data, d.models);
  EXPECT_FALSE(svc.start().port);
  const auto exited = svc.wait_exit(10s);
  ASSERT_TRUE(exited) << svc.stderr_text();
  EXPECT_TRUE(WIFEXITED(*exited) && WEXITSTATUS(*exited) == 2) << *exited;
  const std::string said = "data folder unusable: " + d.data.string() + ": the disk holding it is full";
  EXPECT_NE(svc.stderr_text().find(said), std::string::npos) << said << " in: " << svc.stderr_text();
  EXPECT_EQ(read_all(index), kept) << "the index is left as it is";
  EXPECT_FALSE(fs::exists(index.string() + ".unreadable"));
}

// Fingerprints refreshed after a move while the data folder's disk is full: the request answers
// that the index could not take them, never a count of 0 refreshed as if none had changed.
TEST(FullDisk, FingerprintsTheIndexCannotTakeAreNotCountedAsRefreshed) {
  if (auto why = PrivateMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  LibraryDirs d;
  PrivateMounts mounts;
  fs::create_directories(d.data);
  ASSERT_TRUE(mounts.tmpfs(d.data, "4m")) << std::strerror(errno);
  const fs::path library = d.dir.path / "Library";
  const std::set<std::string> files = write_new_files(library, 3);
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
  ASSERT_EQ(svc.wait_indexed(3)["file_count"], 3);

  // A copy that kept the sounds but not their times.
  for (const auto& f : files) fs::last_write_time(f, fs::last_write_time(f) - std::chrono::hours(24));
  const fs::path filler = fill_disk(d.data);
  int status = 0;
  const json reply = svc.post("/library/rehash", {{"path", library.string()}}, &status);
  EXPECT_EQ(status, 500) << reply.dump();
  EXPECT_EQ(reply["success"], false) << reply.dump();
  EXPECT_TRUE(reply["data"].is_null()) << reply.dump();
  const Health full = health_of(svc);
  EXPECT_EQ(full.health, "unwritable");
  EXPECT_EQ(full.write_error, kFull);

  fs::remove(filler);
  const json again = svc.post("/library/rehash", {{"path", library.string()}}, &status);
  EXPECT_EQ(status, 200) << again.dump();
  EXPECT_EQ(again["data"]["refreshed"], 3) << again.dump();
  stop_service(svc);
}
