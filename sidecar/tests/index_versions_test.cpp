// The index's schema version as the user meets it: an index from before
// versions were recorded opens with everything in it, one from a newer version
// stops the service with a message and is not touched, and a file that is no
// index of ours is kept aside while a new index is built.
#include "library_fixture.h"
#include "sqlite_db.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>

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

int64_t index_scalar(const fs::path& data, const std::string& sql) {
  auto db = sidecar::Db::open((data / "sonvex-index.sqlite3").string());
  EXPECT_TRUE(db) << db.error();
  return db ? (*db)->scalar(sql).value_or(-1) : -1;
}

std::string status_log(const ServiceProcess& svc) {
  std::string all;
  const json status = svc.get("/library/status");
  for (const auto& line : status["data"]["log"]) all += line.get<std::string>() + "\n";
  return all;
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
      {"today's layout, no version", "PRAGMA user_version = 0", "Index schema version 2 recorded"},
      {"the first layout, no version", "ALTER TABLE files DROP COLUMN loudness_db; PRAGMA user_version = 0",
       "Index upgraded: schema version 1 to 2, everything in it kept"},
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
    EXPECT_EQ(index_scalar(lib->data, "PRAGMA user_version"), 2);
    EXPECT_EQ(index_scalar(lib->data, "SELECT count(*) FROM pragma_table_info('files') WHERE name = 'loudness_db'"), 1);
  }
}

TEST(IndexVersions, ANewIndexIsLoggedButNotShownToTheUser) {
  auto lib = IndexedService::create();
  const std::string created = "Index created: schema version 2";
  EXPECT_EQ(status_log(*lib->service).find(created), std::string::npos) << status_log(*lib->service);
  EXPECT_NE(lib->service->stderr_text().find(created), std::string::npos) << lib->service->stderr_text();
}

TEST(IndexVersions, AnIndexFromANewerVersionStopsTheServiceAndIsNotTouched) {
  auto lib = IndexedService::create();
  keep_user_data(*lib);
  stop(*lib->service);
  alter_index(lib->data, "PRAGMA user_version = 3");
  const fs::path index = lib->data / "sonvex-index.sqlite3";
  const std::string before = read_all(index);

  ServiceProcess svc(lib->data, lib->models);
  EXPECT_FALSE(svc.start().port);
  auto exited = svc.wait_exit(10s);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(*exited));
  EXPECT_EQ(WEXITSTATUS(*exited), 2);
  const std::string err = svc.stderr_text();
  for (const char* said : {"written by a newer version", "schema version 3", "reads up to 2", "left untouched"})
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
    const json favourites = svc.get("/favorites")["data"];
    EXPECT_TRUE(favourites["paths"].empty()) << favourites.dump();
    EXPECT_TRUE(favourites["collections"].empty()) << favourites.dump();
    stop(svc);
    EXPECT_TRUE(fs::exists(lib->data / c.kept_as));
    EXPECT_EQ(index_scalar(lib->data, "PRAGMA user_version"), 2);
  }
  EXPECT_EQ(read_all(lib->data / "sonvex-index.sqlite3.unreadable"), garbage) << "a kept file is never replaced";
  auto foreign = sidecar::Db::open((lib->data / "sonvex-index.sqlite3.unreadable.2").string());
  ASSERT_TRUE(foreign);
  EXPECT_EQ((*foreign)->scalar("SELECT count(*) FROM users").value_or(0), 1);
}
