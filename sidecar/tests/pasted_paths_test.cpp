// Library paths are taken as given: a folder whose name ends in a space is that folder, never its
// neighbour without the space. White space around a pasted path is let go only where nothing is
// there by the path as given, neither a folder nor a configured library, and only where that names
// one place and keeps every name. The settings file's library paths are read the same way.
#include "library_fixture.h"
#include "sqlite_db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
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

// Letting white space go never empties a name (so never climbs to the folder above) and never
// chooses between two folders: nothing changes, and the answer names what is there.
TEST(PastedPaths, WhiteSpaceLetGoNeverEmptiesANameNorChoosesBetweenFolders) {
  LibraryDirs d;
  const fs::path w = d.dir.path / "W";
  const std::string L = (w / "L").string(), trail = (w / "Trail").string(), trail_spaced = trail + " ";
  write_wav(fs::path(L) / "l.wav", {22050, 1, 16}, {sine(440, 0.2, 22050)});
  write_wav(fs::path(trail) / "plain.wav", {22050, 1, 16}, {sine(550, 0.2, 22050)});
  write_wav(fs::path(trail_spaced) / "spaced.wav", {22050, 1, 16}, {sine(660, 0.2, 22050)});
  auto quoted = [](const std::string& p) { return "\"" + p + "\""; };
  auto names = [&](const json& reply, const std::vector<std::string>& there) {
    const std::string error = reply["error"].is_string() ? reply["error"].get<std::string>() : "";
    for (const auto& p : there) EXPECT_NE(error.find(quoted(p)), std::string::npos) << p << " is not named: " << reply.dump();
  };

  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  struct Refused {
    const char* what;
    std::string given;
    std::vector<std::string> there;
  };
  const Refused setups[] = {
      {"a last name of spaces", L + "/  ", {L}},
      {"a last name of a line break", L + "/\n", {L}},
      {"a last name of spaces after a dot", L + "/. ", {}},
      {"a parent after a name", L + "/x/.. ", {}},
      {"two folders it could name", trail + " \n", {trail, trail_spaced}},
      {"two folders it could name, white space before it", " " + trail + " \t", {trail, trail_spaced}},
  };
  for (const auto& c : setups) {
    SCOPED_TRACE(c.what);
    int status = 0;
    const json setup = svc.post("/library/setup", {{"paths", {c.given}}}, &status);
    EXPECT_EQ(status == 404 || status == 400, true) << setup.dump();
    if (!c.there.empty()) names(setup, c.there);
    EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json::array());
  }

  const json setup = svc.post("/library/setup", {{"paths", {L, trail, trail_spaced}}});
  ASSERT_EQ(setup["success"], true) << setup.dump();
  svc.wait_indexed(3);
  const json before = roots_by_file(svc);
  EXPECT_EQ(before, json({{"l.wav", L}, {"plain.wav", trail}, {"spaced.wav", trail_spaced}}));
  struct Ask {
    std::string route;
    json body;
  };
  const Refused named[] = {
      {"a last name of spaces", L + "/   ", {L}},
      {"a last name of a line break", L + "/\n", {L}},
      {"two libraries it could name", trail + " \n", {trail, trail_spaced}},
  };
  for (const auto& c : named) {
    const Ask asks[] = {
        {"/library/remove", {{"path", c.given}}},
        {"/library/ignore", {{"path", c.given}, {"ignored", true}}},
        {"/library/enabled", {{"path", c.given}, {"enabled", false}}},
        {"/library/rehash", {{"path", c.given}}},
        {"/library/remap", {{"old_root", c.given}, {"new_root", (w / "Elsewhere").string()}, {"force", true}}},
    };
    for (const auto& a : asks) {
      SCOPED_TRACE(std::string(c.what) + " " + a.route);
      int status = 0;
      const json reply = svc.post(a.route, a.body, &status);
      EXPECT_EQ(status, 404) << reply.dump();
      EXPECT_EQ(reply["error"].is_string() && reply["error"].get<std::string>().rfind("library_not_found: ", 0) == 0, true)
          << reply.dump();
      names(reply, c.there);
      const json status_now = svc.get("/library/status")["data"];
      EXPECT_EQ(status_now["library_roots"], json({L, trail, trail_spaced}));
      EXPECT_EQ(status_now["ignored_roots"], json::array());
      EXPECT_EQ(status_now["disabled_roots"], json::array());
      EXPECT_EQ(roots_by_file(svc), before);
    }
  }
  // Named exactly, each is the one removed.
  const json removed = svc.post("/library/remove", {{"path", trail}});
  ASSERT_EQ(removed["success"], true) << removed.dump();
  EXPECT_EQ(removed["data"]["removed_files"], 1);
  EXPECT_EQ(roots_by_file(svc), json({{"l.wav", L}, {"spaced.wav", trail_spaced}}));
  stop_service(svc);
}

// config.json's library paths, edited by hand, are read as a request's are; a library set up under
// a name ending in a space keeps it, its folder away and a neighbour without the space there.
TEST(PastedPaths, LibraryPathsInASettingsFileAreReadAsARequestsAre) {
  LibraryDirs d;
  const fs::path w = d.dir.path / "W";
  const std::string lib_a = (w / "libA").string(), lib_d = (w / "libD").string(), away = (w / "Away ").string();
  write_wav(fs::path(lib_a) / "a.wav", {22050, 1, 16}, {sine(440, 0.2, 22050)});
  write_wav(fs::path(lib_d) / "d.wav", {22050, 1, 16}, {sine(550, 0.2, 22050)});
  write_wav(fs::path(away) / "away.wav", {22050, 1, 16}, {sine(660, 0.2, 22050)});
  {
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    ASSERT_EQ(svc.post("/library/setup", {{"paths", {away}}})["success"], true);
    svc.wait_indexed(1);
    stop_service(svc);
  }
  // The library's folder is away; a neighbour without the space stands there.
  fs::rename(away, (w / "Away elsewhere").string());
  fs::create_directories(w / "Away");
  json config = json::parse(std::ifstream(d.data / "config.json"));
  config["library_roots"].push_back({{"path", lib_d + "\n"}});
  config["library_roots"].push_back(lib_a + "/");
  config["library_roots"].push_back({{"path", lib_a}});
  std::ofstream(d.data / "config.json", std::ios::trunc) << config.dump(2);

  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  const json status = svc.wait_indexed(3);
  EXPECT_EQ(status["library_roots"], json({away, lib_d, lib_a})) << status.dump();
  EXPECT_EQ(status["offline_roots"], json({away}));
  EXPECT_TRUE(log_has(status, "Settings: the library path \"" + lib_d + "\\n\" is read as " + lib_d)) << status.dump();
  EXPECT_EQ(roots_by_file(svc), json({{"away.wav", away}, {"a.wav", lib_a}, {"d.wav", lib_d}}));
  const json ignored = svc.post("/library/ignore", {{"path", lib_a}, {"ignored", true}});
  EXPECT_EQ(ignored["success"], true) << ignored.dump();
  EXPECT_EQ(svc.get("/library/status")["data"]["ignored_roots"], json({lib_a}));
  const json removed = svc.post("/library/remove", {{"path", lib_d}});
  ASSERT_EQ(removed["success"], true) << removed.dump();
  EXPECT_EQ(removed["data"]["removed_files"], 1);
  stop_service(svc);
}

// A settings path with a trailing slash, as a hand edit leaves it, was indexed under that spelling
// (its files' paths holding a doubled slash). Read as its library now, the files keep their ids,
// their favourites and their favourite folders, and are not indexed a second time.
TEST(PastedPaths, FilesIndexedUnderASettingsPathSpeltOtherwiseStayWithTheirLibrary) {
  LibraryDirs d;
  const std::string lib = (d.dir.path / "W" / "libA").string();
  write_wav(fs::path(lib) / "a.wav", {22050, 1, 16}, {sine(440, 0.2, 22050)});
  write_wav(fs::path(lib) / "Sub" / "b.wav", {22050, 1, 16}, {sine(550, 0.2, 22050)});
  auto ids_by_file = [](const ServiceProcess& svc) {
    std::map<std::string, json> out;
    for (const auto& f : svc.get("/library/browse?limit=100")["data"]["files"])
      out[f["file_path"].get<std::string>()] = {f["id"], f["library_root"]};
    return out;
  };
  std::map<std::string, json> before;
  {
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib}}})["success"], true);
    svc.wait_indexed(2);
    before = ids_by_file(svc);
    ASSERT_EQ(svc.post("/favorites", {{"file_path", lib + "/a.wav"}})["success"], true);
    ASSERT_EQ(svc.post("/favorites/folder", {{"library_root", lib}, {"folder_path", "Sub/"}})["success"], true);
    stop_service(svc);
  }
  {
    auto db = sidecar::Db::open((d.data / "sonvex-index.sqlite3").string());
    ASSERT_TRUE(db) << db.error();
    const std::string spelt = lib + "/";
    for (const auto& [sql, params] : std::vector<std::pair<std::string, std::vector<sidecar::SqlValue>>>{
             {"UPDATE files SET library_root = ?, file_path = ? || relative_path", {spelt, spelt + "/"}},
             {"UPDATE fav_files SET file_path = ? || substr(file_path, ?)", {spelt + "/", int64_t(lib.size() + 2)}},
             {"UPDATE fav_folders SET library_root = ?", {spelt}}})
      ASSERT_TRUE((*db)->run(sql, params)) << sql;
  }
  json config = json::parse(std::ifstream(d.data / "config.json"));
  config["library_roots"][0]["path"] = lib + "/";
  std::ofstream(d.data / "config.json", std::ios::trunc) << config.dump(2);

  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  const json status = svc.wait_indexed(2);
  EXPECT_EQ(status["library_roots"], json({lib}));
  EXPECT_EQ(status["file_count"], 2) << status.dump();
  EXPECT_EQ(ids_by_file(svc), before);
  const json favourites = svc.get("/library/browse?limit=100&favorites_only=true");
  std::set<std::string> starred;
  for (const auto& f : favourites["data"]["files"]) starred.insert(f["relative_path"].get<std::string>());
  EXPECT_EQ(starred, (std::set<std::string>{"a.wav", "Sub/b.wav"})) << favourites.dump();
  stop_service(svc);
}
