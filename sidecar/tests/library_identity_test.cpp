// A folder belongs to one library however it is reached (links followed), and what names a library
// (a favourite folder, an exclusion, a folder filed in a collection) names it exactly as it is set up
// and matches its files byte for byte.
#include "library_fixture.h"
#include "private_mounts.h"
#include "sqlite_db.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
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

// Every indexed file's path, as browse lists them.
std::multiset<std::string> browsed_file_paths(const ServiceProcess& svc) {
  std::multiset<std::string> out;
  const json reply = svc.get("/library/browse?limit=1000");
  for (const auto& f : reply["data"]["files"]) out.insert(f["file_path"].get<std::string>());
  return out;
}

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

// A bind mount shows a folder at a second place: a library there is the library it shows, or lies
// inside or around it, and is refused on setup and on a move; each file is indexed once.
TEST(OneFolderOneLibrary, AFolderShownByABindMountIsRefusedAsTheLibraryItShows) {
  if (auto why = PrivateMounts::unavailable(); !why.empty()) GTEST_SKIP() << why;
  LibraryDirs d;
  const fs::path a = d.dir.path / "A", b = d.dir.path / "B";
  write_wav(a / "kick.wav", {22050, 1, 16}, {sine(55, 0.3, 22050)});
  write_wav(a / "Sub/hat.wav", {22050, 1, 16}, {noise(0.2, 22050, 5)});
  write_wav(a / "Sub/snare.wav", {22050, 1, 16}, {noise(0.2, 22050, 9)});
  write_wav(b / "door.wav", {22050, 1, 16}, {sine(300, 0.3, 22050)});
  const fs::path shows_a = d.dir.path / "ShowsA", shows_sub = d.dir.path / "ShowsSub", shows_b = d.dir.path / "ShowsB",
                 around = d.dir.path / "Around";
  for (const auto& m : {shows_a, shows_sub, shows_b, around}) fs::create_directories(m);
  PrivateMounts mounts;
  ASSERT_TRUE(mounts.bind(a, shows_a)) << std::strerror(errno);
  ASSERT_TRUE(mounts.bind(a / "Sub", shows_sub)) << std::strerror(errno);
  ASSERT_TRUE(mounts.bind(b, shows_b)) << std::strerror(errno);
  ASSERT_TRUE(mounts.bind(d.dir.path, around)) << std::strerror(errno);
  const std::string A = a.string(), B = b.string(), SA = shows_a.string(), SS = shows_sub.string(),
                    SB = shows_b.string(), AR = (around / "A").string();

  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::string says;  // the refusal
  };
  const Case cases[] = {
      {"a bind mount of it after it", {A, SA}, A + " and " + SA + " are the same folder"},
      {"a bind mount of it before it", {SA, A}, SA + " and " + A + " are the same folder"},
      {"a bind mount of its subfolder", {A, SS}, A + " and " + SS + " overlap"},
      {"a bind mount of it, and one of its subfolder", {SA, SS}, SA + " and " + SS + " overlap"},
      {"itself through a bind mount of the folder around it", {A, AR}, A + " and " + AR + " are the same folder"},
      {"a bind mount reached through \"..\"", {A, SA + "/Sub/.."}, A + " and " + SA + " are the same folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int status = 0;
    const json setup = svc.post("/library/setup", {{"paths", c.paths}}, &status);
    EXPECT_EQ(status, 409) << setup.dump();
    EXPECT_EQ(error_of(setup).rfind("library_overlaps: " + c.says, 0), 0u) << setup.dump();
    EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json::array()) << "nothing was set up";
  }

  ASSERT_EQ(svc.post("/library/setup", {{"paths", {A, B}}})["success"], true);
  EXPECT_EQ(svc.wait_indexed(4)["file_count"], 4);
  // A library moved onto another's folder as a bind mount shows it.
  const std::pair<std::string, std::string> moves[] = {{A, SB}, {B, SA}, {B, SS}};
  for (const auto& [from, to] : moves) {
    SCOPED_TRACE("moved from " + from + " to " + to);
    int status = 0;
    const json moved = svc.post("/library/remap", {{"old_root", from}, {"new_root", to}, {"force", true}}, &status);
    EXPECT_EQ(status, 409) << moved.dump();
    EXPECT_EQ(error_of(moved).rfind("library_overlaps: ", 0), 0u) << moved.dump();
    EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json({A, B}));
  }
  const json status = svc.wait_indexed();
  EXPECT_EQ(status["file_count"], 4);
  EXPECT_EQ(browsed_file_paths(svc), (std::multiset<std::string>{A + "/kick.wav", A + "/Sub/hat.wav",
                                                                  A + "/Sub/snare.wav", B + "/door.wav"}));

  // A library whose folder became another's since it was set up (a bind mount made over it) stands
  // as it is, and blocks no other library being added.
  const fs::path later = d.dir.path / "Later", c = d.dir.path / "C";
  write_wav(later / "bell.wav", {22050, 1, 16}, {sine(990, 0.3, 22050)});
  write_wav(c / "pad.wav", {22050, 1, 16}, {sine(660, 0.3, 22050)});
  const std::string L = later.string(), C = c.string();
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {A, B, L}}})["success"], true);
  svc.wait_indexed(5);
  ASSERT_TRUE(mounts.bind(a, later)) << std::strerror(errno);
  const json added = svc.post("/library/setup", {{"paths", {A, B, L, C}}});
  ASSERT_EQ(added["success"], true) << added.dump();
  EXPECT_EQ(added["data"]["paths"], json({A, B, L, C}));
  svc.wait_indexed();
  stop_service(svc);
}

// ".." climbs from where the names before it lead: past a link, to the folder above the link's
// target, as the system opens it, never to the folder the text names once the link is cut off.
TEST(OneFolderOneLibrary, APathClimbingOutOfALinkIsTheFolderTheSystemOpens) {
  LibraryDirs d;
  const fs::path near = d.dir.path / "Near", far = d.dir.path / "Far";
  write_wav(near / "near_tone.wav", {22050, 1, 16}, {sine(220, 0.3, 22050)});
  write_wav(far / "far_tone.wav", {22050, 1, 16}, {sine(330, 0.3, 22050)});
  write_wav(far / "Inner/inner_tone.wav", {22050, 1, 16}, {sine(440, 0.3, 22050)});
  fs::create_directory_symlink(far / "Inner", near / "link");
  const std::string given = (near / "link/..").string(), F = far.string(), N = near.string();

  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  const json setup = svc.post("/library/setup", {{"paths", {given}}});
  ASSERT_EQ(setup["success"], true) << setup.dump();
  EXPECT_EQ(setup["data"]["paths"], json::array({F}));
  EXPECT_EQ(setup["data"]["source_paths"][F], given) << "shown as the user gave it";
  svc.wait_indexed(2);
  EXPECT_EQ(browsed_file_paths(svc), (std::multiset<std::string>{F + "/far_tone.wav", F + "/Inner/inner_tone.wav"}));

  // Beside the folder it names, it is that folder; beside the folder its text names, another one.
  int status = 0;
  const json again = svc.post("/library/setup", {{"paths", {F, given}}}, &status);
  EXPECT_EQ(again["data"]["paths"], json::array({F})) << again.dump();
  const json both = svc.post("/library/setup", {{"paths", {N, given}}}, &status);
  EXPECT_EQ(both["data"]["paths"], json({N, F})) << both.dump();
  stop_service(svc);
}

namespace {

// A service started on a settings file written as an earlier version, or a hand, left it.
std::unique_ptr<ServiceProcess> started_on_settings(const LibraryDirs& d, const json& roots) {
  fs::create_directories(d.data);
  std::ofstream(d.data / "config.json") << json{{"schema_version", 1}, {"library_roots", roots}}.dump(2);
  auto svc = std::make_unique<ServiceProcess>(d.data, d.models);
  EXPECT_TRUE(svc->start().port) << svc->stderr_text();
  return svc;
}

json settings_entries(const LibraryDirs& d) { return json::parse(read_all(d.data / "config.json"))["library_roots"]; }

// The libraries the status lists as set aside (none where it lists none).
json set_aside_of(const json& status) { return status.value("set_aside_libraries", json::array()); }

std::string set_aside_line(const std::string& path, int entry) {
  return "Setting set aside: config.json: library_roots entry " + std::to_string(entry) + " (" + path + "): ";
}

}  // namespace

// Libraries an earlier version took, or a hand wrote, that stand on one folder: one is in use, the
// others are set aside and told (standard error, the status log, the status the library panel
// reads), kept in the settings file as written; one file is one row. They refuse no other change.
TEST(OneFolderOneLibrary, LibrariesKeptOnOneFolderAreToldAndOneIsInUse) {
  LibraryDirs d;
  const fs::path a = d.dir.path / "A";
  write_wav(a / "kick.wav", {22050, 1, 16}, {sine(55, 0.3, 22050)});
  write_wav(a / "Sub/hat.wav", {22050, 1, 16}, {noise(0.2, 22050, 5)});
  write_wav(a / "Sub/snare.wav", {22050, 1, 16}, {noise(0.2, 22050, 9)});
  fs::create_directory_symlink(a, d.dir.path / "linkA");
  const std::string A = a.string(), link = (d.dir.path / "linkA").string(), sub = A + "/Sub";
  const json written = json::array({A, {{"path", link}, {"colour", "red"}}, {{"path", sub}, {"name", "Hats"}, {"enabled", true}}});
  auto svc = started_on_settings(d, written);

  const json st = svc->wait_indexed(3);
  EXPECT_EQ(st["library_roots"], json::array({A}));
  EXPECT_EQ(st["file_count"], 3);
  EXPECT_EQ(svc->get("/health")["data"]["audio_files_count"], 3) << "3 files, 3 rows";
  EXPECT_EQ(browsed_file_paths(*svc), (std::multiset<std::string>{A + "/kick.wav", A + "/Sub/hat.wav", A + "/Sub/snare.wav"}));
  struct Told {
    std::string path;
    int entry;
    std::string why;
  };
  const Told told[] = {{link, 2, "it is the same folder as the library " + A + ", which is in use in its place."},
                       {sub, 3, "its folder lies inside the library " + A + ", which is in use and indexes its files."}};
  const json aside = set_aside_of(st);
  ASSERT_EQ(aside.size(), 2u) << st.dump();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(told[i].path);
    const json& listed = aside[i];
    EXPECT_EQ(listed["path"], told[i].path);
    EXPECT_EQ(listed["why"].get<std::string>().rfind(told[i].why, 0), 0u) << listed.dump();
    EXPECT_EQ(listed["removable"], true);
    const std::string line = set_aside_line(told[i].path, told[i].entry) + told[i].why;
    EXPECT_TRUE(log_has(st, line)) << st["log"].dump();
    EXPECT_NE(svc->stderr_text().find(line), std::string::npos) << svc->stderr_text();
  }

  // The list as the page sends it, and with the libraries set aside in it: another library is added.
  const fs::path c = d.dir.path / "C";
  write_wav(c / "pad.wav", {22050, 1, 16}, {sine(660, 0.3, 22050)});
  const std::string C = c.string();
  for (const json& paths : {json{A, C}, json{A, link, sub, C}}) {
    SCOPED_TRACE(paths.dump());
    const json setup = svc->post("/library/setup", {{"paths", paths}});
    ASSERT_EQ(setup["success"], true) << setup.dump();
    EXPECT_EQ(setup["data"]["paths"], json({A, C}));
  }
  EXPECT_EQ(svc->wait_indexed(4)["file_count"], 4);
  // A library being added on the folder is still refused, beside the library in use there.
  fs::create_directory_symlink(a / "Sub", d.dir.path / "linkSub");
  const std::string link_sub = (d.dir.path / "linkSub").string();
  int status = 0;
  const json refused = svc->post("/library/setup", {{"paths", {A, C, link_sub}}}, &status);
  EXPECT_EQ(status, 409) << refused.dump();
  EXPECT_EQ(error_of(refused), "library_overlaps: " + A + " and " + link_sub + " overlap - a library cannot lie inside another.");

  // Nothing of any entry left the settings file, through every save.
  const json entries = settings_entries(d);
  ASSERT_EQ(entries.size(), 4u) << entries.dump();
  EXPECT_EQ(entries[0]["path"], A);
  EXPECT_EQ(entries[1]["path"], link);
  EXPECT_EQ(entries[1]["colour"], "red");
  EXPECT_EQ(entries[2]["path"], sub);
  EXPECT_EQ(entries[2]["name"], "Hats");
  EXPECT_EQ(entries[3]["path"], C);
  stop_service(*svc);
}

// An earlier version indexed B and a link to B/FX as two libraries and the user starred a file
// through the link: the link's library is set aside, its rows left out of search, its star kept;
// removed on its own, its entry and its rows go and B stays.
TEST(OneFolderOneLibrary, ALibraryKeptInsideAnotherCanBeRemovedOnItsOwn) {
  LibraryDirs d;
  const fs::path b = d.dir.path / "B";
  write_wav(b / "top.wav", {22050, 1, 16}, {sine(110, 0.3, 22050)});
  write_wav(b / "FX/whoosh.wav", {22050, 1, 16}, {noise(0.3, 22050, 3)});
  write_wav(b / "FX/zap.wav", {22050, 1, 16}, {sine(880, 0.3, 22050)});
  fs::create_directory_symlink(b / "FX", d.dir.path / "linkFX");
  const std::string B = b.string(), link = (d.dir.path / "linkFX").string(), starred = link + "/zap.wav";
  {
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    ASSERT_EQ(svc.post("/library/setup", {{"paths", {link}}})["success"], true);
    ASSERT_EQ(svc.wait_indexed(2)["file_count"], 2);
    ASSERT_EQ(svc.post("/favorites", {{"file_path", starred}})["success"], true);
    stop_service(svc);
  }
  // As the earlier version left it: B beside the link.
  json entries = settings_entries(d);
  entries.insert(entries.begin(),
                 json{{"path", B}, {"source_path", B}, {"name", "B"}, {"enabled", true}, {"ignored", false}});
  auto svc = started_on_settings(d, entries);
  const json st = svc->wait_indexed(3);
  EXPECT_EQ(st["library_roots"], json::array({B}));
  EXPECT_EQ(st["file_count"], 3);
  EXPECT_EQ(browsed_file_paths(*svc), (std::multiset<std::string>{B + "/top.wav", B + "/FX/whoosh.wav", B + "/FX/zap.wav"}));
  EXPECT_TRUE(svc->post("/search/text", {{"query", "zap"}, {"mode", "metadata"}})["data"].size() == 1u);
  EXPECT_EQ(svc->get("/favorites")["data"]["paths"], json::array({starred})) << "the star is kept";
  const json aside = set_aside_of(st);
  ASSERT_EQ(aside.size(), 1u) << st.dump();
  EXPECT_EQ(aside[0]["path"], link);
  // Other changes to it are refused saying why.
  int status = 0;
  const json flag = svc->post("/library/enabled", {{"path", link}, {"enabled", false}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(error_of(flag), "library_overlaps: " + link + " is not in use: " +
                                aside[0]["why"].get<std::string>() + ".");

  const json removed = svc->post("/library/remove", {{"path", link}});
  ASSERT_EQ(removed["success"], true) << removed.dump();
  EXPECT_EQ(removed["data"]["paths"], json::array({B}));
  EXPECT_EQ(removed["data"]["removed_files"], 2);
  EXPECT_EQ(set_aside_of(svc->get("/library/status")["data"]), json::array());
  EXPECT_EQ(svc->get("/health")["data"]["audio_files_count"], 3);
  const json left = settings_entries(d);
  ASSERT_EQ(left.size(), 1u) << left.dump();
  EXPECT_EQ(left[0]["path"], B);
  stop_service(*svc);
}

// One folder listed twice: the second entry, with keys of the user's own, is kept as written and
// told; the library is in use once. Removing the library takes both entries.
TEST(OneFolderOneLibrary, OneFolderListedTwiceKeepsBothEntries) {
  LibraryDirs d;
  const fs::path l1 = d.dir.path / "L1";
  write_wav(l1 / "one.wav", {22050, 1, 16}, {sine(150, 0.3, 22050)});
  write_wav(l1 / "two.wav", {22050, 1, 16}, {sine(250, 0.3, 22050)});
  const std::string L1 = l1.string();
  const json second = {{"path", L1 + "/"}, {"name", "Mine"}, {"colour", "red"}, {"tags", {"drums", "live"}}};
  auto svc = started_on_settings(d, json::array({json{{"path", L1}}, second}));
  const json st = svc->wait_indexed(2);
  EXPECT_EQ(st["library_roots"], json::array({L1}));
  EXPECT_EQ(st["file_count"], 2);
  const json aside = set_aside_of(st);
  ASSERT_EQ(aside.size(), 1u) << st.dump();
  const json& listed = aside[0];
  EXPECT_EQ(listed["path"], L1 + "/");
  EXPECT_EQ(listed["removable"], false) << "it names the library in use";
  const std::string line = set_aside_line(L1 + "/", 2) + "it lists the library " + L1 + " again";
  EXPECT_TRUE(log_has(st, line)) << st["log"].dump();
  EXPECT_NE(svc->stderr_text().find(line), std::string::npos) << svc->stderr_text();

  // Kept through a save.
  ASSERT_EQ(svc->post("/library/ignore", {{"path", L1}, {"ignored", true}})["success"], true);
  json entries = settings_entries(d);
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  EXPECT_EQ(entries[0]["path"], L1);
  EXPECT_EQ(entries[0]["ignored"], true);
  for (const auto& [key, value] : second.items()) EXPECT_EQ(entries[1][key], value) << key;

  const json removed = svc->post("/library/remove", {{"path", L1}});
  ASSERT_EQ(removed["success"], true) << removed.dump();
  EXPECT_EQ(settings_entries(d), json::array()) << "the library goes, however often it was listed";
  stop_service(*svc);
}
