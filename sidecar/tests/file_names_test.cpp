// File and folder names of any bytes: replies name them in wire text (a byte
// that is not UTF-8 as U+EF80 + byte - 0x80), and every action a UTF-8 name
// takes works with that text: favourites, collections, folder scopes,
// exclusions, example search, streaming and peaks. Names that are UTF-8 travel
// as they are. The expected wire texts are written out byte by byte here.
#include "service_harness.h"
#include "sqlite_db.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <set>

using namespace sidecar_test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string query_escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.~/", c)) {
      out.push_back(char(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

struct Name {
  const char* what;
  std::string on_disk;  // relative path, bytes
  std::string wire;     // the same as the service names it
};

}  // namespace

TEST(FileNames, NamesOfAnyBytesAreReachableByEveryAction) {
  TempDir dir;
  const fs::path models = dir.path / "models", data = dir.path / "data";
  fs::create_directories(models);
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", models / "sonvex-descriptor-v1.json");
  // One library with an ordinary name, one whose own folder name is Latin-1.
  const std::string lib_a = (dir.path / "Sounds").string();
  const std::string lib_b = (dir.path).string() + "/Biblioth\xe8que";
  const std::string lib_b_wire = (dir.path).string() + "/Biblioth\xee\xbf\xa8que";
  const Name names[] = {
      {"a Latin-1 file name", "caf\xe9.wav", "caf\xee\xbf\xa9.wav"},
      {"a file in a folder that is not UTF-8", "Fold\xff\xfe/inner.wav", "Fold\xee\xbf\xbf\xee\xbf\xbe/inner.wav"},
      {"a UTF-8 name, as it is", "caf\xc3\xa9_utf8.wav", "caf\xc3\xa9_utf8.wav"},
      {"a file in a folder named in UTF-8", "\xc3\x89t\xc3\xa9/inner.wav", "\xc3\x89t\xc3\xa9/inner.wav"},
      {"UTF-8 holding a character of the escape block", "odd\xee\xbe\x80.wav",
       "odd\xee\xbf\xae\xee\xbe\xbe\xee\xbe\x80.wav"},
      {"a plain name", "plain.wav", "plain.wav"},
  };
  unsigned seed = 1;
  for (const auto& n : names) write_wav(fs::path(lib_a) / n.on_disk, {}, {noise(0.3, 44100, seed++)});
  write_wav(fs::path(lib_b) / "bell.wav", {}, {sine(880, 0.3, 44100)});

  ServiceProcess svc(data, models);
  ASSERT_TRUE(svc.start().port);
  auto setup = svc.post("/library/setup", {{"paths", {lib_a, lib_b_wire}}});
  ASSERT_EQ(setup["success"], true) << setup.dump();
  EXPECT_EQ(setup["data"]["paths"], json({lib_a, lib_b_wire}));
  ASSERT_EQ(svc.wait_indexed(7)["file_count"], 7);

  const json browse = svc.get("/library/browse?limit=100");
  std::map<std::string, json> rows;  // by file_path
  for (const auto& f : browse["data"]["files"]) rows[f["file_path"].get<std::string>()] = f;
  ASSERT_EQ(rows.size(), 7u) << browse.dump();
  ASSERT_TRUE(rows.count(lib_b_wire + "/bell.wav")) << "a library whose own name is not UTF-8";
  EXPECT_EQ(rows[lib_b_wire + "/bell.wav"]["library_root"], lib_b_wire);

  auto db = sidecar::Db::open((data / "sonvex-index.sqlite3").string());
  ASSERT_TRUE(db);
  const int64_t top = svc.post("/collections", {{"name", "Odd names"}})["data"]["collection"]["id"];

  for (const auto& n : names) {
    SCOPED_TRACE(n.what);
    const std::string path = lib_a + "/" + n.wire;
    ASSERT_TRUE(rows.count(path)) << browse.dump();
    const json row = rows[path];
    EXPECT_EQ(row["relative_path"], n.wire);
    EXPECT_EQ(row["library_root"], lib_a);
    const std::string id = std::to_string(row["id"].get<int64_t>());

    // Favourite: starred by its name, kept as the file's own bytes, listed by its name, unstarred.
    auto star = svc.post("/favorites", {{"file_path", path}});
    ASSERT_EQ(star["success"], true) << star.dump();
    EXPECT_EQ(star["data"]["file_path"], path);
    EXPECT_EQ((*db)->scalar("SELECT count(*) FROM fav_files WHERE file_path = ?", {lib_a + "/" + n.on_disk}).value_or(0), 1);
    EXPECT_EQ(svc.get("/favorites")["data"]["paths"], json::array({path}));
    EXPECT_EQ(svc.get("/library/browse?favorites_only=true&library_root=")["data"]["total"], 1);
    ASSERT_EQ(svc.del("/favorites", {{"file_path", path}})["success"], true);
    EXPECT_TRUE(svc.get("/favorites")["data"]["paths"].empty()) << "unstarred by the same name";

    // Collection: filed, listed by its name, browsed, taken out.
    auto filed = svc.post("/collections/items", {{"collection_id", top}, {"files", {path}}});
    ASSERT_EQ(filed["success"], true) << filed.dump();
    EXPECT_EQ(svc.get("/favorites")["data"]["collections"][0]["files"], json::array({path}));
    const json in_set = svc.get("/library/browse?favorites_only=true&library_root=&collection_id=" + std::to_string(top));
    ASSERT_EQ(in_set["data"]["files"].size(), 1u);
    EXPECT_EQ(in_set["data"]["files"][0]["file_path"], path);
    ASSERT_EQ(svc.del("/collections/items", {{"collection_id", top}, {"files", {path}}})["success"], true);
    EXPECT_TRUE(svc.get("/favorites")["data"]["collections"][0]["files"].empty());

    // Its folder as a scope, by query string.
    const auto slash = n.wire.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : n.wire.substr(0, slash + 1);
    const json scoped = svc.get("/library/browse?library_root=" + query_escape(lib_a) +
                                "&folder_path=" + query_escape(folder));
    bool listed = false;
    for (const auto& f : scoped["data"]["files"]) listed |= f["file_path"] == path;
    EXPECT_TRUE(listed) << scoped.dump();

    // Its bytes and its peaks, and a search by it as the example.
    auto c = svc.client();
    auto stream = c.Get("/file/" + id + "/stream");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->status, 200);
    EXPECT_EQ(stream->body, read_all(fs::path(lib_a) / n.on_disk));
    auto peaks = c.Get("/file/" + id + "/waveform");
    ASSERT_TRUE(peaks);
    EXPECT_EQ(peaks->status, 200);
    EXPECT_EQ(peaks->body.size(), 4u + 800 * 4);
    int status = 0;
    auto by_example = svc.post("/search/audio-path", {{"path", path}, {"top_k", 10}}, &status);
    EXPECT_EQ(status, 200) << by_example.dump();
  }

  // A folder that is not UTF-8: listed, starred, browsed as favourites, and one of its files excluded.
  const std::string odd_folder = "Fold\xee\xbf\xbf\xee\xbf\xbe/";
  const json folders = svc.get("/library/folders")["data"]["libraries"];
  bool folder_listed = false;
  for (const auto& l : folders)
    for (const auto& f : l["folders"]) folder_listed |= l["path"] == lib_a && f == odd_folder;
  EXPECT_TRUE(folder_listed) << folders.dump();
  ASSERT_EQ(svc.post("/favorites/folder", {{"library_root", lib_a}, {"folder_path", odd_folder}})["success"], true);
  EXPECT_EQ(svc.get("/favorites")["data"]["folders"][0]["folder_path"], odd_folder);
  const json favs = svc.get("/library/browse?favorites_only=true&library_root=");
  ASSERT_EQ(favs["data"]["files"].size(), 1u) << favs.dump();
  EXPECT_EQ(favs["data"]["files"][0]["relative_path"], odd_folder + "inner.wav");
  ASSERT_EQ(svc.post("/favorites/exclusion", {{"library_root", lib_a}, {"relative_path", odd_folder + "inner.wav"}})["success"],
            true);
  EXPECT_EQ(svc.get("/library/browse?favorites_only=true&library_root=")["data"]["total"], 0);
  EXPECT_EQ(svc.get("/favorites")["data"]["exclusions"][0]["relative_path"], odd_folder + "inner.wav");

  // The libraries are remembered by their exact names: after a restart nothing is indexed anew.
  svc.signal(SIGTERM);
  ASSERT_TRUE(svc.wait_exit(10s));
  ServiceProcess again(data, models);
  ASSERT_TRUE(again.start().port);
  EXPECT_EQ(again.get("/library/setup")["data"]["paths"], json({lib_a, lib_b_wire}));
  const json after = again.get("/library/browse?limit=100");
  std::set<std::string> paths_after;
  for (const auto& f : after["data"]["files"]) {
    paths_after.insert(f["file_path"].get<std::string>());
    EXPECT_EQ(f["id"], rows[f["file_path"].get<std::string>()]["id"]) << f.dump();
  }
  EXPECT_EQ(paths_after.size(), 7u);
  EXPECT_TRUE(again.get("/library/status")["data"]["offline_roots"].empty());
}
