// A folder belongs to one library however it is reached (links followed), and what names a library
// (a favourite folder, an exclusion, a folder filed in a collection) names it exactly as it is set up
// and matches its files byte for byte.
#include "library_fixture.h"
#include "sqlite_db.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

using namespace sidecar_test;
using nlohmann::json;

namespace {

std::set<std::string> relative_paths(const json& rows) {
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(r["relative_path"].get<std::string>());
  return out;
}

// A service set up on a library of the named sounds, each a tone of its own, and indexed.
struct ToneLibrary {
  LibraryDirs d;
  fs::path lib = d.dir.path / "Library";
  std::unique_ptr<ServiceProcess> svc;
  explicit ToneLibrary(const std::vector<std::string>& files) {
    double hz = 55;
    for (const auto& f : files) write_wav(lib / f, {22050, 1, 16}, {sine(hz += 15, 0.3, 22050)});
    svc = std::make_unique<ServiceProcess>(d.data, d.models);
    EXPECT_TRUE(svc->start().port) << svc->stderr_text();
    EXPECT_EQ(svc->post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
    svc->wait_indexed(int64_t(files.size()));
  }
};

std::string error_of(const json& reply) { return reply["error"].is_string() ? reply["error"].get<std::string>() : ""; }

}  // namespace

// The same folder, or one inside or around another, reached through a link: refused, naming the
// other, on setup and on a move; the folder's files are indexed once.
TEST(OneFolderOneLibrary, ALinkedFolderIsRefusedAsTheLibraryItLeadsTo) {
  LibraryDirs d;
  const fs::path real = d.dir.path / "Real", other = d.dir.path / "Other", links = d.dir.path / "Links";
  write_wav(real / "kick.wav", {22050, 1, 16}, {sine(55, 0.3, 22050)});
  write_wav(real / "Sub/hat.wav", {22050, 1, 16}, {noise(0.2, 22050, 5)});
  write_wav(other / "door.wav", {22050, 1, 16}, {sine(300, 0.3, 22050)});
  fs::create_directories(links);
  fs::create_directory_symlink(real, links / "to-real");
  fs::create_directory_symlink(real / "Sub", links / "to-sub");
  fs::create_directory_symlink(d.dir.path, links / "to-around");
  const std::string R = real.string(), O = other.string(), to_real = (links / "to-real").string(),
                    to_sub = (links / "to-sub").string(), around = (links / "to-around").string();

  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::string other;  // the library the refusal names beside the one refused
  };
  const Case cases[] = {
      {"a link to it after it", {R, to_real}, R},
      {"a link to it before it", {to_real, R}, to_real},
      {"a link to a folder inside it", {R, to_sub}, R},
      {"a link to a folder around it", {R, around}, R},
      {"its folder through a link, and a link to its subfolder", {to_real, to_sub}, to_real},
      {"itself with a trailing slash and a link", {R + "/", to_real}, R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int status = 0;
    const json setup = svc.post("/library/setup", {{"paths", c.paths}}, &status);
    EXPECT_EQ(status, 409) << setup.dump();
    EXPECT_EQ(error_of(setup).rfind("library_overlaps: ", 0), 0u) << setup.dump();
    EXPECT_NE(error_of(setup).find(c.other), std::string::npos) << setup.dump();
    EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json::array()) << "nothing was set up";
  }

  ASSERT_EQ(svc.post("/library/setup", {{"paths", {R, O}}})["success"], true);
  EXPECT_EQ(svc.wait_indexed(3)["file_count"], 3);
  // A library moved onto another's folder, or into or around it, through a link.
  for (const std::string& to : {to_real, to_sub, around}) {
    SCOPED_TRACE("moved to " + to);
    int status = 0;
    const json moved = svc.post("/library/remap", {{"old_root", O}, {"new_root", to}, {"force", true}}, &status);
    EXPECT_EQ(status, 409) << moved.dump();
    EXPECT_EQ(error_of(moved).rfind("library_overlaps: ", 0), 0u) << moved.dump();
    EXPECT_NE(error_of(moved).find(R), std::string::npos) << moved.dump();
    EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json({R, O}));
  }
  const json status = svc.wait_indexed();
  EXPECT_EQ(status["file_count"], 3);
  const json kicks = svc.post("/search/text", {{"query", "kick"}, {"mode", "metadata"}});
  EXPECT_EQ(kicks["data"].size(), 1u) << kicks.dump();
  stop_service(svc);
}

// Folders whose names differ only in case are three folders: a collection holding one lists its
// files alone, and taking a file of another out of the collection excludes nothing.
TEST(OneFolderOneLibrary, ACollectionsFolderMatchesItsFilesByteForByte) {
  ToneLibrary t({"Drum/kick_a.wav", "drum/kick_b.wav", "DRUM/kick_c.wav"});
  ServiceProcess& svc = *t.svc;
  const fs::path& lib = t.lib;

  const json made = svc.post("/collections", {{"name", "Drums"}});
  ASSERT_EQ(made["success"], true) << made.dump();
  const int64_t id = made["data"]["collection"]["id"];
  auto file_folders = [&](const std::vector<std::string>& folders, bool add) {
    json list = json::array();
    for (const auto& f : folders) list.push_back({{"library_root", lib.string()}, {"folder_path", f}});
    const json body = {{"collection_id", id}, {"files", json::array()}, {"folders", list}};
    const json r = add ? svc.post("/collections/items", body) : svc.del("/collections/items", body);
    ASSERT_EQ(r["success"], true) << r.dump();
  };
  auto in_collection = [&] {
    const json browse = svc.get("/library/browse?limit=100&favorites_only=true&collection_id=" + std::to_string(id));
    const json search = svc.post("/search/text", {{"query", "kick"}, {"mode", "metadata"}, {"favorites_only", true},
                                                  {"collection_id", id}});
    EXPECT_EQ(relative_paths(browse["data"]["files"]), relative_paths(search["data"])) << search.dump();
    return relative_paths(browse["data"]["files"]);
  };
  file_folders({"Drum/"}, true);
  EXPECT_EQ(in_collection(), (std::set<std::string>{"Drum/kick_a.wav"}));

  // drum/kick_b.wav is not in the collection: taking it out leaves nothing behind.
  const json out = svc.del("/collections/items", {{"collection_id", id}, {"files", {(lib / "drum/kick_b.wav").string()}},
                                                  {"folders", json::array()}});
  ASSERT_EQ(out["success"], true) << out.dump();
  file_folders({"drum/"}, true);
  EXPECT_EQ(in_collection(), (std::set<std::string>{"Drum/kick_a.wav", "drum/kick_b.wav"}));
  file_folders({"Drum/", "drum/"}, false);
  file_folders({"DRUM/"}, true);
  EXPECT_EQ(in_collection(), (std::set<std::string>{"DRUM/kick_c.wav"}));
  stop_service(svc);
}

// A favourite folder, an exclusion and a collection's folder given under their library's path
// spelt otherwise (a trailing slash, a doubled slash, white space a paste left) name the library as
// it is set up, and act on its files; a root that is no library is refused.
TEST(OneFolderOneLibrary, FavouritesAndCollectionsNameTheirLibraryAsItIsSetUp) {
  ToneLibrary t({"Drum/kick.wav", "Drum/kick_2.wav", "Other/kick_3.wav"});
  ServiceProcess& svc = *t.svc;
  const std::string L = t.lib.string();
  const fs::path& top = t.d.dir.path;
  auto favourite_kicks = [&] {
    const json r = svc.post("/search/text", {{"query", "kick"}, {"mode", "metadata"}, {"favorites_only", true}});
    EXPECT_EQ(r["success"], true) << r.dump();
    return relative_paths(r["data"]);
  };

  const std::string spellings[] = {L + "/", L + "//", (top.string() + "//Library"), L + " ", L + "\n", "\t" + L + "\r\n"};
  for (const auto& root : spellings) {
    SCOPED_TRACE(json(root).dump());
    const json starred = svc.post("/favorites/folder", {{"library_root", root}, {"folder_path", "Drum/"}});
    ASSERT_EQ(starred["success"], true) << starred.dump();
    EXPECT_EQ(starred["data"]["library_root"], L);
    EXPECT_EQ(svc.get("/favorites")["data"]["folders"][0]["library_root"], L);
    EXPECT_EQ(favourite_kicks(), (std::set<std::string>{"Drum/kick.wav", "Drum/kick_2.wav"}));
    const json named = svc.post("/favorites/folder/name", {{"library_root", root}, {"folder_path", "Drum/"},
                                                           {"display_name", "Kicks"}});
    EXPECT_EQ(named["success"], true) << named.dump();
    EXPECT_EQ(svc.get("/favorites")["data"]["folders"][0]["display_name"], "Kicks");

    const json excluded = svc.post("/favorites/exclusion", {{"library_root", root}, {"relative_path", "Drum/kick_2.wav"}});
    ASSERT_EQ(excluded["success"], true) << excluded.dump();
    EXPECT_EQ(favourite_kicks(), (std::set<std::string>{"Drum/kick.wav"}));
    EXPECT_EQ(svc.del("/favorites/exclusion", {{"library_root", root}, {"relative_path", "Drum/kick_2.wav"}})["success"], true);
    EXPECT_EQ(favourite_kicks(), (std::set<std::string>{"Drum/kick.wav", "Drum/kick_2.wav"}));
    EXPECT_EQ(svc.get("/favorites")["data"]["exclusions"], json::array());

    const json coll = svc.post("/collections", {{"name", "Set"}});
    ASSERT_EQ(coll["success"], true) << coll.dump();
    const int64_t id = coll["data"]["collection"]["id"];
    const json filed = svc.post("/collections/items", {{"collection_id", id}, {"files", json::array()},
                                                       {"folders", {{{"library_root", root}, {"folder_path", "Other/"}}}}});
    ASSERT_EQ(filed["success"], true) << filed.dump();
    const json in_set = svc.post("/search/text", {{"query", "kick"}, {"mode", "metadata"}, {"favorites_only", true},
                                                  {"collection_id", id}});
    EXPECT_EQ(relative_paths(in_set["data"]), (std::set<std::string>{"Other/kick_3.wav"})) << in_set.dump();
    EXPECT_EQ(svc.del("/collections/items", {{"collection_id", id}, {"files", json::array()},
                                             {"folders", {{{"library_root", root}, {"folder_path", "Other/"}}}}})["success"],
              true);
    EXPECT_EQ(svc.get("/favorites")["data"]["collections"][0]["folders"], json::array());
    EXPECT_EQ(svc.del("/collections", {{"id", id}})["success"], true);

    const json unstarred = svc.del("/favorites/folder", {{"library_root", root}, {"folder_path", "Drum/"}});
    EXPECT_EQ(unstarred["success"], true) << unstarred.dump();
    EXPECT_EQ(svc.get("/favorites")["data"]["folders"], json::array());
    EXPECT_EQ(favourite_kicks(), std::set<std::string>{});
  }

  // A folder inside the library, or a neighbour, is no library.
  const json coll = svc.post("/collections", {{"name", "Refused"}});
  const int64_t id = coll["data"]["collection"]["id"];
  for (const std::string& root : {L + "/Drum", L + "2", top.string()}) {
    SCOPED_TRACE(root);
    int status = 0;
    svc.post("/favorites/folder", {{"library_root", root}, {"folder_path", ""}}, &status);
    EXPECT_EQ(status, 404);
    svc.post("/favorites/exclusion", {{"library_root", root}, {"relative_path", "kick.wav"}}, &status);
    EXPECT_EQ(status, 404);
    svc.post("/collections/items", {{"collection_id", id}, {"files", json::array()},
                                    {"folders", {{{"library_root", root}, {"folder_path", ""}}}}}, &status);
    EXPECT_EQ(status, 404);
  }
  const json favs = svc.get("/favorites")["data"];
  EXPECT_EQ(favs["folders"], json::array());
  EXPECT_EQ(favs["exclusions"], json::array());
  EXPECT_EQ(favs["collections"][0]["folders"], json::array());

  // Rows an earlier version kept under the library's path spelt otherwise go when removed by the
  // root they are listed with.
  {
    auto db = sidecar::Db::open((t.d.data / "sonvex-index.sqlite3").string());
    ASSERT_TRUE(db) << db.error();
    const std::pair<std::string, std::vector<sidecar::SqlValue>> rows[] = {
        {"INSERT INTO fav_folders(library_root, folder_path) VALUES(?, 'Drum/')", {L + "/"}},
        {"INSERT INTO fav_exclusions(library_root, relative_path) VALUES(?, 'Drum/kick.wav')", {L + "\n"}},
        {"INSERT INTO collection_folders(collection_id, library_root, folder_path) VALUES(?, ?, 'Other/')", {id, L + "//"}}};
    for (const auto& [sql, params] : rows) ASSERT_TRUE((*db)->run(sql, params)) << sql;
  }
  const json kept = svc.get("/favorites")["data"];
  ASSERT_EQ(kept["folders"].size(), 1u) << kept.dump();
  ASSERT_EQ(kept["exclusions"].size(), 1u) << kept.dump();
  ASSERT_EQ(kept["collections"][0]["folders"].size(), 1u) << kept.dump();
  const json listed_folder = kept["folders"][0], listed_exclusion = kept["exclusions"][0],
             filed = kept["collections"][0]["folders"][0];
  EXPECT_EQ(svc.post("/favorites/folder/name", {{"library_root", listed_folder["library_root"]}, {"folder_path", "Drum/"},
                                                {"display_name", "Old"}})["success"],
            true);
  EXPECT_EQ(svc.get("/favorites")["data"]["folders"][0]["display_name"], "Old");
  EXPECT_EQ(svc.del("/favorites/folder", listed_folder)["success"], true);
  EXPECT_EQ(svc.del("/favorites/exclusion", listed_exclusion)["success"], true);
  EXPECT_EQ(svc.del("/collections/items", {{"collection_id", id}, {"files", json::array()}, {"folders", {filed}}})["success"],
            true);
  const json cleared = svc.get("/favorites")["data"];
  EXPECT_EQ(cleared["folders"], json::array());
  EXPECT_EQ(cleared["exclusions"], json::array());
  EXPECT_EQ(cleared["collections"][0]["folders"], json::array());
  stop_service(svc);
}
