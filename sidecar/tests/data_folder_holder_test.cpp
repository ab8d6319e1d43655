// One data folder serves one service: a second one on the same folder is refused
// at start, naming the folder and the process that holds it, and leaves the
// folder as it found it; the folder is free again the moment its service ends,
// however it ends.
#include "library_fixture.h"
#include "service_harness.h"
#include "wire/data_folder_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

using namespace sidecar_test;
using namespace std::chrono_literals;

namespace {

const std::string kLockFile = "sonvex-service.lock";

nlohmann::json library_paths(const ServiceProcess& svc) { return svc.get("/library/setup")["data"]["paths"]; }

}  // namespace

TEST(DataFolderHolder, ASecondServiceIsRefusedAndNamesTheFolderAndTheHolder) {
  LibraryDirs dirs;
  const fs::path first_library = dirs.dir.path / "A", second_library = dirs.dir.path / "B";
  write_wav(first_library / "a.wav", {}, {sine(440, 0.2, 44100)});
  write_wav(second_library / "b.wav", {}, {sine(660, 0.2, 44100)});

  ServiceProcess first(dirs.data, dirs.models);
  ASSERT_TRUE(first.start().port) << first.stderr_text();
  ASSERT_EQ(first.post("/library/setup", {{"paths", {first_library.string()}}})["success"], true);
  first.wait_indexed(1);
  const std::string settings = read_all(dirs.data / "config.json");
  ASSERT_FALSE(settings.empty());

  ServiceProcess second(dirs.data, dirs.models);
  const Started started = second.start(10s);
  EXPECT_FALSE(started.port) << "a second service serves the same folder";
  if (started.port) {
    // What the two would do to each other: the second adds its library, the first writes its own list back.
    second.post("/library/setup", {{"paths", {first_library.string(), second_library.string()}}});
  }
  const auto exited = second.wait_exit(10s);
  ASSERT_TRUE(exited) << "the second service is still running beside the first";
  ASSERT_TRUE(WIFEXITED(*exited)) << *exited;
  EXPECT_EQ(WEXITSTATUS(*exited), 2);
  const std::string program = fs::path(executable_under_test()).filename().string();
  const std::string said = "data folder unusable: " + dirs.data.string() +
                           ": it is in use by another search service (process " + std::to_string(first.pid()) +
                           ", " + program + ")";
  EXPECT_NE(second.stderr_text().find(said), std::string::npos) << said << " in: " << second.stderr_text();

  // The refused one touched nothing: the first still serves its settings, and they are on disk as it left them.
  EXPECT_EQ(read_all(dirs.data / "config.json"), settings);
  EXPECT_EQ(library_paths(first), nlohmann::json::array({first_library.string()}));
  EXPECT_EQ(first.get("/library/status")["data"]["file_count"], 1);
}

// A stop or a crash of the first lets go of the folder with the process: the next service starts at once and
// finds what the first kept.
TEST(DataFolderHolder, TheFolderIsFreeTheMomentItsServiceEnds) {
  const std::pair<const char*, int> ends[] = {{"a stop", SIGTERM}, {"a crash", SIGKILL}};
  for (const auto& [how, sig] : ends) {
    SCOPED_TRACE(how);
    LibraryDirs dirs;
    const fs::path library = dirs.dir.path / "A";
    write_wav(library / "a.wav", {}, {sine(440, 0.2, 44100)});
    {
      ServiceProcess first(dirs.data, dirs.models);
      ASSERT_TRUE(first.start().port) << first.stderr_text();
      EXPECT_EQ(first.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
      first.wait_indexed(1);
      // Held while it runs: the host's look at the folder names it.
      const auto held = data_folder_lock::holder(dirs.data);
      ASSERT_TRUE(held) << "the folder is not held while its service runs";
      EXPECT_EQ(held->pid, first.pid());
      first.signal(sig);
      EXPECT_TRUE(first.wait_exit(10s));
    }
    // The lock file stays behind; the lock does not.
    EXPECT_TRUE(fs::is_regular_file(dirs.data / kLockFile));
    EXPECT_FALSE(data_folder_lock::holder(dirs.data)) << "the folder is still held";
    ServiceProcess next(dirs.data, dirs.models);
    ASSERT_TRUE(next.start().port) << next.stderr_text();
    EXPECT_EQ(library_paths(next), nlohmann::json::array({library.string()}));
    EXPECT_EQ(next.wait_indexed(1)["file_count"], 1);
    stop_service(next);
  }
}

// A lock file that cannot hold the lock stops the service, saying why: running unguarded would let a second
// service in, and a link would put the lock on a file elsewhere.
TEST(DataFolderHolder, ALockFileThatCannotBeUsedStopsTheServiceSayingWhy) {
  struct Case {
    const char* what;
    void (*put_in_place)(const fs::path& lock, const fs::path& elsewhere);
    const char* problem;
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directories(lock); },
       "its lock file cannot be opened (sonvex-service.lock: Is a directory)"},
      {"a link", [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere, lock); },
       "its lock file cannot be opened (sonvex-service.lock: Too many levels of symbolic links)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryDirs dirs;
    fs::create_directories(dirs.data);
    const fs::path elsewhere = dirs.dir.path / "elsewhere";
    c.put_in_place(dirs.data / kLockFile, elsewhere);
    ServiceProcess svc(dirs.data, dirs.models);
    EXPECT_FALSE(svc.start().port);
    const auto exited = svc.wait_exit(10s);
    ASSERT_TRUE(exited);
    ASSERT_TRUE(WIFEXITED(*exited)) << *exited;
    EXPECT_EQ(WEXITSTATUS(*exited), 2);
    const std::string said = "data folder unusable: " + dirs.data.string() + ": " + c.problem;
    EXPECT_NE(svc.stderr_text().find(said), std::string::npos) << said << " in: " << svc.stderr_text();
    EXPECT_FALSE(fs::exists(elsewhere)) << "the lock went through the link";
    EXPECT_FALSE(fs::exists(dirs.data / "sonvex-index.sqlite3")) << "the service went on past its lock";
  }
}

// The lock file removed, or replaced by a rename, while its service runs: the folder is still
// held, a second service is still refused naming the first, and the settings stay the first's.
TEST(DataFolderHolder, ALockFileRemovedOrReplacedUnderItsServiceStillKeepsTheFolder) {
  const std::pair<const char*, void (*)(const fs::path&)> takings[] = {
      {"removed", [](const fs::path& lock) { fs::remove(lock); }},
      {"replaced by a rename",
       [](const fs::path& lock) {
         const fs::path other = lock.string() + ".new";
         std::ofstream(other) << "1\n";
         fs::rename(other, lock);
       }},
  };
  for (const auto& [how, take_away] : takings) {
    SCOPED_TRACE(how);
    LibraryDirs dirs;
    const fs::path first_library = dirs.dir.path / "A", second_library = dirs.dir.path / "B";
    fs::create_directories(first_library);
    fs::create_directories(second_library);
    ServiceProcess first(dirs.data, dirs.models);
    ASSERT_TRUE(first.start().port) << first.stderr_text();
    ASSERT_EQ(first.post("/library/setup", {{"paths", {first_library.string()}}})["success"], true);
    take_away(dirs.data / kLockFile);

    const std::string program = fs::path(executable_under_test()).filename().string();
    const std::string holder = "process " + std::to_string(first.pid()) + ", " + program;
    const auto held = data_folder_lock::holder(dirs.data);
    EXPECT_TRUE(held) << "the host finds the folder free";
    if (held) {
      EXPECT_EQ(data_folder_lock::holder_text(*held), holder);
    }

    ServiceProcess second(dirs.data, dirs.models);
    const Started started = second.start(10s);
    EXPECT_FALSE(started.port) << "a second service serves the same folder";
    if (started.port) {
      second.post("/library/setup", {{"paths", {first_library.string(), second_library.string()}}});
      stop_service(second);
    } else {
      const auto exited = second.wait_exit(10s);
      ASSERT_TRUE(exited && WIFEXITED(*exited)) << second.stderr_text();
      EXPECT_EQ(WEXITSTATUS(*exited), 2);
      const std::string said = "data folder unusable: " + dirs.data.string() +
                               ": it is in use by another search service (" + holder + ")";
      EXPECT_NE(second.stderr_text().find(said), std::string::npos) << said << " in: " << second.stderr_text();
    }
    // The first's next save, and what the next start finds.
    ASSERT_EQ(first.put("/settings/device", {{"resource_usage", 0.5}})["success"], true);
    stop_service(first);
    ServiceProcess next(dirs.data, dirs.models);
    ASSERT_TRUE(next.start().port) << next.stderr_text();
    EXPECT_EQ(library_paths(next), nlohmann::json::array({first_library.string()}));
    EXPECT_EQ(next.get("/settings/device")["data"]["resource_usage"], 0.5);
    stop_service(next);
  }
}

// The folder itself moved away, or the link that names it turned to another, while its service runs:
// a second service on what is now at the path serves it, and the first writes nothing there.
TEST(DataFolderHolder, AServiceWritesNoSettingsIntoAFolderThatTookItsFolderSPlace) {
  struct Case {
    const char* what;
    bool linked;  // the data folder's path is a link to the folder
  };
  const Case cases[] = {{"the folder moved away", false}, {"the link turned to another folder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryDirs dirs;
    const fs::path first_library = dirs.dir.path / "A", second_library = dirs.dir.path / "B";
    fs::create_directories(first_library);
    fs::create_directories(second_library);
    const fs::path first_folder = dirs.dir.path / "first-data", second_folder = dirs.dir.path / "second-data";
    if (c.linked) {
      fs::create_directories(first_folder);
      fs::create_symlink(first_folder, dirs.data);
    }
    ServiceProcess first(dirs.data, dirs.models);
    ASSERT_TRUE(first.start().port) << first.stderr_text();
    ASSERT_EQ(first.post("/library/setup", {{"paths", {first_library.string()}}})["success"], true);
    if (c.linked) {
      fs::create_directories(second_folder);
      fs::remove(dirs.data);
      fs::create_symlink(second_folder, dirs.data);
    } else {
      fs::rename(dirs.data, first_folder);
      fs::create_directories(dirs.data);
    }
    ServiceProcess second(dirs.data, dirs.models);
    ASSERT_TRUE(second.start().port) << second.stderr_text();
    ASSERT_EQ(second.post("/library/setup", {{"paths", {second_library.string()}}})["success"], true);
    second.wait_indexed();  // its scan notes the library's device in the file before the look below
    const std::string seconds = read_all(dirs.data / "config.json");

    const auto refused = first.put("/settings/device", {{"resource_usage", 0.5}});
    EXPECT_NE(refused["success"], true) << refused.dump();
    EXPECT_NE(refused.dump().find("no longer the folder this search service holds"), std::string::npos)
        << refused.dump();
    EXPECT_EQ(read_all(dirs.data / "config.json"), seconds) << "the first wrote into the second's folder";
    EXPECT_EQ(library_paths(second), nlohmann::json::array({second_library.string()}));
    stop_service(first);
    stop_service(second);
  }
}
