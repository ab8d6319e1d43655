// Library paths are taken as given: a folder whose name ends in a space is that folder, never its
// neighbour without the space. White space around a pasted path is let go only where nothing is
// there by the path as given, neither a folder nor a configured library.
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <vector>

using namespace sidecar_test;
using nlohmann::json;

namespace {

// The library roots of the indexed files, by file name.
json roots_by_file(const ServiceProcess& svc) {
  json out = json::object();
  const json browse = svc.get("/library/browse?limit=1000");
  EXPECT_EQ(browse["success"], true) << browse.dump();
  for (const auto& f : browse["data"]["files"])
    out[fs::path(f["file_path"].get<std::string>()).filename().string()] = f["library_root"];
  return out;
}

}  // namespace

// "/x/Samples" and "/x/Samples " both there: every route that names a library takes the one named.
TEST(PastedPaths, AFolderNameEndingInASpaceIsNotTakenForItsNeighbour) {
  LibraryDirs d;
  const std::string plain = (d.dir.path / "Samples").string(), spaced = plain + " ";
  write_wav(fs::path(plain) / "plain.wav", {22050, 1, 16}, {sine(440, 0.2, 22050)});
  write_wav(fs::path(spaced) / "spaced.wav", {22050, 1, 16}, {sine(660, 0.2, 22050)});
  const std::string moved = (d.dir.path / "Moved").string(), moved_spaced = moved + " ";
  fs::create_directories(moved);
  fs::create_directories(moved_spaced);
  fs::copy_file(fs::path(spaced) / "spaced.wav", fs::path(moved_spaced) / "spaced.wav");

  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  auto setup = svc.post("/library/setup", {{"paths", {spaced}}});
  ASSERT_EQ(setup["success"], true) << setup.dump();
  EXPECT_EQ(setup["data"]["paths"], json({spaced}));
  svc.wait_indexed(1);
  EXPECT_EQ(roots_by_file(svc), json({{"spaced.wav", spaced}}));

  setup = svc.post("/library/setup", {{"paths", {spaced, plain}}});
  ASSERT_EQ(setup["success"], true) << setup.dump();
  EXPECT_EQ(setup["data"]["paths"], json({spaced, plain}));
  svc.wait_indexed(2);
  EXPECT_EQ(roots_by_file(svc), json({{"plain.wav", plain}, {"spaced.wav", spaced}}));

  auto enabled = svc.post("/library/enabled", {{"path", spaced}, {"enabled", false}});
  EXPECT_EQ(enabled["data"]["path"], spaced) << enabled.dump();
  EXPECT_EQ(svc.get("/library/status")["data"]["disabled_roots"], json({spaced}));
  enabled = svc.post("/library/enabled", {{"path", spaced}, {"enabled", true}});
  EXPECT_EQ(enabled["success"], true) << enabled.dump();

  auto rescan = svc.post("/library/rescan", {{"paths", {spaced}}});
  EXPECT_EQ(rescan["success"], true) << rescan.dump();
  svc.wait_indexed(2);

  auto remap = svc.post("/library/remap", {{"old_root", spaced}, {"new_root", moved_spaced}});
  ASSERT_EQ(remap["success"], true) << remap.dump();
  EXPECT_EQ(remap["data"]["new_root"], moved_spaced);
  EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json({moved_spaced, plain}));

  auto removed = svc.post("/library/remove", {{"path", moved_spaced}});
  ASSERT_EQ(removed["success"], true) << removed.dump();
  EXPECT_EQ(removed["data"]["paths"], json({plain}));
  EXPECT_EQ(removed["data"]["removed_files"], 1);
  EXPECT_EQ(roots_by_file(svc), json({{"plain.wav", plain}}));
  stop_service(svc);
}

// Where nothing is there by the path as given, the path without the white space around it is taken
// when a folder or a configured library is there by it; otherwise the path is refused as given.
TEST(PastedPaths, WhiteSpaceAroundAPastedPathIsLetGoOnlyWhereNothingIsThereAsGiven) {
  LibraryDirs d;
  const std::string samples = (d.dir.path / "Samples").string();
  write_wav(fs::path(samples) / "tone.wav", {22050, 1, 16}, {sine(440, 0.2, 22050)});
  struct Case {
    const char* what;
    std::string given;
    std::string taken;  // "" when refused
  };
  const Case cases[] = {
      {"a line break after it", samples + "\n", samples},
      {"spaces and a tab around it", "  " + samples + " \t", samples},
      {"nothing there even without the space", samples + "-gone ", ""},
  };
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int status = 0;
    const json setup = svc.post("/library/setup", {{"paths", {c.given}}}, &status);
    if (c.taken.empty()) {
      EXPECT_EQ(status, 404) << setup.dump();
      EXPECT_EQ(setup["error"], "library_not_found: There is no folder at " + c.given + ".");
    } else {
      EXPECT_EQ(status, 200) << setup.dump();
      EXPECT_EQ(setup["data"]["paths"], json({c.taken})) << setup.dump();
    }
    svc.wait_indexed();
  }
  // A configured library whose folder is not there now is named by its path with a line break too.
  fs::rename(samples, samples + ".away");
  const json removed = svc.post("/library/remove", {{"path", samples + "\n"}});
  EXPECT_EQ(removed["success"], true) << removed.dump();
  EXPECT_EQ(removed["data"]["paths"], json::array());
  stop_service(svc);
}
