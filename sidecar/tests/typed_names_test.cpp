// A file name typed or pasted as a file manager shows it, with its extension,
// finds that file first wherever names count (keyword and blended searches).
#include "flac_fixture.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace sidecar_test;
using nlohmann::json;

TEST(TypedNames, ANameWithItsExtensionFindsThatFileFirst) {
  LibraryDirs dirs;
  const fs::path lib = dirs.dir.path / "Library";
  // Each a sound of its own, so that no two are alike by sound alone.
  const char* wavs[] = {"Voice/goodbye.wav",  "Voice/activated.wav", "Voice/hello-world.wav", "Voice/q1.wav",
                        "Voice/q10.wav",      "Takes/take.2.wav",    "Takes/take.20.wav",     "Foley/door_creak.wav",
                        "Foley/CLAP.WAV",     "Foley/breath.wave",   "Foley/doorSlam.wav",    "Foley/My Door Slam.wav"};
  int n = 0;
  for (const char* name : wavs) {
    ++n;
    write_wav(lib / name, {}, {n % 2 ? sine(90.0 * n, 0.3, 44100) : noise(0.3, 44100, unsigned(n))});
  }
  ConstantFlac door;
  door.frames = 4;
  std::ofstream(lib / "Foley/door.flac", std::ios::binary) << constant_flac(door);
  ++n;

  ServiceProcess svc(dirs.data, dirs.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
  ASSERT_EQ(svc.wait_indexed(n)["file_count"], n);

  struct Case {
    std::string query, first;
  };
  const Case cases[] = {
      {"goodbye.wav", "Voice/goodbye.wav"},
      {"activated.wav", "Voice/activated.wav"},
      {"hello-world.wav", "Voice/hello-world.wav"},
      {"q1.wav", "Voice/q1.wav"},
      {"goodbye.WAV", "Voice/goodbye.wav"},
      {"take.2.wav", "Takes/take.2.wav"},
      {"take.20.wav", "Takes/take.20.wav"},
      {"\"take.2.wav\"", "Takes/take.2.wav"},
      {"door.flac", "Foley/door.flac"},
      {"DOOR.FLAC", "Foley/door.flac"},
      {"clap.wav", "Foley/CLAP.WAV"},
      {"breath.wave", "Foley/breath.wave"},
      {"doorSlam.wav", "Foley/doorSlam.wav"},
      {"my door slam.wav", "Foley/My Door Slam.wav"},
      {"\"My Door Slam.wav\"", "Foley/My Door Slam.wav"},
      // No file has these names: only their words find the file, without the extension.
      {"hello world.wav", "Voice/hello-world.wav"},
      {"door creak.WAV", "Foley/door_creak.wav"},
  };
  for (const char* mode : {"metadata", "hybrid"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode) + " " + c.query);
      auto r = svc.post("/search/text", {{"query", c.query}, {"mode", mode}});
      EXPECT_EQ(r["success"], true) << r.dump();
      EXPECT_FALSE(r["data"].empty()) << "no results";
      if (r["data"].empty()) continue;
      EXPECT_EQ(r["data"][0]["relative_path"], c.first) << r["data"].dump();
    }
  }
  // The extension alone, or a name that is nowhere, finds nothing by name.
  for (const char* query : {".wav", "nowhere.wav"}) {
    auto r = svc.post("/search/text", {{"query", query}, {"mode", "metadata"}});
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_TRUE(r["data"].empty()) << query << ": " << r["data"].dump();
  }
  // A scope still holds: the named file outside it is not shown.
  auto scoped = svc.post("/search/text", {{"query", "door.flac"},
                                         {"mode", "metadata"},
                                         {"library_root", lib.string()},
                                         {"folder_path", "Voice/"}});
  ASSERT_EQ(scoped["success"], true) << scoped.dump();
  EXPECT_TRUE(scoped["data"].empty()) << scoped["data"].dump();
}
