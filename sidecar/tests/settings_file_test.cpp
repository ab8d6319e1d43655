// config.json, the settings file that lists the libraries. No settings file that was lost, set
// aside or replaced takes a library's files from the index; only a removal the user asked for does.
// (One that is there but cannot be read stops the service: see the data folder's cases.)
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

using namespace sidecar_test;
using nlohmann::json;

// The files of a library the settings no longer list stay in the index until the user removes the
// library: a settings file deleted, replaced or set aside is no removal. Two starts after it, with
// a settings change between (which writes a new config.json), every file is still there, and set
// up again the libraries need nothing analysed.
TEST(SettingsFile, ALostOrReplacedSettingsFileTakesNoFilesFromTheIndex) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& config, const json& written)> change;
  };
  const Case cases[] = {
      {"deleted", [](const fs::path& config, const json&) { fs::remove(config); }},
      {"replaced by one without the second library",
       [](const fs::path& config, const json& written) {
         json older = written;
         older["library_roots"].erase(1);
         std::ofstream(config, std::ios::trunc) << older.dump(2);
       }},
      {"cut short, so it does not parse",
       [](const fs::path& config, const json&) { std::ofstream(config, std::ios::trunc) << "{ half written"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryDirs d;
    std::vector<std::string> roots;
    for (const char* name : {"First", "Second"}) {
      roots.push_back((d.dir.path / name).string());
      for (int k = 0; k < 2; ++k)
        write_wav(d.dir.path / name / (std::string(name) + "_tone" + std::to_string(k) + ".wav"), {22050, 1, 16},
                  {sine(300 + 150 * double(roots.size()) + 40 * k, 0.2, 22050)});
    }
    const std::string starred = roots[1] + "/Second_tone0.wav";
    {
      ServiceProcess svc(d.data, d.models);
      ASSERT_TRUE(svc.start().port);
      ASSERT_EQ(svc.post("/library/setup", {{"paths", roots}})["success"], true);
      ASSERT_EQ(svc.wait_indexed(4)["file_count"], 4);
      ASSERT_EQ(svc.post("/favorites", {{"file_path", starred}})["success"], true);
      stop_service(svc);
    }
    const fs::path config = d.data / "config.json";
    c.change(config, json::parse(read_all(config)));
    {
      ServiceProcess svc(d.data, d.models);
      ASSERT_TRUE(svc.start().port) << svc.stderr_text();
      auto changed = svc.put("/settings/device", {{"resource_usage", 0.5}});
      ASSERT_EQ(changed["success"], true) << changed.dump();
      stop_service(svc);
    }
    for (int start = 0; start < 2; ++start) {
      ServiceProcess svc(d.data, d.models);
      ASSERT_TRUE(svc.start().port) << svc.stderr_text();
      auto st = svc.wait_indexed();
      EXPECT_EQ(svc.get("/health")["data"]["audio_files_count"], 4) << st["log"].dump();
      EXPECT_FALSE(log_has(st, "Removal of")) << st["log"].dump();
      EXPECT_FALSE(log_has(st, "Removed")) << st["log"].dump();
      stop_service(svc);
    }
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port);
    ASSERT_EQ(svc.post("/library/setup", {{"paths", roots}})["success"], true);
    auto st = svc.wait_indexed(4);
    EXPECT_EQ(st["file_count"], 4);
    EXPECT_TRUE(log_has(st, "Ingestion complete: 0 indexed, 4 unchanged")) << st["log"].dump();
    EXPECT_EQ(svc.get("/favorites")["data"]["paths"], json::array({starred}));
  }
}
