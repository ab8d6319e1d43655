// The index's schema version as the user meets it: an index from before
// versions were recorded opens with everything in it, one from a newer version
// stops the service with a message and is not touched, and a file that is no
// index of ours is kept aside while a new index is built. A damaged index is
// kept aside too, and what can still be read of the favourites and collections
// carried into the new one; a data folder that cannot be used is named.
#include "damaged_index.h"
#include "library_fixture.h"
#include "sqlite_db.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <set>
#include <iostream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace sidecar_test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

void stop(ServiceProcess& svc) {
  svc.signal(SIGTERM);
  ASSERT_TRUE(svc.wait_exit(10s));
}

// Runs `sql` on the stopped service's index.
void alter_index(const fs::path& data, const std::string& sql) {
  auto db = sidecar::Db::open((data / "sonvex-index.sqlite3").string());
  ASSERT_TRUE(db) << db.error();
  auto r = (*db)->exec(sql);
  ASSERT_TRUE(r) << r.error();
}

std::string status_log(const ServiceProcess& svc) {
  std::string all;
  const json status = svc.get("/library/status");
  for (const auto& line : status["data"]["log"]) all += line.get<std::string>() + "\n";
  return all;
}

// The rebuild the status names, as the user reads it: what happened in plain words, what was kept
// (`kept`) and where the old file is; SQLite's own words and the log's heading stay in the log's line.
void expect_told_plainly(const json& rebuilt, const std::string& kept, const fs::path& kept_as) {
  const std::string message = rebuilt.is_object() ? rebuilt.value("message", "") : "";
  for (const char* internal : {"sql error", "malformed", "btree", "***", "error code", "header counts", "Index rebuilt",
                               "Index set aside", "not an SQLite database"})
    EXPECT_EQ(message.find(internal), std::string::npos) << internal << " in: " << message;
  for (const std::string& said : {kept, "kept as " + kept_as.string() + ".", std::string("indexed again")})
    EXPECT_NE(message.find(said), std::string::npos) << said << " in: " << message;
}

// Stars a file and a folder and files a sound in a collection.
void keep_user_data(IndexedService& lib) {
  auto& svc = *lib.service;
  auto kick = lib.file_by_name("Drums/Kicks/kick_hard_01.wav");
  ASSERT_EQ(svc.post("/favorites", {{"file_path", kick["file_path"]}})["success"], true);
  ASSERT_EQ(svc.post("/favorites/folder", {{"library_root", lib.library.string()}, {"folder_path", "FX/"}})["success"],
            true);
  auto made = svc.post("/collections", {{"name", "Doors"}, {"parent_id", nullptr}});
  ASSERT_EQ(made["success"], true) << made.dump();
  const auto id = made["data"]["collection"]["id"];
  auto door = lib.file_by_name("FX/door_slam.wav");
  ASSERT_EQ(svc.post("/collections/items", {{"collection_id", id}, {"files", {door["file_path"]}}})["success"], true);
}

json ids_by_path(const ServiceProcess& svc) {
  json out = json::object();
  const json browse = svc.get("/library/browse?limit=1000");
  for (const auto& f : browse["data"]["files"]) out[f["file_path"].get<std::string>()] = f["id"];
  return out;
}

}  // namespace

TEST(IndexVersions, AnIndexFromBeforeVersionsOpensWithEverythingInIt) {
  struct Case {
    const char* what;
    const char* make_old;  // SQL that turns today's index into the old one
    const char* logged;
  };
  const Case cases[] = {
      {"today's layout, no version", "PRAGMA user_version = 0", "Index schema version 3 recorded"},
      {"the first layout, no version",
       "ALTER TABLE files DROP COLUMN mount; ALTER TABLE files DROP COLUMN loudness_db; PRAGMA user_version = 0",
       "Index upgraded: schema version 1 to 3, everything in it kept"},
      {"the second layout", "ALTER TABLE files DROP COLUMN mount; PRAGMA user_version = 2",
       "Index upgraded: schema version 2 to 3, everything in it kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto lib = IndexedService::create();
    keep_user_data(*lib);
    const json favourites = lib->service->get("/favorites")["data"];
    const json ids = ids_by_path(*lib->service);
    ASSERT_EQ(ids.size(), size_t(lib->expected_files));
    stop(*lib->service);
    alter_index(lib->data, c.make_old);

    ServiceProcess svc(lib->data, lib->models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    svc.wait_indexed(lib->expected_files);
    EXPECT_EQ(svc.get("/favorites")["data"], favourites) << "favourites and collections are kept";
    EXPECT_EQ(ids_by_path(svc), ids) << "indexed files keep their rows";
    EXPECT_NE(status_log(svc).find(c.logged), std::string::npos) << status_log(svc);
    EXPECT_NE(svc.stderr_text().find(c.logged), std::string::npos);
    stop(svc);
    EXPECT_EQ(index_scalar(lib->data, "PRAGMA user_version"), 3);
    EXPECT_EQ(index_scalar(lib->data, "SELECT count(*) FROM pragma_table_info('files') WHERE name = 'loudness_db'"), 1);
    EXPECT_EQ(index_scalar(lib->data, "SELECT count(*) FROM pragma_table_info('files') WHERE name = 'mount'"), 1);
    EXPECT_EQ(index_scalar(lib->data, "SELECT count(*) FROM files WHERE mount = ''"), 0)
        << "the scan after the upgrade notes the mount of every file it finds";
  }
}

TEST(IndexVersions, ANewIndexIsLoggedButNotShownToTheUser) {
  auto lib = IndexedService::create();
  const std::string created = "Index created: schema version 3";
  EXPECT_EQ(status_log(*lib->service).find(created), std::string::npos) << status_log(*lib->service);
  EXPECT_NE(lib->service->stderr_text().find(created), std::string::npos) << lib->service->stderr_text();
}

TEST(IndexVersions, AnIndexFromANewerVersionStopsTheServiceAndIsNotTouched) {
  auto lib = IndexedService::create();
  keep_user_data(*lib);
  stop(*lib->service);
  alter_index(lib->data, "PRAGMA user_version = 4");
  const fs::path index = lib->data / "sonvex-index.sqlite3";
  const std::string before = read_all(index);

  ServiceProcess svc(lib->data, lib->models);
  EXPECT_FALSE(svc.start().port);
  auto exited = svc.wait_exit(10s);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(*exited));
  EXPECT_EQ(WEXITSTATUS(*exited), 2);
  const std::string err = svc.stderr_text();
  for (const char* said : {"written by a newer version", "schema version 4", "reads up to 3", "left untouched"})
    EXPECT_NE(err.find(said), std::string::npos) << said << " in: " << err;
  EXPECT_EQ(read_all(index), before) << "not a byte of it changes";
  EXPECT_FALSE(fs::exists(lib->data / "sonvex-index.sqlite3.unreadable"));
  EXPECT_EQ(index_scalar(lib->data, "SELECT count(*) FROM fav_files"), 1);
}

TEST(IndexVersions, AFileThatIsNoIndexOfOursIsKeptAsideAndANewIndexBuilt) {
  auto lib = IndexedService::create();
  keep_user_data(*lib);
  stop(*lib->service);
  const fs::path index = lib->data / "sonvex-index.sqlite3";
  const std::string garbage = "this was overwritten by something else entirely\n";
  struct Case {
    const char* what;
    std::function<void()> put_in_place;
    const char* reason;
    const char* kept_as;
  };
  const Case cases[] = {
      {"not a database",
       [&] {
         for (const char* s : {"", "-wal", "-shm"}) fs::remove(index.string() + s);
         std::ofstream(index, std::ios::binary) << garbage;
       },
       "not an SQLite database", "sonvex-index.sqlite3.unreadable"},
      {"another program's database",
       [&] {
         for (const char* s : {"", "-wal", "-shm"}) fs::remove(index.string() + s);
         alter_index(lib->data, "CREATE TABLE users(name TEXT); INSERT INTO users VALUES('x')");
       },
       "tables of another layout", "sonvex-index.sqlite3.unreadable.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.put_in_place();
    ServiceProcess svc(lib->data, lib->models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    // The libraries are in the configuration, so they are indexed anew.
    EXPECT_EQ(svc.wait_indexed(lib->expected_files)["file_count"], lib->expected_files);
    const std::string log = status_log(svc);
    for (const std::string& said : {std::string("Index set aside"), std::string(c.reason), std::string(c.kept_as),
                                   std::string("favourites and collections start empty")})
      EXPECT_NE(log.find(said), std::string::npos) << said << " in: " << log;
    EXPECT_NE(svc.stderr_text().find("Index set aside"), std::string::npos);
    expect_told_plainly(svc.get("/library/status")["data"]["index_rebuilt"], "Favourites and collections start empty",
                        lib->data / c.kept_as);
    const json favourites = svc.get("/favorites")["data"];
    EXPECT_TRUE(favourites["paths"].empty()) << favourites.dump();
    EXPECT_TRUE(favourites["collections"].empty()) << favourites.dump();
    stop(svc);
    EXPECT_TRUE(fs::exists(lib->data / c.kept_as));
    EXPECT_EQ(index_scalar(lib->data, "PRAGMA user_version"), 3);
  }
  EXPECT_EQ(read_all(lib->data / "sonvex-index.sqlite3.unreadable"), garbage) << "a kept file is never replaced";
  auto foreign = sidecar::Db::open((lib->data / "sonvex-index.sqlite3.unreadable.2").string());
  ASSERT_TRUE(foreign);
  EXPECT_EQ((*foreign)->scalar("SELECT count(*) FROM users").value_or(0), 1);
}

namespace {

// The user's own data of an index, as the page reads it; ids are those of the collections.
json user_data(const ServiceProcess& svc) { return svc.get("/favorites")["data"]; }

// What the service says of the index's health: its status and the integrity in the library status.
std::pair<json, json> index_health(const ServiceProcess& svc) {
  return {svc.get("/health")["data"]["status"], svc.get("/library/status")["data"]["index_integrity"]["status"]};
}

}  // namespace

// An index cut short (a full disk, a copy broken off): the service starts all the same, with a new
// index that holds the favourites and collections still readable in the damaged one, kept aside.
TEST(IndexVersions, AnIndexCutShortIsSetAsideAndWhatCanBeReadIsCarriedOver) {
  auto lib = IndexedService::create();
  keep_user_data(*lib);
  const json before = user_data(*lib->service);
  stop(*lib->service);
  // Waveform peaks stand in for a larger library: the pages of the tables made with the index lie
  // at its start, the later ones beyond the cut.
  alter_index(lib->data,
              "WITH RECURSIVE n(i) AS (SELECT 1000 UNION ALL SELECT i + 1 FROM n WHERE i < 1150) "
              "INSERT INTO peaks(file_id, version, bytes) SELECT i, 'v', randomblob(1500) FROM n");
  const fs::path index = lib->data / kIndexName;
  ASSERT_FALSE(fs::exists(index.string() + "-wal") && fs::file_size(index.string() + "-wal") > 0);
  const auto cut = fs::file_size(index) / 2;
  fs::resize_file(index, cut);

  ServiceProcess svc(lib->data, lib->models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  EXPECT_EQ(svc.wait_indexed(lib->expected_files)["file_count"], lib->expected_files);
  EXPECT_EQ(user_data(svc), before) << "favourites, favourite folders and collections are carried over";
  const std::string told = "carried over from it: 1 favourite, 1 favourite folder, 1 collection with 1 item, "
                           "0 exclusions";
  const std::string log = status_log(svc);
  for (const std::string& said : {std::string("Index set aside"), std::string("is damaged"),
                                 std::string("kept as ") + (lib->data / "sonvex-index.sqlite3.unreadable").string(),
                                 told})
    EXPECT_NE(log.find(said), std::string::npos) << said << " in: " << log;
  const std::string err = svc.stderr_text();
  EXPECT_NE(err.find(told), std::string::npos) << err;
  // The status names the rebuild, the same one at every poll, for the page to tell the user once.
  const json rebuilt = svc.get("/library/status")["data"]["index_rebuilt"];
  ASSERT_TRUE(rebuilt.is_object()) << rebuilt.dump();
  EXPECT_TRUE(rebuilt["id"].is_number_integer()) << rebuilt.dump();
  const std::string line = rebuilt.value("line", "");
  EXPECT_EQ(line.rfind("Index set aside: ", 0), 0u) << line;
  EXPECT_NE(line.find(told), std::string::npos) << line;
  expect_told_plainly(rebuilt, "Carried over from it: 1 favourite, 1 favourite folder, 1 collection with 1 item",
                      lib->data / "sonvex-index.sqlite3.unreadable");
  EXPECT_EQ(svc.get("/library/status")["data"]["index_rebuilt"], rebuilt);
  stop(svc);
  EXPECT_EQ(fs::file_size(lib->data / "sonvex-index.sqlite3.unreadable"), cut) << "the damaged file is kept as it was";
  for (const char* companion : {"-wal", "-shm"})
    EXPECT_FALSE(fs::exists(lib->data / (std::string("sonvex-index.sqlite3.unreadable") + companion))) << companion;

  // Told once: the next start opens the new index as it is.
  ServiceProcess again(lib->data, lib->models);
  ASSERT_TRUE(again.start().port) << again.stderr_text();
  EXPECT_EQ(status_log(again).find("Index set aside"), std::string::npos) << status_log(again);
  EXPECT_TRUE(again.get("/library/status")["data"]["index_rebuilt"].is_null());
  EXPECT_EQ(user_data(again), before);
  again.wait_indexed(lib->expected_files);
  stop(again);

  // Cut short once more: a rebuild of a later run is a new one, never taken for the one told.
  ASSERT_FALSE(fs::exists(index.string() + "-wal") && fs::file_size(index.string() + "-wal") > 0);
  fs::resize_file(index, fs::file_size(index) / 2);
  ServiceProcess third(lib->data, lib->models);
  ASSERT_TRUE(third.start().port) << third.stderr_text();
  const json rebuilt_again = third.get("/library/status")["data"]["index_rebuilt"];
  ASSERT_TRUE(rebuilt_again.is_object()) << rebuilt_again.dump();
  EXPECT_NE(rebuilt_again["id"], rebuilt["id"]);
  stop(third);
}

// Garbage over the table of tables, past the file's header: SQLite calls the file malformed. It is
// set aside, and the user told that nothing of the favourites could be read.
TEST(IndexVersions, AnIndexWhoseTablesCannotBeFoundIsSetAsideAndTheUserTold) {
  auto lib = IndexedService::create();
  keep_user_data(*lib);
  stop(*lib->service);
  overwrite_page(lib->data / kIndexName, 1, 100);

  ServiceProcess svc(lib->data, lib->models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  EXPECT_EQ(svc.wait_indexed(lib->expected_files)["file_count"], lib->expected_files);
  const std::string log = status_log(svc);
  for (const char* said : {"is damaged (database disk image is malformed)",
                           "none of its favourites and collections could be read; they start empty"})
    EXPECT_NE(log.find(said), std::string::npos) << said << " in: " << log;
  EXPECT_TRUE(user_data(svc)["paths"].empty());
  stop(svc);
  EXPECT_TRUE(fs::exists(lib->data / "sonvex-index.sqlite3.unreadable"));
}

// Garbage over a page inside the files table: browsing fails until a repair, which builds the index
// anew with the favourites and collections and indexes the libraries again.
TEST(IndexVersions, ARepairRebuildsAnIndexItCannotRead) {
  auto lib = IndexedService::create();
  keep_user_data(*lib);
  const json before = user_data(*lib->service);
  stop(*lib->service);
  const fs::path index = lib->data / kIndexName;
  overwrite_page(index, index_scalar(lib->data, "SELECT rootpage FROM sqlite_master WHERE name = 'files'"));

  ServiceProcess svc(lib->data, lib->models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  svc.wait_indexed();
  int status = 0;
  svc.get("/library/browse?limit=1000", &status);
  ASSERT_EQ(status, 500) << "the damage shows";

  const json integrity = repaired(svc);
  EXPECT_EQ(integrity["status"], "ok") << integrity.dump();
  EXPECT_EQ(svc.wait_indexed(lib->expected_files)["file_count"], lib->expected_files);
  const json browse = svc.get("/library/browse?limit=1000", &status);
  EXPECT_EQ(status, 200) << browse.dump();
  EXPECT_EQ(browse["data"]["files"].size(), size_t(lib->expected_files));
  EXPECT_EQ(user_data(svc), before);
  const std::string log = status_log(svc);
  const std::string kept = "kept as " + (lib->data / "sonvex-index.sqlite3.unreadable").string();
  for (const std::string& said : {std::string("Index rebuilt"), kept,
                                 std::string("carried over from it: 1 favourite, 1 favourite folder, 1 collection "
                                             "with 1 item")})
    EXPECT_NE(log.find(said), std::string::npos) << said << " in: " << log;
  stop(svc);
  auto rebuilt = sidecar::Db::open(index.string());
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  std::string check;
  ASSERT_TRUE((*rebuilt)->query("PRAGMA quick_check", {}, [&](const sidecar::SqlRow& r) { check += r.text(0); }));
  EXPECT_EQ(check, "ok");
  EXPECT_EQ(index_scalar(lib->data, "SELECT count(*) FROM files"), lib->expected_files);
}

// Garbage over one page inside the index, where the file still opens: the read that meets it
// answers an error (never an empty list), and from then on the service reports the index damaged,
// so the page offers the repair, which builds it anew with what can still be read.
TEST(IndexVersions, ADamagedPageIsAnsweredAsAnErrorAndReportedUntilARepair) {
  struct Case {
    const char* what;
    const char* object;  // whose first page is overwritten
    // The read that meets the page: answers its HTTP status.
    std::function<int(const ServiceProcess&, const IndexedService&)> read;
    const char* carried;
    bool collections_kept;
  };
  const auto search = [](const ServiceProcess& svc, const IndexedService&) {
    int status = 0;
    svc.post("/search/text", {{"query", "kick"}, {"mode", "metadata"}}, &status);
    return status;
  };
  const auto browse_library = [](const ServiceProcess& svc, const IndexedService& lib) {
    int status = 0;
    svc.get("/library/browse?limit=1000&library_root=" + lib.library.string(), &status);
    return status;
  };
  const auto favourites = [](const ServiceProcess& svc, const IndexedService&) {
    int status = 0;
    const json reply = svc.get("/favorites", &status);
    EXPECT_EQ(reply["success"], status == 200) << reply.dump();
    return status;
  };
  const Case cases[] = {
      {"the collections", "collections", favourites,
       "carried over from it: 1 favourite, 1 favourite folder, 1 collection with 1 item, 0 exclusions; 1 collection "
       "whose name could not be read is named \"Recovered collection 1\"",
       false},
      {"the keyword table", "keywords_data", search,
       "carried over from it: 1 favourite, 1 favourite folder, 1 collection with 1 item", true},
      {"the files by library", "files_by_root", browse_library,
       "carried over from it: 1 favourite, 1 favourite folder, 1 collection with 1 item", true},
      {"the files", "files", browse_library,
       "carried over from it: 1 favourite, 1 favourite folder, 1 collection with 1 item", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto lib = IndexedService::create();
    keep_user_data(*lib);
    const json before = user_data(*lib->service);
    const int answered = c.read(*lib->service, *lib);
    ASSERT_EQ(answered, 200);
    stop(*lib->service);
    const fs::path index = lib->data / kIndexName;
    overwrite_page(index, index_scalar(lib->data, std::string("SELECT rootpage FROM sqlite_master WHERE name = '") +
                                                      c.object + "'"));

    ServiceProcess svc(lib->data, lib->models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    svc.wait_indexed();
    EXPECT_EQ(c.read(svc, *lib), 500);
    EXPECT_EQ(index_health(svc), std::make_pair(json("damaged"), json("damaged")));
    const json status = svc.get("/library/status")["data"];
    EXPECT_TRUE(status["index_rebuilt"].is_null()) << "nothing was rebuilt yet";
    // The start-up check met the damage too; no repair has run, so none failed.
    EXPECT_EQ(status["index_integrity"]["repair_error"], nullptr) << status["index_integrity"].dump();

    const json integrity = repaired(svc);
    EXPECT_EQ(integrity["status"], "ok") << integrity.dump();
    EXPECT_EQ(svc.wait_indexed(lib->expected_files)["file_count"], lib->expected_files);
    EXPECT_EQ(c.read(svc, *lib), 200);
    EXPECT_EQ(index_health(svc), std::make_pair(json("ok"), json("ok")));
    const json after = user_data(svc);
    EXPECT_EQ(after["paths"], before["paths"]);
    EXPECT_EQ(after["folders"], before["folders"]);
    if (c.collections_kept) {
      EXPECT_EQ(after["collections"], before["collections"]);
    }
    const std::string log = status_log(svc);
    for (const std::string& said : {std::string("Index rebuilt"), std::string(c.carried)})
      EXPECT_NE(log.find(said), std::string::npos) << said << " in: " << log;
    // The page tells the user of the rebuild from the status.
    const json told = svc.get("/library/status")["data"]["index_rebuilt"];
    const std::string rebuilt = told.is_object() ? told.value("line", "") : "";
    EXPECT_EQ(rebuilt.rfind("Index rebuilt: ", 0), 0u) << rebuilt;
    EXPECT_NE(rebuilt.find(c.carried), std::string::npos) << rebuilt;
    expect_told_plainly(told, "C" + std::string(c.carried).substr(1), lib->data / "sonvex-index.sqlite3.unreadable");
    stop(svc);
  }
}

// A file deleted while part of the index that taking it out writes is damaged (the first page of
// the files by path; the scan reads the files by library): the scan says the deleted file could not
// be taken out, never nothing, and the file stays indexed until a scan can.
TEST(IndexVersions, ADeletedFileTheIndexCannotLetGoIsTold) {
  auto lib = IndexedService::create();
  const std::string gone = "FX/door_slam.wav";
  ASSERT_FALSE(lib->file_by_name(gone).is_null());
  stop(*lib->service);
  fs::remove(lib->library / gone);
  overwrite_page(lib->data / kIndexName, root_page(lib->data, "sqlite_autoindex_files_1"));

  ServiceProcess svc(lib->data, lib->models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  svc.wait_indexed();
  const std::string log = status_log(svc);
  EXPECT_NE(log.find("ERROR removing 1 deleted files from the index: sql error: database disk image is malformed"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Removed"), std::string::npos) << log;
  EXPECT_NE(log.find("Ingestion complete"), std::string::npos) << log;
  stop(svc);
}

// A library offline while a repair builds the index anew keeps none of its rows: nothing could
// analyse its files. Located at its new folder, the files there are indexed, its favourites moved
// along.
TEST(IndexVersions, ALibraryOfflineDuringARepairIsIndexedOnceLocated) {
  auto lib = IndexedService::create();
  keep_user_data(*lib);
  stop(*lib->service);
  overwrite_page(lib->data / kIndexName,
                 index_scalar(lib->data, "SELECT rootpage FROM sqlite_master WHERE name = 'files'"));
  const fs::path moved = lib->dir.path / "Moved";
  fs::rename(lib->library, moved);

  ServiceProcess svc(lib->data, lib->models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  svc.wait_indexed();
  const json integrity = repaired(svc);
  ASSERT_EQ(integrity["status"], "ok") << integrity.dump();
  json status = svc.wait_indexed();
  ASSERT_EQ(status["file_count"], 0) << "the offline library's rows are gone: " << status["log"].dump();
  ASSERT_EQ(status["offline_roots"], json::array({lib->library.string()}));

  int answered = 0;
  const json located =
      svc.post("/library/remap", {{"old_root", lib->library.string()}, {"new_root", moved.string()}}, &answered);
  ASSERT_EQ(answered, 200) << located.dump();
  status = svc.wait_indexed();
  EXPECT_EQ(status["file_count"], lib->expected_files) << status["log"].dump();
  EXPECT_EQ(status["offline_roots"], json::array());
  const json browse = svc.get("/library/browse?limit=1000");
  EXPECT_EQ(browse["data"]["total"], lib->expected_files);
  for (const auto& f : browse["data"]["files"]) EXPECT_EQ(f["library_root"], moved.string()) << f.dump();
  EXPECT_EQ(user_data(svc)["paths"], json::array({(moved / "Drums/Kicks/kick_hard_01.wav").string()}));
  stop(svc);
}

namespace {

// A library of `files` short tones, indexed; answers the files' paths in order.
std::vector<std::string> index_tones(ServiceProcess& svc, const fs::path& library, int files) {
  std::vector<std::string> paths;
  for (int k = 0; k < files; ++k) {
    const fs::path p = library / (k % 2 ? "Odd" : "Even") / ("tone_" + std::to_string(100 + k) + ".wav");
    write_wav(p, {22050, 1, 16}, {sine(200 + 20 * k, 0.1, 22050)});
    paths.push_back(p.string());
  }
  EXPECT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
  EXPECT_EQ(svc.wait_indexed(files)["file_count"], files);
  return paths;
}

void star(const ServiceProcess& svc, const std::vector<std::string>& paths, size_t n) {
  for (size_t k = 0; k < n; ++k) ASSERT_EQ(svc.post("/favorites", {{"file_path", paths[k]}})["success"], true);
}

// 20 collections of 8 sounds each.
void file_in_collections(const ServiceProcess& svc, const std::vector<std::string>& paths, const std::string&) {
  for (int k = 0; k < 20; ++k) {
    const json made = svc.post("/collections", {{"name", "Set " + std::to_string(k + 1)}, {"parent_id", nullptr}});
    ASSERT_EQ(made["success"], true) << made.dump();
    json files = json::array();
    for (int f = 0; f < 8; ++f) files.push_back(paths[size_t((k + f) % int(paths.size()))]);
    const json filed = svc.post("/collections/items", {{"collection_id", made["data"]["collection"]["id"]}, {"files", files}});
    ASSERT_EQ(filed["success"], true) << filed.dump();
  }
}

std::string told_rebuild(const ServiceProcess& svc) {
  const json rebuilt = svc.get("/library/status")["data"]["index_rebuilt"];
  return rebuilt.is_object() ? rebuilt.value("line", "") : "";
}

}  // namespace

// A repair (and the setting aside of an index found damaged at start) carries over every row of the
// user's that a read could still give: through the table's own pages or through any index that
// holds its columns (a table's key is such an index). Where rows are lost, the user is told how
// many, or that how many cannot be told: never a count of 0 as if there had been none.
TEST(IndexVersions, WhatTheDamagedIndexStillServesIsCarriedOver) {
  struct Case {
    const char* what;
    std::function<void(const ServiceProcess&, const std::vector<std::string>& paths, const std::string& root)> keep;
    std::vector<const char*> overwritten;  // tables and indexes whose first page is overwritten
    int favourites_read;                   // the status of /favorites on the damaged index
    // What /favorites answers after the repair, from what it answered before the damage.
    std::function<json(json)> expected;
    std::vector<std::string> told, not_told;
    bool at_start = false;  // the index is also cut short, so it is set aside at start
  };
  const auto same = [](json before) { return before; };
  const char* const none_lost = "could not be read";
  const Case cases[] = {
      {"3 favourites, their table's page overwritten",
       [](const ServiceProcess& svc, const auto& paths, const std::string&) { star(svc, paths, 3); },
       {"fav_files"}, 200, same,
       {"carried over from it: 3 favourites, 0 favourite folders, 0 collections with 0 items, 0 exclusions"},
       {none_lost}},
      {"18 favourites, their table's page overwritten",
       [](const ServiceProcess& svc, const auto& paths, const std::string&) { star(svc, paths, 18); },
       {"fav_files"}, 200, same, {"carried over from it: 18 favourites, 0 favourite folders"}, {none_lost}},
      {"an exclusion, its table's page overwritten",
       [](const ServiceProcess& svc, const auto&, const std::string& root) {
         ASSERT_EQ(svc.post("/favorites/exclusion", {{"library_root", root}, {"relative_path", "Odd/tone_101.wav"}})
                       ["success"],
                   true);
       },
       {"fav_exclusions"}, 200, same, {"0 collections with 0 items, 1 exclusion"}, {none_lost}},
      {"a named favourite folder, its table's page overwritten: the folder is kept, its name is not",
       [](const ServiceProcess& svc, const auto&, const std::string& root) {
         ASSERT_EQ(svc.post("/favorites/folder", {{"library_root", root}, {"folder_path", "Even/"}})["success"], true);
         ASSERT_EQ(svc.post("/favorites/folder/name",
                            {{"library_root", root}, {"folder_path", "Even/"}, {"display_name", "Evens"}})["success"],
                   true);
       },
       {"fav_folders"}, 500,
       [](json before) {
         before["folders"][0]["display_name"] = nullptr;
         return before;
       },
       {"carried over from it: 0 favourites, 1 favourite folder",
        "could not be read: the display names of 1 favourite folder, if they had any"}},
      {"20 collections with 160 items, the items' first page overwritten", file_in_collections,
       {"collection_files"}, 200, same, {"carried over from it: 0 favourites, 0 favourite folders, 20 collections "
                                         "with 160 items, 0 exclusions"},
       {none_lost}},
      {"20 collections with 160 items, the collections' page overwritten: their names are lost, their sounds kept",
       file_in_collections, {"collections"}, 500,
       [](json before) {
         int n = 0;
         for (auto& c : before["collections"]) c["name"] = "Recovered collection " + std::to_string(++n);
         return before;
       },
       {"20 collections with 160 items",
        "20 collections whose names could not be read are named \"Recovered collection 1\" to \"Recovered "
        "collection 20\"",
        "could not be read: an unknown number of other collections"}},
      {"3 favourites, their table and its index overwritten: how many were lost cannot be told",
       [](const ServiceProcess& svc, const auto& paths, const std::string&) { star(svc, paths, 3); },
       {"fav_files", "sqlite_autoindex_fav_files_1"}, 500,
       [](json before) {
         before["paths"] = json::array();
         return before;
       },
       {"could not be read: an unknown number of favourites"}, {"none of its favourites"}},
      {"3 favourites, their table's page overwritten, in an index cut short and set aside at start",
       [](const ServiceProcess& svc, const auto& paths, const std::string&) { star(svc, paths, 3); },
       {"fav_files"}, 0, same,
       {"Index set aside: ", "carried over from it: 3 favourites, 0 favourite folders"}, {none_lost}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryDirs d;
    const fs::path library = d.dir.path / "Sounds";
    json before;
    {
      ServiceProcess svc(d.data, d.models);
      ASSERT_TRUE(svc.start().port);
      const auto paths = index_tones(svc, library, 20);
      c.keep(svc, paths, library.string());
      before = user_data(svc);
      stop(svc);
    }
    const fs::path index = d.data / kIndexName;
    if (c.at_start) {
      // Pages past those of the favourites, to cut away.
      alter_index(d.data, "WITH RECURSIVE n(i) AS (SELECT 1000 UNION ALL SELECT i + 1 FROM n WHERE i < 1150) "
                          "INSERT INTO peaks(file_id, version, bytes) SELECT i, 'v', randomblob(1500) FROM n");
    }
    for (const char* object : c.overwritten)
      overwrite_page(index, index_scalar(d.data, std::string("SELECT rootpage FROM sqlite_master WHERE name = '") +
                                                     object + "'"));
    if (c.at_start) fs::resize_file(index, fs::file_size(index) / 2);

    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    if (!c.at_start) {
      svc.wait_indexed();
      int status = 0;
      svc.get("/favorites", &status);
      EXPECT_EQ(status, c.favourites_read) << "what the damaged index serves";
      const json integrity = repaired(svc);
      EXPECT_EQ(integrity["status"], "ok") << integrity.dump();
    }
    svc.wait_indexed(20);
    EXPECT_EQ(user_data(svc), c.expected(before));
    const std::string told = told_rebuild(svc);
    for (const auto& said : c.told) EXPECT_NE(told.find(said), std::string::npos) << said << " in: " << told;
    for (const auto& said : c.not_told) EXPECT_EQ(told.find(said), std::string::npos) << said << " in: " << told;
    stop(svc);
  }
}

// A user table that spans several pages, one page in its middle damaged: the rows before it are read
// from the table's start, those after it from its end, so both sides are carried over and only the
// rows of the damaged page are lost. (Collections have no index of their own to read them through.)
TEST(IndexVersions, RowsOnBothSidesOfADamagedMiddlePageAreCarriedOver) {
  LibraryDirs d;
  json before;
  constexpr int kCollections = 150;
  auto name_of = [](int k) {
    std::string n = std::to_string(k);
    return "Set " + std::string(3 - n.size(), '0') + n + " " + std::string(100, 'x');
  };
  {
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port);
    for (int k = 0; k < kCollections; ++k)
      ASSERT_EQ(svc.post("/collections", {{"name", name_of(k)}, {"parent_id", nullptr}})["success"], true);
    before = user_data(svc);
    stop(svc);
  }
  const int64_t leaves =
      index_scalar(d.data, "SELECT count(*) FROM dbstat WHERE name = 'collections' AND pagetype = 'leaf'");
  ASSERT_GE(leaves, 3) << "the table spans several pages";
  const int64_t middle = index_scalar(d.data, "SELECT pageno FROM dbstat WHERE name = 'collections' AND pagetype = "
                                              "'leaf' ORDER BY path LIMIT 1 OFFSET " + std::to_string(leaves / 2));
  overwrite_page(d.data / kIndexName, middle);

  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  const json integrity = repaired(svc);
  EXPECT_EQ(integrity["status"], "ok") << integrity.dump();
  const json after = user_data(svc);
  std::set<std::string> kept;
  for (const auto& c : after["collections"]) kept.insert(c["name"].get<std::string>());
  EXPECT_LT(kept.size(), size_t(kCollections)) << "the damaged page's rows are lost";
  for (int k : {0, kCollections - 1})
    EXPECT_EQ(kept.count(name_of(k)), 1u) << name_of(k).substr(0, 7) << " is carried over";
  for (const auto& c : after["collections"]) {
    bool was = false;
    for (const auto& b : before["collections"]) was |= b == c;
    EXPECT_TRUE(was) << "carried over as it was: " << c.dump();
  }
  EXPECT_NE(told_rebuild(svc).find("could not be read: an unknown number of collections"), std::string::npos)
      << told_rebuild(svc);
  stop(svc);
}

// A data folder the service cannot use stops it at start with a line that names the folder and
// what is wrong, which the host shows. A settings file that is there but cannot be read is such a
// problem too: a first start would write its defaults over it. Nothing in the folder is touched.
TEST(IndexVersions, ADataFolderThatCannotBeUsedIsNamedWithItsProblem) {
  const std::string settings = R"({"schema_version":1,"library_roots":[{"path":"/srv/sounds"}]})";
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> put_in_place;
    const char* problem;
    bool as_nobody;
    const char* settings_at = nullptr;  // where the settings are kept, within the data folder
  };
  const Case cases[] = {
      {"a file where the data folder belongs", [](const fs::path& data) { std::ofstream(data) << "x"; },
       "it is a file, not a folder", false},
      {"a folder where the index file belongs",
       [](const fs::path& data) { fs::create_directories(data / kIndexName); },
       "sonvex-index.sqlite3 in it is a folder, not the index file", false},
      {"a data folder this user cannot write",
       [](const fs::path& data) {
         fs::create_directories(data);
         EXPECT_EQ(::chown(data.c_str(), 65534, 65534), 0);
         fs::permissions(data, fs::perms(0555));
       },
       "this user cannot write in it (Permission denied, mode 0555)", true},
      {"a folder where config.json belongs",
       [&](const fs::path& data) {
         fs::create_directories(data / "config.json");
         std::ofstream(data / "config.json" / "inside") << settings;
       },
       "its settings file is a folder (config.json), not a file", false, "config.json/inside"},
      {"config.json left to root by a run with sudo",
       [&](const fs::path& data) {
         fs::create_directories(data);
         std::ofstream(data / "config.json") << settings;
         fs::permissions(data / "config.json", fs::perms(0600));
         EXPECT_EQ(::chown(data.c_str(), 65534, 65534), 0);
         fs::permissions(data, fs::perms(0700));
       },
       "its settings file cannot be read (config.json: Permission denied, mode 0600, owned by root)", true,
       "config.json"},
      {"config.json a link to settings on a disk that is not mounted",
       [](const fs::path& data) {
         fs::create_directories(data);
         fs::create_symlink("/nonexistent-disk/config.json", data / "config.json");
       },
       "its settings file cannot be read (config.json: No such file or directory)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryDirs dirs;
    fs::remove_all(dirs.data);
    c.put_in_place(dirs.data);
    ServiceProcess svc(dirs.data, dirs.models);
    if (c.as_nobody) {
      // Root writes in any folder: the service runs as an ordinary user to meet one it cannot write.
      if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
        std::cout << "[  SKIPPED ] " << c.what << ": needs root and setpriv to run the service as another user\n";
        continue;
      }
      fs::permissions(dirs.dir.path, fs::perms(0755));
      svc.run_through({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    // Every row is judged, whatever an earlier one did.
    EXPECT_FALSE(svc.start().port);
    const auto exited = svc.wait_exit(10s);
    EXPECT_TRUE(exited && WIFEXITED(*exited) && WEXITSTATUS(*exited) == 2)
        << (exited ? "wait status " + std::to_string(*exited) : std::string("still running"));
    const std::string err = svc.stderr_text();
    const std::string said = "data folder unusable: " + dirs.data.string() + ": " + c.problem;
    EXPECT_NE(err.find(said), std::string::npos) << said << " in: " << err;
    if (c.settings_at) {
      EXPECT_EQ(read_all(dirs.data / c.settings_at), settings) << "the settings are left as they are";
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dirs.data / "config.json.unreadable")));
    EXPECT_FALSE(fs::exists(dirs.data / "config.json.tmp"));
  }
}

namespace {

// The last page of the files table's rows, which holds its highest ids (dbstat walks each tree
// from the left, so the greatest path is the rightmost leaf).
int64_t last_leaf_of_files(const fs::path& data) {
  return index_scalar(data, "SELECT pageno FROM dbstat WHERE name = 'files' AND pagetype = 'leaf' ORDER BY path DESC "
                            "LIMIT 1");
}

// A reply's status and envelope.
using Answer = std::pair<int, json>;

}  // namespace

// Damage under what a search reads: a read answers what the intact index answered or an error that
// names the damage, never success with no rows or with the keyword half alone; and no count reads 0
// for what could not be counted. The damaged pages: the root of the index that keeps the files by
// library (which learning the library's names reads), the last leaf of the files table, whose rows
// are not the example's, and the root of the index that keeps the files by path (which counting
// reads).
TEST(IndexVersions, ASearchWhoseDataCannotBeReadAnswersTheDamage) {
  auto lib = IndexedService::create();
  auto& first = *lib->service;
  // Enough files that the table's rows span several pages; these are indexed after the fixture's,
  // so they take the last leaf.
  constexpr int kMore = 30;
  for (int i = 0; i < kMore; ++i)
    write_wav(lib->library / "More" / ("tone_" + std::to_string(i) + ".wav"), {44100, 1, 16},
              {sine(200 + 25 * i, 0.05, 44100)});
  first.post("/library/rescan", json::object());
  const int64_t total = lib->expected_files + kMore;
  ASSERT_EQ(first.wait_indexed(total)["file_count"], total);
  const std::string example = (lib->library / "Drums/Kicks/kick_hard_01.wav").string();
  const std::string example_bytes = read_all(example);

  struct Read {
    const char* what;
    std::function<Answer(const ServiceProcess&)> ask;
  };
  const auto post = [](const char* path, json body) {
    return [path, body](const ServiceProcess& svc) {
      int status = 0;
      json reply = svc.post(path, body, &status);
      return Answer{status, reply};
    };
  };
  const Read reads[] = {
      {"by example, a file named by its path", post("/search/audio-path", {{"path", example}, {"top_k", 10}})},
      {"by example, an uploaded sound",
       [&](const ServiceProcess& svc) {
         auto r = svc.client().Post("/search/audio?top_k=10",
                                    httplib::MultipartFormDataItems{{"file", example_bytes, "kick.wav", "audio/wav"}});
         return r ? Answer{r->status, json::parse(r->body, nullptr, false)} : Answer{0, nullptr};
       }},
      {"a sound search", post("/search/text", {{"query", "rain"}, {"mode", "semantic"}})},
      {"a blend of sound and keywords", post("/search/text", {{"query", "rain"}, {"mode", "hybrid"}})},
      {"browsing", [](const ServiceProcess& svc) {
         int status = 0;
         json reply = svc.get("/library/browse?limit=1000", &status);
         return Answer{status, reply};
       }},
  };
  // What each read answers on the intact index.
  std::vector<json> intact_answers;
  for (const auto& r : reads) {
    const auto [status, reply] = r.ask(first);
    ASSERT_EQ(status, 200) << r.what << ": " << reply.dump();
    ASSERT_FALSE(reply["data"].empty()) << r.what << ": " << reply.dump();
    intact_answers.push_back(reply);
  }
  stop(first);
  const fs::path index = lib->data / kIndexName;
  ASSERT_FALSE(fs::exists(index.string() + "-wal") && fs::file_size(index.string() + "-wal") > 0);
  const fs::path intact = lib->dir.path / "intact.sqlite3";
  fs::copy_file(index, intact);

  struct Damage {
    const char* what;
    std::function<int64_t(const fs::path& data)> page;
    bool searches_fail;  // every read above meets it
  };
  const auto root_page = [](const char* object) {
    return [object](const fs::path& data) {
      return index_scalar(data, std::string("SELECT rootpage FROM sqlite_master WHERE name = '") + object + "'");
    };
  };
  const Damage damages[] = {
      {"the first page of the files by library", root_page("files_by_root"), true},
      {"a leaf of the files table", last_leaf_of_files, true},
      {"the first page of the files by path", root_page("sqlite_autoindex_files_1"), false},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    fs::copy_file(intact, index, fs::copy_options::overwrite_existing);
    overwrite_page(index, d.page(lib->data));

    ServiceProcess svc(lib->data, lib->models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    svc.wait_indexed();
    for (size_t i = 0; i < std::size(reads); ++i) {
      SCOPED_TRACE(reads[i].what);
      const auto [status, reply] = reads[i].ask(svc);
      if (status == 200 && !d.searches_fail) {
        EXPECT_EQ(reply, intact_answers[i]) << "a read that met no damage answers as the intact index did";
        continue;
      }
      EXPECT_EQ(status, 500) << reply.dump();
      const std::string error = reply.is_object() && reply["error"].is_string() ? reply["error"].get<std::string>() : "";
      EXPECT_EQ(error.rfind("index_damaged: ", 0), 0u) << reply.dump();
      EXPECT_NE(error.find("malformed"), std::string::npos) << "SQLite's words stay in the reply: " << error;
    }
    EXPECT_EQ(index_health(svc), std::make_pair(json("damaged"), json("damaged")));
    const json health = svc.get("/health")["data"];
    const json files_counted[] = {health["audio_files_count"], svc.get("/library/status")["data"]["file_count"]};
    for (const auto& n : files_counted)
      EXPECT_TRUE(n.is_null() || n == total) << "the count or none, never a count it did not make: " << n.dump();
    const json keywords_counted = health["fts5_row_count"];
    EXPECT_TRUE(keywords_counted.is_null() || keywords_counted == total) << keywords_counted.dump();
    stop(svc);
  }
}
