// Files indexing cannot read are counted and named with their reason in the
// library status, and leave the list once they are read or gone.
#include "library_fixture.h"
#include "unreadable_files.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>

using namespace sidecar_test;
using nlohmann::json;

namespace {

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// path → reason, as the status lists them.
std::map<std::string, std::string> listed(const json& status) {
  std::map<std::string, std::string> out;
  for (const auto& f : status["unreadable"]["files"]) out[f["path"].get<std::string>()] = f["reason"].get<std::string>();
  return out;
}

std::set<std::string> keys(const std::map<std::string, std::string>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

}  // namespace

TEST(UnreadableFiles, CountedWithReasonsUntilReadableOrGone) {
  LibraryDirs d;
  const fs::path lib = d.dir.path / "Library", other = d.dir.path / "Other";
  write_wav(lib / "good/tone.wav", {}, {sine(440, 0.3, 44100)});
  write_wav(lib / "good/hiss.wav", {}, {noise(0.3, 44100, 1)});
  fs::create_directories(lib / "bad");
  ASSERT_TRUE(run_sox({"-n", "-b", "8", (lib / "bad/eight_bit.wav").string(), "synth", "0.2", "sine", "440"}));
  ASSERT_TRUE(run_sox({"-n", "-t", "aiff", (lib / "bad/really_aiff.wav").string(), "synth", "0.2", "sine", "330"}));
  ASSERT_TRUE(run_sox({"-n", "-t", "aiff", (lib / "bad/really_aiff.flac").string(), "synth", "0.2", "sine", "330"}));
  // A good file's first 20 bytes: the RIFF header and the start of its fmt chunk.
  write_bytes(lib / "bad/cut_header.wav", read_bytes(lib / "good/tone.wav").substr(0, 20));
  write_bytes(lib / "bad/empty.wav", "");
  write_bytes(lib / "bad/junk.flac", "fLaC" + std::string(40, '\x7f'));
  write_bytes(other / "broken.wav", "RIFF....WAVEjunk");
  write_wav(other / "fine.wav", {}, {sine(220, 0.3, 44100)});

  // What each file must be refused for: the reader's own words.
  const std::map<std::string, std::string> reasons = {
      {(lib / "bad/eight_bit.wav").string(), "bit depth 8"},
      {(lib / "bad/really_aiff.wav").string(), "not a RIFF/WAVE file"},
      // Named for the format it claims to be.
      {(lib / "bad/really_aiff.flac").string(), "not a FLAC file"},
      {(lib / "bad/cut_header.wav").string(), "cut short"},
      {(lib / "bad/empty.wav").string(), "too short"},
      {(lib / "bad/junk.flac").string(), "FLAC"},
      {(other / "broken.wav").string(), "WAV header"},
  };

  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string(), other.string()}}})["success"], true);
  auto st = svc.wait_indexed(3);
  ASSERT_EQ(st["file_count"], 3) << st.dump();
  ASSERT_EQ(st["unreadable"]["count"], reasons.size()) << st["unreadable"].dump();
  auto now = listed(st);
  EXPECT_EQ(keys(now), keys(reasons));
  for (const auto& [path, part] : reasons)
    EXPECT_NE(now[path].find(part), std::string::npos) << path << ": " << now[path];

  // Mended, deleted, or still broken; only the library that was rescanned settles.
  write_wav(lib / "bad/eight_bit.wav", {}, {sine(440, 0.2, 44100)});
  fs::remove(lib / "bad/really_aiff.wav");
  fs::remove(other / "broken.wav");
  ASSERT_EQ(svc.post("/library/rescan", {{"paths", {lib.string()}}})["success"], true);
  st = svc.wait_indexed(4);
  EXPECT_EQ(st["file_count"], 4) << st.dump();
  EXPECT_EQ(keys(listed(st)), (std::set<std::string>{(lib / "bad/cut_header.wav").string(),
                                                     (lib / "bad/empty.wav").string(),
                                                     (lib / "bad/junk.flac").string(),
                                                     (lib / "bad/really_aiff.flac").string(),
                                                     (other / "broken.wav").string()}));
  EXPECT_EQ(st["unreadable"]["count"], 5);

  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  st = svc.wait_indexed(4);
  EXPECT_EQ(st["unreadable"]["count"], 4) << st["unreadable"].dump();
  EXPECT_FALSE(listed(st).contains((other / "broken.wav").string()));

  // A library taken out of the list takes its unreadable files with it.
  ASSERT_EQ(svc.post("/library/remove", {{"path", lib.string()}})["success"], true);
  st = svc.get("/library/status")["data"];
  EXPECT_EQ(st["unreadable"], (json{{"count", 0}, {"files", json::array()}}));
}

TEST(UnreadableFiles, ManyAreCountedInFullButListedInPart) {
  LibraryDirs d;
  const fs::path lib = d.dir.path / "Library";
  const size_t broken = sidecar::UnreadableFiles::kListed + 50;
  for (size_t i = 0; i < broken; ++i) write_bytes(lib / ("take_" + std::to_string(1000 + i) + ".wav"), "RIFF");
  write_wav(lib / "fine.wav", {}, {sine(220, 0.3, 44100)});
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
  auto st = svc.wait_indexed(1);
  EXPECT_EQ(st["unreadable"]["count"], broken);
  const auto& files = st["unreadable"]["files"];
  ASSERT_EQ(files.size(), sidecar::UnreadableFiles::kListed);
  // The first by name, in order.
  EXPECT_EQ(files[0]["path"], (lib / "take_1000.wav").string());
  EXPECT_EQ(files[sidecar::UnreadableFiles::kListed - 1]["path"],
            (lib / ("take_" + std::to_string(1000 + sidecar::UnreadableFiles::kListed - 1) + ".wav")).string());
}

// Every file the scan meets and cannot index is named with its reason at every rescan, normal or
// forced: an indexed file that may no longer be read (it is kept, and a normal rescan takes it for
// unchanged by its size and time), and new entries named as sound files that are none: a named
// pipe, a socket, a link to a device, a link that leads round in a loop. Once they are mended or
// gone, the next rescan lists none of them.
TEST(UnreadableFiles, EveryFileTheScanCannotIndexIsListedAtEveryRescan) {
  if (auto why = services_read_as_modes_allow(); !why.empty()) GTEST_SKIP() << why;
  LibraryDirs d;
  const fs::path lib = d.dir.path / "Library";
  write_wav(lib / "fine.wav", {}, {sine(220, 0.3, 44100)});
  write_wav(lib / "locked.wav", {}, {sine(330, 0.3, 44100)});
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
  ASSERT_EQ(svc.wait_indexed(2)["file_count"], 2);

  fs::permissions(lib / "locked.wav", fs::perms::none);
  ASSERT_EQ(::mkfifo((lib / "pipe.wav").c_str(), 0644), 0) << std::strerror(errno);
  {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0) << std::strerror(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string at = (lib / "socket.wav").string();
    ASSERT_LT(at.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, at.c_str(), at.size() + 1);
    const int bound = ::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::close(sock);
    ASSERT_EQ(bound, 0) << std::strerror(errno);
  }
  fs::create_symlink("/dev/null", lib / "device.wav");
  fs::create_symlink("loop.wav", lib / "loop.wav");
  struct Row {
    const char* name;
    const char* reason;  // a part of the reason it is listed with
  };
  const Row rows[] = {
      {"locked.wav", std::strerror(EACCES)},
      {"pipe.wav", "not a regular file (a named pipe)"},
      {"socket.wav", "not a regular file (a socket)"},
      {"device.wav", "not a regular file (a character device)"},
      {"loop.wav", "a link that leads round in a loop"},
  };
  for (const bool force : {false, false, true}) {
    SCOPED_TRACE(force ? "a forced rescan" : "a normal rescan");
    ASSERT_EQ(svc.post("/library/rescan", {{"force", force}})["success"], true);
    const json st = svc.wait_indexed();
    EXPECT_EQ(st["file_count"], 2) << "the unreadable file is kept";
    EXPECT_EQ(st["unreadable"]["count"], std::size(rows)) << st["unreadable"].dump();
    const auto now = listed(st);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      const std::string path = (lib / row.name).string();
      EXPECT_TRUE(now.contains(path)) << st["unreadable"].dump();
      if (now.contains(path)) {
        EXPECT_NE(now.at(path).find(row.reason), std::string::npos) << now.at(path);
      }
    }
  }

  fs::permissions(lib / "locked.wav", fs::perms::owner_read | fs::perms::owner_write);
  for (const char* gone : {"pipe.wav", "socket.wav", "device.wav", "loop.wav"}) fs::remove(lib / gone);
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  const json st = svc.wait_indexed();
  EXPECT_EQ(st["unreadable"], (json{{"count", 0}, {"files", json::array()}}));
  EXPECT_EQ(st["file_count"], 2);
}

// The indexed files beneath a folder the service cannot read are kept, and counted and named
// as unreadable with the folder's reason at every rescan, as a file it cannot read is; once the
// folder can be read again, the next rescan lists none of them.
TEST(UnreadableFiles, FilesBeneathAFolderThatCannotBeReadAreListedWithItsReason) {
  if (auto why = services_read_as_modes_allow(); !why.empty()) GTEST_SKIP() << why;
  LibraryDirs d;
  const fs::path lib = d.dir.path / "Library";
  write_wav(lib / "open.wav", {}, {sine(220, 0.3, 44100)});
  const std::vector<fs::path> locked = {lib / "Locked/one.wav", lib / "Locked/two.wav", lib / "Locked/Deeper/three.wav"};
  for (size_t i = 0; i < locked.size(); ++i) write_wav(locked[i], {}, {sine(330 + 110 * double(i), 0.3, 44100)});
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
  ASSERT_EQ(svc.wait_indexed(4)["file_count"], 4);

  fs::permissions(lib / "Locked", fs::perms::none);
  for (const bool force : {false, false, true}) {
    SCOPED_TRACE(force ? "a forced rescan" : "a normal rescan");
    ASSERT_EQ(svc.post("/library/rescan", {{"force", force}})["success"], true);
    const json st = svc.wait_indexed();
    EXPECT_EQ(st["file_count"], 4) << "the files beneath it are kept";
    EXPECT_EQ(st["unreadable"]["count"], locked.size()) << st["unreadable"].dump();
    const auto now = listed(st);
    for (const auto& path : locked) {
      SCOPED_TRACE(path.string());
      ASSERT_TRUE(now.contains(path.string())) << st["unreadable"].dump();
      EXPECT_NE(now.at(path.string()).find("Locked could not be read (" + std::string(std::strerror(EACCES)) + ")"),
                std::string::npos)
          << now.at(path.string());
    }
  }

  fs::permissions(lib / "Locked", fs::perms::owner_all);
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  const json st = svc.wait_indexed();
  EXPECT_EQ(st["unreadable"], (json{{"count", 0}, {"files", json::array()}}));
  EXPECT_EQ(st["file_count"], 4);
}
