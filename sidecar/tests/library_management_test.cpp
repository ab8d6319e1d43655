// Library setup, status, remove, ignore, enable, remap, rehash, rescan, stop,
// repair, keyword update and device settings; bad requests lose nothing.
#include "library_fixture.h"
#include "sqlite_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <thread>

using namespace sidecar_test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The index of a data folder, opened beside the service (or while none runs).
std::unique_ptr<sidecar::Db> index_of(const fs::path& data) {
  // A failed open is reported here with the index's own error text and comes back as null, so
  // callers assert on the pointer before using it. EXPECT is used because gtest's ASSERT macros
  // need a function that returns void.
  auto db = sidecar::Db::open((data / "sonvex-index.sqlite3").string());
  EXPECT_TRUE(db) << db.error();
  return db ? std::move(*db) : nullptr;
}

// A library of `tones` tones at `place` set up and indexed, its tone1.wav starred, by a service that
// then stops; `listed` is what browse answered.
void index_tones_with_a_star(const LibraryDirs& d, const fs::path& place, int tones, json& listed) {
  // Each tone gets its own pitch, 300, 350 and 400 Hz for k = 0, 1 and 2, so no two files sound
  // alike. `tones` must be at least 2, because tone1.wav is starred below.
  for (int k = 0; k < tones; ++k)
    write_wav(place / ("tone" + std::to_string(k) + ".wav"), {22050, 1, 16}, {sine(300 + 50 * k, 0.2, 22050)});
  const std::string root = place.string();
  // The ASSERTs from here on leave this helper and not the calling test; callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE so that a failed preparation ends the test too. This is also why the
  // listing goes out through a reference.
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {root}}})["success"], true);
  ASSERT_EQ(svc.wait_indexed(tones)["file_count"], tones);
  ASSERT_EQ(svc.post("/favorites", {{"file_path", root + "/tone1.wav"}})["success"], true);
  // Taken after indexing and before the stop, so it holds the ids, paths and other fields that
  // later starts are compared with. The limit of 100 is far above the two or three tones callers
  // ask for.
  listed = svc.get("/library/browse?limit=100")["data"]["files"];
  stop_service(svc);
}

// Returned as a set, so comparisons do not depend on the order in which the service lists the
// stars.
std::set<std::string> favourite_paths(const ServiceProcess& svc) {
  std::set<std::string> out;
  // The reply is kept in a named variable because the loop refers into it; looping straight over a
  // part of the temporary reply could leave the reference dangling.
  const json favourites = svc.get("/favorites");
  for (const auto& p : favourites["data"]["paths"]) out.insert(p.get<std::string>());
  return out;
}

}  // namespace

TEST(LibraryManagement, SetupValidatesAndKeepsTheOldListOnBadInput) {
  auto lib = IndexedService::create();
  auto& svc = *lib->service;
  auto setup = svc.get("/library/setup")["data"];
  EXPECT_EQ(setup["paths"], json::array({lib->library.string()}));
  // `source_paths` maps a library's path as the service keeps it to the path as the user typed it.
  // Here the two are equal; the trailing slash further down makes them differ.
  EXPECT_EQ(setup["source_paths"][lib->library.string()], lib->library.string());
  // The setup screen shows a refusal's text after its code: a sentence the user can act on.
  struct Case {
    json body;
    int status;
    std::string says;  // empty: not checked here
  };
  const std::string nope = (lib->dir.path / "nope").string(), fx = (lib->library / "FX").string();
  // The refusals by kind: a body of the wrong type, an entry of the wrong type and a relative path
  // are 400, an absolute path with no folder is 404, and a library together with a folder inside
  // it is 409.
  const Case cases[] = {
      {json{{"paths", "not a list"}}, 400, ""},
      {json{{"paths", json::array({42})}}, 400, ""},
      {json{{"paths", json::array({"relative/dir"})}}, 400, ""},
      {json{{"paths", json::array({nope})}}, 404, "library_not_found: There is no folder at " + nope + "."},
      {json{{"paths", json::array({lib->library.string(), fx})}}, 409,
       "library_overlaps: " + lib->library.string() + " and " + fx +
           " overlap - a library cannot lie inside another."}};
  for (const auto& c : cases) {
    // Reset for each case, so a status left by the case before cannot pass for this one's.
    int status = 0;
    auto r = svc.post("/library/setup", c.body, &status);
    EXPECT_EQ(status, c.status) << c.body.dump();
    EXPECT_EQ(r["success"], false);
    if (!c.says.empty()) {
      EXPECT_EQ(r["error"], c.says) << c.body.dump();
    }
  }
  // Five refusals later the list and the file count are what they were. The last case named the
  // current library in its list, so a request that is partly good must not be applied in part.
  EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json::array({lib->library.string()}));
  EXPECT_EQ(svc.get("/library/status")["data"]["file_count"], lib->expected_files);

  // Adding a second library keeps the first and indexes the new one; the
  // path as typed is remembered for display.
  fs::path second = lib->dir.path / "Second";
  write_wav(second / "pad.wav", {}, {sine(220, 0.3, 44100)});
  auto r = svc.post("/library/setup", {{"paths", {lib->library.string(), second.string() + "/"}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["data"]["paths"].size(), 2u);
  // The key has no trailing slash and the value has one: the path is normalised for use as the
  // library's name, while the typed form is kept beside it.
  EXPECT_EQ(r["data"]["source_paths"][second.string()], second.string() + "/");
  // One more than before: pad.wav is added and the first library's files are still counted.
  EXPECT_EQ(svc.wait_indexed(lib->expected_files + 1)["file_count"], lib->expected_files + 1);
}

TEST(LibraryManagement, AnOfflineLibraryKeepsItsPlaceWhileOthersAreAdded) {
  LibraryDirs dirs;
  const fs::path kept = dirs.dir.path / "Kept", unplugged = dirs.dir.path / "Unplugged", away = dirs.dir.path / "Away";
  write_wav(kept / "pad.wav", {}, {sine(220, 0.2, 44100)});
  write_wav(unplugged / "hit.wav", {}, {sine(330, 0.2, 44100)});
  const std::string a = kept.string(), b = unplugged.string();
  {
    // The block ends this service before the folder is renamed, so the next one meets the missing
    // folder at its start.
    ServiceProcess svc(dirs.data, dirs.models);
    ASSERT_TRUE(svc.start().port);
    ASSERT_EQ(svc.post("/library/setup", {{"paths", {a, b}}})["success"], true);
    ASSERT_EQ(svc.wait_indexed(2)["file_count"], 2);
    // The exit is waited for, so that two services do not share one data folder.
    svc.signal(SIGTERM);
    ASSERT_TRUE(svc.wait_exit(10s));
  }
  // The disk holding B is unplugged while the program is closed.
  fs::rename(unplugged, away);
  ServiceProcess svc(dirs.data, dirs.models);
  ASSERT_TRUE(svc.start().port);
  // A configured library whose folder is missing is reported as offline; it is not dropped from
  // the list.
  ASSERT_EQ(svc.wait_indexed()["offline_roots"], json::array({b}));

  const fs::path added = dirs.dir.path / "Added";
  write_wav(added / "tone.wav", {}, {sine(440, 0.2, 44100)});
  const std::string c = added.string(), missing = (dirs.dir.path / "Missing").string();
  struct Case {
    const char* what;
    json paths;
    int status;
    std::string says;  // the refusal, when refused
  };
  // The cases share one service, so their order matters: the two refusals must leave {a, b} in
  // place, the third adds c, and the fourth sends the same three libraries again. In the second
  // case the offline library comes first, so the refusal has to name the folder that is new and
  // missing, not simply the first one that is absent.
  const Case cases[] = {
      {"a folder that is not there, beside the offline library", {a, b, missing}, 404,
       "library_not_found: There is no folder at " + missing + "."},
      {"the offline library first", {b, missing, a}, 404, "library_not_found: There is no folder at " + missing + "."},
      {"an existing folder beside the offline library", {a, b, c}, 200, ""},
      {"the offline library written with a trailing slash", {a, b + "/", c}, 200, ""},
  };
  for (const auto& k : cases) {
    int status = 0;
    auto r = svc.post("/library/setup", {{"paths", k.paths}}, &status);
    EXPECT_EQ(status, k.status) << k.what << ": " << r.dump();
    if (k.status != 200) {
      EXPECT_EQ(r["error"], k.says) << k.what;
      continue;
    }
    // Both accepted cases must end in the same list. The trailing slash on b has to be matched
    // with the configured library by its text, since there is no folder at that path to compare
    // with.
    EXPECT_EQ(r["data"]["paths"], json::array({a, b, c})) << k.what;
  }
  // B keeps its index and stays offline; the new library is indexed.
  auto st = svc.wait_indexed(3);
  // The three are pad.wav, the offline hit.wav and the new tone.wav. An offline library's files
  // still count, unlike those of a disabled library.
  EXPECT_EQ(st["file_count"], 3) << st.dump();
  EXPECT_EQ(st["offline_roots"], json::array({b})) << st.dump();
  EXPECT_EQ(svc.get("/health")["data"]["audio_files_count"], 3);
  // The user may still drop the offline library; its files leave the index.
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {a, c}}})["success"], true);
  EXPECT_EQ(svc.wait_indexed(2)["file_count"], 2);
  EXPECT_EQ(svc.get("/health")["data"]["audio_files_count"], 2);
  // And, once dropped, it cannot come back while its folder is missing.
  int status = 0;
  // The same list was accepted a moment ago. What let b through then was being configured already;
  // now it is judged as a new folder and needs to exist.
  auto r = svc.post("/library/setup", {{"paths", {a, b, c}}}, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(r["error"], "library_not_found: There is no folder at " + b + ".");
}

TEST(LibraryManagement, RemoveIgnoreEnableAndTheirEffectOnSearch) {
  auto lib = IndexedService::create();
  auto& svc = *lib->service;
  const std::string root = lib->library.string();
  int status = 0;
  svc.post("/library/ignore", {{"path", root}, {"ignored", true}}, &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(svc.get("/library/status")["data"]["ignored_roots"], json::array({root}));
  svc.post("/library/ignore", {{"path", "/not/a/library"}, {"ignored", true}}, &status);
  EXPECT_EQ(status, 404);
  // The path is a good one here, so the 400 can come only from the missing flag: leaving it out is
  // not read as true or false.
  svc.post("/library/ignore", {{"path", root}}, &status);
  EXPECT_EQ(status, 400) << "the flag is required";

  auto off = svc.post("/library/enabled", {{"path", root}, {"enabled", false}});
  ASSERT_EQ(off["success"], true);
  EXPECT_FALSE(off["data"].contains("reaudit_error"));
  EXPECT_EQ(svc.get("/library/status")["data"]["disabled_roots"], json::array({root}));
  EXPECT_EQ(svc.get("/library/browse")["data"]["total"], 0) << "a disabled library leaves browse";
  EXPECT_TRUE(svc.post("/search/text", {{"query", "kick"}, {"mode", "metadata"}})["data"].empty());
  // Status counts the files of enabled libraries and health counts the rows in the index. That is
  // how one reads 0 while the other still reads the full number.
  EXPECT_EQ(svc.get("/library/status")["data"]["file_count"], 0) << "a disabled library's files are not counted";
  EXPECT_EQ(svc.get("/health")["data"]["audio_files_count"], lib->expected_files) << "its index is kept";
  svc.post("/library/enabled", {{"path", root}, {"enabled", true}});
  // Asked directly after enabling, with no wait for an index run: the kept rows have to show again
  // by themselves.
  EXPECT_EQ(svc.get("/library/browse")["data"]["total"], lib->expected_files);
  EXPECT_EQ(svc.get("/library/status")["data"]["file_count"], lib->expected_files) << "back at once, no re-scan";

  // Removal goes further than disabling: the rows leave the index, and the keyword rows must go
  // with them, which is why both health counts fall to 0.
  auto removed = svc.post("/library/remove", {{"path", root}});
  ASSERT_EQ(removed["success"], true) << removed.dump();
  EXPECT_EQ(removed["data"]["removed_files"], lib->expected_files);
  EXPECT_EQ(removed["data"]["paths"], json::array());
  EXPECT_EQ(svc.get("/health")["data"]["audio_files_count"], 0);
  EXPECT_EQ(svc.get("/health")["data"]["fts5_row_count"], 0);
  // A second removal of the same path is an error and not a silent success, and the text names the
  // path that was asked for.
  auto again = svc.post("/library/remove", {{"path", root}}, &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(again["error"], "library_not_found: " + root + " is not one of your libraries.");
}

TEST(LibraryManagement, ARemovalCutShortIsFinishedAtTheNextStart) {
  // A removal saves the configuration, then deletes the library's files from the index; the
  // process is killed between the two. Libraries still configured keep their files however they
  // stand: offline, disabled or ignored.
  LibraryDirs d;
  // The positions matter below: roots[0] is removed, roots[1] goes offline, roots[2] is disabled,
  // roots[3] is ignored and roots[4] is left alone.
  const std::vector<std::string> names = {"Removed", "Offline", "Disabled", "Ignored", "Kept"};
  std::vector<std::string> roots;
  for (size_t i = 0; i < names.size(); ++i) {
    roots.push_back((d.dir.path / names[i]).string());
    // The pitch is 300 + 100 i + 20 k, so tone 1 of the second library is 420 Hz and all ten files
    // differ. The names carry the library's name, so a search can aim at one library.
    for (int k = 0; k < 2; ++k)
      write_wav(d.dir.path / names[i] / (names[i] + "tone" + std::to_string(k) + ".wav"), {22050, 1, 16},
                {sine(300 + 100 * double(i) + 20 * k, 0.2, 22050)});
  }
  // Four libraries of two files stay, so `kept` is 8 and the full index holds 10.
  const int64_t per_library = 2, kept = per_library * int64_t(names.size() - 1);
  const std::string removed = roots[0], removed_file = removed + "/Removedtone0.wav";
  // Zero stands for not found; the ASSERT after the lookup depends on it.
  int64_t removed_id = 0;
  {
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port);
    ASSERT_EQ(svc.post("/library/setup", {{"paths", roots}})["success"], true);
    ASSERT_EQ(svc.wait_indexed(kept + per_library)["file_count"], kept + per_library);
    ASSERT_EQ(svc.post("/library/enabled", {{"path", roots[2]}, {"enabled", false}})["success"], true);
    ASSERT_EQ(svc.post("/library/ignore", {{"path", roots[3]}, {"ignored", true}})["success"], true);
    ASSERT_EQ(svc.post("/favorites", {{"file_path", removed_file}})["success"], true);
    // The id is looked up while the file is still listed. It is needed after the removal to show
    // that the old id no longer streams.
    const json files = svc.get("/library/browse?limit=100")["data"]["files"];
    for (const auto& f : files)
      if (f["file_path"] == removed_file) removed_id = f["id"];
    ASSERT_NE(removed_id, 0) << files.dump();
    svc.signal(SIGTERM);
    ASSERT_TRUE(svc.wait_exit(5s));
  }
  // Renamed while no service runs, so the next start finds this library offline.
  fs::rename(roots[1], roots[1] + ".unplugged");
  {
    // With this variable set to "remove", the service kills itself during a removal, after the
    // configuration is saved and before the rows are deleted.
    ServiceProcess svc(d.data, d.models, {{"SONVEX_DEV_SIDECAR_KILL_BETWEEN_STEPS", "remove"}});
    ASSERT_TRUE(svc.start().port);
    // The index run of this start is over before the removal begins, so the kill falls in the
    // removal and not in a scan.
    svc.wait_indexed();
    int status = 0;
    svc.post("/library/remove", {{"path", removed}}, &status);
    EXPECT_EQ(status, 0) << "no answer: the process is gone";
    auto ended = svc.wait_exit(5s);
    ASSERT_TRUE(ended);
    // The signal is checked as well as the exit, so that an ordinary crash or a clean exit is not
    // taken for the planned cut.
    ASSERT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL) << *ended;
  }

  ServiceProcess again(d.data, d.models);
  ASSERT_TRUE(again.start().port);
  // The configuration was saved before the kill, so it already lacks the removed library and still
  // has the other four in their order.
  EXPECT_EQ(again.get("/library/setup")["data"]["paths"], json(std::vector<std::string>(roots.begin() + 1, roots.end())));
  // There is no wait for an index run before this: the leftover rows must be gone by the time the
  // service answers. The offline library is the delicate one, since its files are missing from
  // disk too, yet its two rows belong to the 8 that stay.
  EXPECT_EQ(again.get("/health")["data"]["audio_files_count"], kept) << "the removed library's files are gone, no others";
  EXPECT_EQ(again.get("/health")["data"]["fts5_row_count"], kept);
  const json files = again.get("/library/browse?limit=100")["data"]["files"];
  // 8 - 2 = 6: the offline and the ignored library are still listed, and the disabled one is left
  // out of browse though its rows are in the index.
  EXPECT_EQ(files.size(), size_t(kept - per_library)) << "every library's files but the removed and the disabled one's";
  for (const auto& f : files) EXPECT_NE(f["library_root"], removed);
  EXPECT_TRUE(again.post("/search/text", {{"query", "Removedtone0"}, {"mode", "metadata"}})["data"].empty());
  // Asked through the raw client, since a stream's answer is a file's bytes and not a JSON reply.
  auto stream = again.client().Get("/file/" + std::to_string(removed_id) + "/stream");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 404);
  auto st = again.get("/library/status")["data"];
  bool said = false;
  // The whole line is compared, count included: 2 files, the removed library's own and none of the
  // others'.
  for (const auto& l : st.at("log")) said |= l.get<std::string>() == "Removal of " + removed + " finished: 2 files left the index";
  EXPECT_TRUE(said) << st["log"].dump();
  EXPECT_EQ(again.get("/favorites")["data"]["paths"], json::array({removed_file})) << "favourites stay, as with a removal";

  // A configuration that cannot be read starts the service with no library; that says nothing
  // of what was removed, so every file stays.
  again.signal(SIGKILL);
  // The process has to be gone before its configuration is overwritten, or it could still write
  // the file itself.
  ASSERT_TRUE(again.wait_exit(5s));
  const fs::path config = d.data / "config.json";
  std::ofstream(config, std::ios::trunc) << "{ not json";
  ServiceProcess third(d.data, d.models);
  ASSERT_TRUE(third.start().port);
  // The empty list and the 8 files are meant to stand together. If the start took each library
  // absent from the list as removed, an unreadable configuration would empty the index.
  EXPECT_EQ(third.get("/library/setup")["data"]["paths"], json::array());
  EXPECT_EQ(third.get("/health")["data"]["audio_files_count"], kept);
}

// A move records itself, saves the configuration, then moves the rows. Killed between the two, the
// next start finishes it: the library at its new place with every file, id and favourite, nothing
// removed; so it does with a move the last version left between its steps (the rows moved first,
// the configuration not yet saved). A configuration that cannot be saved leaves the index as it was.
TEST(LibraryManagement, AMoveCutShortIsFinishedAndOneThatCannotBeSavedUndone) {
  // Killed and LastVersion must end with the library at its new place, Unsaveable with it at the
  // old one.
  enum class Cut { Killed, Unsaveable, LastVersion };
  struct Case {
    const char* what;
    Cut cut;
  };
  for (const Case c : {Case{"killed between its steps", Cut::Killed}, Case{"its configuration cannot be saved", Cut::Unsaveable},
                       Case{"left by the last version between its steps", Cut::LastVersion}}) {
    SCOPED_TRACE(c.what);
    // True for LastVersion as well, though no process is killed there: it means that the next
    // start has a move to finish.
    const bool killed = c.cut != Cut::Unsaveable;
    LibraryDirs d;
    const fs::path old_place = d.dir.path / "Sounds", new_place = d.dir.path / "Moved";
    const std::string moved_to = new_place.string(), stays_at = old_place.string();
    json before;
    ASSERT_NO_FATAL_FAILURE(index_tones_with_a_star(d, old_place, 3, before));
    // The folder moves while no service runs, as when a user moves it by hand; the remap that
    // follows only tells the service about it.
    fs::rename(old_place, new_place);
    // Where the library must be at the end, and so the prefix expected below for its files and its
    // star.
    const std::string root = killed ? moved_to : stays_at;
    if (c.cut == Cut::LastVersion) {
      // As the last version left it: the rows moved and the move recorded in one transaction.
      auto db = index_of(d.data);
      ASSERT_TRUE(db);
      // The four values fill the four marks of both statements below. SQLite's substr counts from
      // 1, so for /t/Sounds, 9 characters long, both numbers are 10: substr(path, 10) of
      // /t/Sounds/tone1.wav is /tone1.wav, which is put after the new root, and the first 10
      // characters are /t/Sounds/, compared with the old root and its slash. The slash in the
      // comparison keeps a neighbour such as /t/Sounds2 out.
      const std::vector<sidecar::SqlValue> by_path = {moved_to, int64_t(stays_at.size() + 1),
                                                      int64_t(stays_at.size() + 1), stays_at + "/"};
      ASSERT_TRUE(db->transaction([&]() -> std::expected<void, std::string> {
        // Files and stars hold their paths separately, so both tables are rewritten; a star left
        // at the old path would no longer belong to its file.
        for (const char* sql : {"UPDATE files SET file_path = ? || substr(file_path, ?), mount = '' WHERE substr(file_path, 1, ?) = ?",
                                "UPDATE fav_files SET file_path = ? || substr(file_path, ?) WHERE substr(file_path, 1, ?) = ?"})
          if (auto r = db->run(sql, by_path); !r) return std::unexpected(r.error());
        // Roots are stored without a trailing slash, so here the whole value is compared and not a
        // prefix.
        if (auto r = db->run("UPDATE files SET library_root = ? WHERE library_root = ?", {moved_to, stays_at}); !r)
          return std::unexpected(r.error());
        // The record names both ends of the move. The configuration is not touched in this branch
        // and still names the old root, so this row is what tells the next start that a move is
        // unfinished.
        if (auto r = db->run("INSERT INTO state(key, value) VALUES('move_pending', ?)",
                             {json{{"from", stays_at}, {"to", moved_to}}.dump()});
            !r)
          return std::unexpected(r.error());
        return {};
      }));
    } else {
      // Left empty for Unsaveable, so that service runs normally and can answer with its refusal.
      std::map<std::string, std::string> env;
      if (c.cut == Cut::Killed) env["SONVEX_DEV_SIDECAR_KILL_BETWEEN_STEPS"] = "remap";
      ServiceProcess svc(d.data, d.models, env);
      ASSERT_TRUE(svc.start().port);
      svc.wait_indexed();
      // Put there once the service is up, so the start itself is not disturbed and the save made
      // by the remap is the one that fails.
      if (!killed) fs::create_directories(d.data / "config.json.tmp");  // no file can be written there
      int status = 0;
      auto r = svc.post("/library/remap", {{"old_root", stays_at}, {"new_root", moved_to}}, &status);
      if (killed) {
        auto ended = svc.wait_exit(5s);
        ASSERT_TRUE(ended);
        ASSERT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGKILL) << *ended;
      } else {
        EXPECT_EQ(status, 500) << r.dump();
        EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json::array({stays_at}));
        // The full rows are compared, ids and paths alike, so a move that was made and then only
        // partly undone would show.
        EXPECT_EQ(svc.get("/library/browse?limit=100")["data"]["files"], before) << "the rows stay where they were";
        stop_service(svc);
        // Taken away again so that the next start can save its configuration; fs::remove also
        // deletes an empty directory.
        fs::remove(d.data / "config.json.tmp");
      }
    }
    // Started without the variable, so whatever this start has to finish can run to its end.
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port);
    EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json::array({root}));
    auto st = svc.wait_indexed();
    const json files = svc.get("/library/browse?limit=100")["data"]["files"];
    // Fatal on a difference, because the loop below uses one index for both lists.
    ASSERT_EQ(files.size(), before.size()) << st["log"].dump();
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i]["id"], before[i]["id"]);
      // The relative path is the part a move leaves alone, so the expected path is built from the
      // old listing and the root where the library should now be.
      EXPECT_EQ(files[i]["file_path"], root + "/" + before[i]["relative_path"].get<std::string>());
    }
    EXPECT_EQ(svc.get("/favorites")["data"]["paths"], json::array({root + "/tone1.wav"}));
    // Not checked for Unsaveable: there the library stays configured at the old place, whose
    // folder was renamed away, so it has no files on disk and no finished move to report.
    if (killed) {
      EXPECT_EQ(st["offline_roots"], json::array()) << st.dump();
      EXPECT_EQ(st["file_count"], 3);
      EXPECT_TRUE(log_has(st, "Move of " + stays_at + " to " + moved_to + " finished")) << st["log"].dump();
    }
    // While a move is half done, the configuration and the rows name different roots. The start
    // must settle the move before it looks for rows of removed libraries, or it would delete the
    // moved files as leftovers.
    for (const auto& line : st["log"]) EXPECT_EQ(line.get<std::string>().find("Removal of"), std::string::npos) << line;
  }
}


// A library moved onto the folder of a removed library whose stars were kept: the move is made,
// and each file at the new place has one star, whichever of the two starred it; a collection lists
// it once; the files keep the moved library's ids and sounds.
TEST(LibraryManagement, AMoveOntoARemovedLibrarysStarsKeepsOneStarAFile) {
  LibraryDirs d;
  const fs::path a = d.dir.path / "A", b = d.dir.path / "B";
  // Both libraries have an x.wav, a sine in A and noise in B, so the bytes streamed later tell
  // which of the two an id leads to. The files z.wav and y.wav exist on one side each.
  write_wav(a / "x.wav", {22050, 1, 16}, {sine(220, 0.3, 22050)});
  write_wav(a / "z.wav", {22050, 1, 16}, {sine(330, 0.3, 22050)});
  write_wav(b / "x.wav", {22050, 1, 16}, {noise(0.3, 22050, 4)});
  write_wav(b / "y.wav", {22050, 1, 16}, {noise(0.3, 22050, 8)});
  const std::string A = a.string(), B = b.string();
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {A, B}}})["success"], true);
  ASSERT_EQ(svc.wait_indexed(4)["file_count"], 4);
  const json made = svc.post("/collections", {{"name", "Picks"}});
  const int64_t picks = made["data"]["collection"]["id"];
  // A's and B's x.wav are both starred and both filed in the collection. After the move they have
  // the same path, so two stars and two entries must become one. B's y.wav has no counterpart in A
  // and tests a star that nothing collides with.
  for (const std::string& f : {B + "/x.wav", B + "/y.wav", A + "/x.wav"}) {
    ASSERT_EQ(svc.post("/favorites", {{"file_path", f}})["success"], true) << f;
    ASSERT_EQ(svc.post("/collections/items", {{"collection_id", picks}, {"files", {f}}, {"folders", json::array()}})["success"],
              true);
  }
  // The folder stars collide in the same way: they differ only in their library root. A name is
  // given to A's alone, so the result shows which of the two rows was kept.
  for (const std::string& root : {A, B})
    ASSERT_EQ(svc.post("/favorites/folder", {{"library_root", root}, {"folder_path", ""}})["success"], true);
  ASSERT_EQ(svc.post("/favorites/folder/name", {{"library_root", A}, {"folder_path", ""}, {"display_name", "Mine"}})["success"],
            true);
  int64_t a_x = 0, a_z = 0;
  const json listed = svc.get("/library/browse?limit=100");
  for (const auto& f : listed["data"]["files"]) {
    if (f["file_path"] == A + "/x.wav") a_x = f["id"];
    if (f["file_path"] == A + "/z.wav") a_z = f["id"];
  }
  // Read before the folder is moved, while the file is still at this path.
  const std::string a_x_bytes = read_all(a / "x.wav");

  // B removed (its stars kept), its folder deleted; A's folder moved to B's place.
  ASSERT_EQ(svc.post("/library/remove", {{"path", B}})["success"], true);
  fs::remove_all(b);
  fs::rename(a, b);
  const json moved = svc.post("/library/remap", {{"old_root", A}, {"new_root", B}});
  ASSERT_EQ(moved["success"], true) << moved.dump();
  EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json::array({B}));
  // Two files, x.wav and z.wav, both from A. B's own rows went with its removal, and its y.wav was
  // deleted from disk.
  const json st = svc.wait_indexed(2);
  EXPECT_EQ(st["offline_roots"], json::array());
  std::map<std::string, int64_t> ids;
  const json browsed = svc.get("/library/browse?limit=100");
  for (const auto& f : browsed["data"]["files"]) ids[f["file_path"]] = f["id"];
  // The whole map is compared, so a leftover row of B or a new id for a moved file fails here.
  EXPECT_EQ(ids, (std::map<std::string, int64_t>{{B + "/x.wav", a_x}, {B + "/z.wav", a_z}}));
  auto streamed = svc.client().Get("/file/" + std::to_string(a_x) + "/stream");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->body, a_x_bytes) << "the moved file's sound";
  // The star on y.wav stays though no such file exists now: stars outlive their files, as they
  // outlive a removed library.
  EXPECT_EQ(favourite_paths(svc), (std::set<std::string>{B + "/x.wav", B + "/y.wav"}));
  const json favs = svc.get("/favorites")["data"];
  ASSERT_EQ(favs["folders"].size(), 1u) << favs.dump();
  EXPECT_EQ(favs["folders"][0]["library_root"], B);
  EXPECT_EQ(favs["folders"][0]["display_name"], "Mine") << "the moved library's name for it";
  // A multiset, because a set would hide a path that the collection lists twice.
  std::multiset<std::string> filed;
  for (const auto& f : favs["collections"][0]["files"]) filed.insert(f.get<std::string>());
  EXPECT_EQ(filed, (std::multiset<std::string>{B + "/x.wav", B + "/y.wav"}));
  // A search limited to favourites must give the file once. Two stars on one path could otherwise
  // bring the same file in twice.
  const json starred = svc.post("/search/text", {{"query", "x"}, {"mode", "metadata"}, {"favorites_only", true}});
  ASSERT_EQ(starred["data"].size(), 1u) << starred.dump();
  EXPECT_EQ(starred["data"][0]["id"], a_x);
  stop_service(svc);
}

// A move or a removal the index cannot take changes nothing: the library stays where it was, with
// its files, and the refusal says so in words, never the index's own.
TEST(LibraryManagement, AChangeTheIndexCannotTakeChangesNothing) {
  struct Case {
    const char* what;
    // Put into a CREATE TRIGGER statement after the word BEFORE, so it has to be an SQL event with
    // its table.
    const char* held;  // the statement the index refuses
    std::function<json(ServiceProcess&, const std::string& root, const std::string& elsewhere, int*)> change;
    // {root} and {elsewhere} are filled in inside the loop, since each case has a temporary folder
    // of its own.
    std::string says;
  };
  const Case cases[] = {
      {"a move", "UPDATE OF file_path ON files",
       [](ServiceProcess& svc, const std::string& root, const std::string& elsewhere, int* status) {
         return svc.post("/library/remap", {{"old_root", root}, {"new_root", elsewhere}}, status);
       },
       "library_unchanged: The move of {root} to {elsewhere} was not made: the index could not record it. Nothing was "
       "changed; try again, and repair the index if it fails again."},
      {"a removal", "DELETE ON files",
       [](ServiceProcess& svc, const std::string& root, const std::string&, int* status) {
         return svc.post("/library/remove", {{"path", root}}, status);
       },
       "library_unchanged: The removal of {root} was not made: the index could not record it. Nothing was changed; try "
       "again, and repair the index if it fails again."},
      {"a setup that drops it", "DELETE ON files",
       [](ServiceProcess& svc, const std::string&, const std::string& elsewhere, int* status) {
         // The new list lacks the old library, so this setup has to delete that library's rows,
         // which is the statement held back.
         return svc.post("/library/setup", {{"paths", {elsewhere}}}, status);
       },
       "library_unchanged: The new list of libraries was not made: the index could not record it. Nothing was "
       "changed; try again, and repair the index if it fails again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryDirs d;
    const fs::path place = d.dir.path / "Sounds", elsewhere = d.dir.path / "Elsewhere";
    const std::string root = place.string(), other = elsewhere.string();
    json before;
    ASSERT_NO_FATAL_FAILURE(index_tones_with_a_star(d, place, 2, before));
    // The copy gives the second folder the same files, so the move is not refused with a 409 for
    // not looking like the library, and gets as far as the index. fs::copy without options does
    // not go into subfolders; the tones lie directly in the folder.
    fs::copy(place, elsewhere);
    const std::string settings = read_all(d.data / "config.json");
    auto db = index_of(d.data);
    ASSERT_TRUE(db);
    // A trigger is stored in the database file, so the service that opens the file later meets it
    // too. RAISE(ABORT) makes the statement fail with the given text, which is looked for in the
    // log below.
    ASSERT_TRUE(db->exec(std::string("CREATE TRIGGER held BEFORE ") + c.held +
                         " BEGIN SELECT RAISE(ABORT, 'held by the test'); END"));
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port);
    svc.wait_indexed(2);
    int status = 0;
    const json refused = c.change(svc, root, other, &status);
    EXPECT_EQ(status, 500) << refused.dump();
    std::string says = c.says;
    // Replaces the first place where each mark occurs and skips a mark that a text does not have;
    // the removal's text, for one, has no {elsewhere}. No text here uses a mark twice.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"{root}", root}, {"{elsewhere}", other}})
      if (const size_t at = says.find(name); at != std::string::npos) says.replace(at, name.size(), value);
    // Compared in full, so words of the index mixed into the answer would fail the test.
    EXPECT_EQ(refused["error"], says);
    EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json::array({root}));
    EXPECT_EQ(svc.get("/library/browse?limit=100")["data"]["files"], before);
    EXPECT_EQ(favourite_paths(svc), (std::set<std::string>{root + "/tone1.wav"}));
    // Read from the file itself, since the running service could answer with the right list while
    // the file holds the new one. The comparison covers the library list and leaves the other
    // settings out.
    EXPECT_EQ(json::parse(read_all(d.data / "config.json"))["library_roots"], json::parse(settings)["library_roots"]);
    EXPECT_TRUE(log_has(svc.get("/library/status")["data"], "held by the test")) << "the index's words are in the log";
    stop_service(svc);
    // Nothing is left for the next start to finish.
    ServiceProcess again(d.data, d.models);
    ASSERT_TRUE(again.start().port);
    // The trigger is still in the index at this start. A move or removal left on record would have
    // to show in the list or in the rows.
    EXPECT_EQ(again.get("/library/setup")["data"]["paths"], json::array({root}));
    EXPECT_EQ(again.get("/library/browse?limit=100")["data"]["files"], before);
    stop_service(again);
  }
}

TEST(LibraryManagement, RemapMovesTheIndexAndFavouritesWithoutAnalysingThemAgain) {
  // The last index run's closing line.
  const auto last_run = [](const json& status) {
    // The log keeps the lines of earlier runs, so each match replaces the one before and the last
    // one is returned; it is empty if no run has ended.
    std::string line;
    for (const auto& l : status["log"])
      if (l.get<std::string>().starts_with("Ingestion complete")) line = l.get<std::string>();
    return line;
  };
  auto lib = IndexedService::create();
  auto& svc = *lib->service;
  const std::string old_root = lib->library.string();
  const std::string kick = old_root + "/Drums/Kicks/kick_hard_01.wav";
  svc.post("/favorites", {{"file_path", kick}});
  svc.post("/favorites/folder", {{"library_root", old_root}, {"folder_path", "FX/"}});
  // Held for after the move: the same row must then be found by this id at its new path.
  auto id_before = lib->file_by_name("Drums/Kicks/kick_hard_01.wav")["id"];

  // A folder that holds other things is refused unless forced.
  fs::path elsewhere = lib->dir.path / "Elsewhere";
  fs::create_directories(elsewhere);
  int status = 0;
  // The folder exists but has none of the library's files, and the request carries no force flag.
  // So the answer is 409 and not the 404 of a missing folder.
  auto refused = svc.post("/library/remap", {{"old_root", old_root}, {"new_root", elsewhere.string()}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_NE(refused["error"].get<std::string>().find("doesn't look like"), std::string::npos) << refused.dump();
  EXPECT_EQ(svc.get("/library/setup")["data"]["paths"], json::array({old_root}));

  fs::path moved = lib->dir.path / "Moved";
  fs::rename(lib->library, moved);
  std::this_thread::sleep_for(10ms);
  std::ofstream(moved / "Drums/Kicks/kick_hard_01.wav", std::ios::app) << "";  // same bytes
  // The content stays the same and the write time changes, which is enough to make this file's
  // fingerprint differ; the drift count below is at least 1 because of it.
  fs::last_write_time(moved / "FX/door_slam.wav", fs::file_time_type::clock::now());
  auto r = svc.post("/library/remap", {{"old_root", old_root}, {"new_root", moved.string()}});
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["data"]["new_root"], moved.string());
  // The move checks every file against its stored fingerprint and reports what differs; it does
  // not analyse anything again by itself.
  EXPECT_EQ(r["data"]["fingerprint_drift"]["checked"], lib->expected_files);
  EXPECT_GE(r["data"]["fingerprint_drift"]["changed"].get<int>(), 1);
  auto f = svc.get("/library/browse?limit=100")["data"]["files"];
  bool found = false;
  for (const auto& row : f)
    if (row["id"] == id_before) {
      found = true;
      EXPECT_EQ(row["file_path"], moved.string() + "/Drums/Kicks/kick_hard_01.wav");
      EXPECT_EQ(row["library_root"], moved.string());
    }
  EXPECT_TRUE(found) << "ids survive a remap";
  auto fav = svc.get("/favorites")["data"];
  EXPECT_EQ(fav["paths"], json::array({moved.string() + "/Drums/Kicks/kick_hard_01.wav"}));
  EXPECT_EQ(fav["folders"][0]["library_root"], moved.string());
  // The range asks for the first four bytes, which in a WAV file are RIFF. Getting them shows that
  // the id now opens the file at its new place.
  auto streamed = svc.client().Get("/file/" + std::to_string(id_before.get<int64_t>()) + "/stream", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(streamed->body, "RIFF");

  // The scan that follows the move reads only what the index lacks: a file whose timestamps
  // changed waits for the user's choice between refreshing its fingerprint and analysing it again.
  const json located = svc.wait_indexed(lib->expected_files);
  // The 7 are all of the library's files. FX/door_slam.wav is among the unchanged ones despite its
  // new write time, since the scan after a move leaves such files alone.
  EXPECT_TRUE(last_run(located).starts_with("Ingestion complete: 0 indexed, 7 unchanged")) << located["log"].dump();

  // Refreshing fingerprints makes the next scan find nothing to analyse.
  auto rehash = svc.post("/library/rehash", {{"path", moved.string()}});
  ASSERT_EQ(rehash["success"], true) << rehash.dump();
  EXPECT_GE(rehash["data"]["refreshed"].get<int>(), 1);
  svc.post("/library/rescan", json::object());
  auto st = svc.wait_indexed(lib->expected_files);
  // By now the log holds the closing lines of several runs with the same wording, so the last one
  // is the one to check.
  EXPECT_TRUE(last_run(st).starts_with("Ingestion complete: 0 indexed, 7 unchanged")) << st["log"].dump();
}

TEST(LibraryManagement, RescanPicksUpChangesAndForceReanalyses) {
  auto lib = IndexedService::create();
  auto& svc = *lib->service;
  // One file is added and one deleted, so the total stays the same. The count alone would not show
  // that the scan noticed either; the two lookups by name do.
  write_wav(lib->library / "FX/new_whoosh.wav", {}, {noise(0.3, 44100, 5)});
  fs::remove(lib->library / "Drums/Snares/snare_tight.wav");
  int status = 0;
  svc.post("/library/rescan", {{"paths", {"/not/configured"}}}, &status);
  EXPECT_EQ(status, 404);
  // The flag has to be a real boolean: a string is refused and not taken as true.
  svc.post("/library/rescan", {{"force", "yes"}}, &status);
  EXPECT_EQ(status, 400);
  ASSERT_EQ(svc.post("/library/rescan", {{"force", false}, {"paths", {lib->library.string()}}})["success"], true);
  auto st = svc.wait_indexed();
  EXPECT_EQ(st["file_count"], lib->expected_files);
  // The lookup gives an object for a file in the index and null for one that is not there.
  EXPECT_TRUE(lib->file_by_name("FX/new_whoosh.wav").is_object());
  EXPECT_TRUE(lib->file_by_name("Drums/Snares/snare_tight.wav").is_null());
  ASSERT_EQ(svc.post("/library/rescan", {{"force", true}})["success"], true);
  st = svc.wait_indexed();
  bool all = false;
  for (const auto& l : st["log"])
    all |= l.get<std::string>().find("Ingestion complete: 7 indexed, 0 unchanged") != std::string::npos;
  EXPECT_TRUE(all) << st["log"].dump();
}

TEST(LibraryManagement, StopLeavesAResumableIndex) {
  TempDir dir;
  fs::path library = dir.path / "Big", data = dir.path / "data", models = dir.path / "models";
  fs::create_directories(models);
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", models / "sonvex-descriptor-v1.json");
  // The number i seeds the noise, so the 400 files differ in content. That many gives the run
  // enough work to be stopped partway.
  for (int i = 0; i < 400; ++i)
    write_wav(library / ("take_" + std::to_string(i) + ".wav"), {}, {noise(0.5, 44100, unsigned(i))});
  ServiceProcess svc(data, models, {});
  ASSERT_TRUE(svc.start().port);
  // Lowest resource share: one analysis thread, so the run is still going when stopped.
  svc.put("/settings/device", {{"resource_usage", 0.05}});
  svc.post("/library/setup", {{"paths", {library.string()}}});
  bool saw_progress = false;
  for (int i = 0; i < 500 && !saw_progress; ++i) {
    auto st = svc.get("/library/status")["data"];
    // `progress` is tested for being an object before its count is read, since reading a number
    // out of null would throw. A count above 0 means that the stop comes with some files done.
    saw_progress = st["is_ingesting"] == true && st["progress"].is_object() && st["progress"]["current"].get<int>() > 0;
    if (!saw_progress) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(saw_progress);
  auto stop = svc.post("/library/stop", json::object());
  EXPECT_EQ(stop["success"], true);
  // Waits until the stopped run has really ended, so that `partial` no longer grows and can be
  // used in the sum below.
  auto st = svc.wait_indexed();
  int64_t partial = st["file_count"];
  EXPECT_LT(partial, 400);
  // A new start resumes where the stopped run left off.
  svc.signal(SIGTERM);
  ASSERT_TRUE(svc.wait_exit(10s));
  // No setup is sent to this service: it takes the library from the saved configuration and
  // continues on its own.
  ServiceProcess again(data, models, {});
  ASSERT_TRUE(again.start().port);
  auto done = again.wait_indexed(400, 60s);
  EXPECT_EQ(done["file_count"], 400);
  bool resumed = false;
  // The two numbers must add up to 400: had the first run stopped at 30 files, the line would read
  // 370 indexed, 30 unchanged. Starting over would show 400 and 0 instead.
  for (const auto& l : done["log"])
    resumed |= l.get<std::string>().find(std::to_string(400 - partial) + " indexed, " + std::to_string(partial) +
                                         " unchanged") != std::string::npos;
  EXPECT_TRUE(resumed) << done["log"].dump();
}

TEST(LibraryManagement, RepairKeywordUpdateAndDeviceSettings) {
  auto lib = IndexedService::create();
  auto& svc = *lib->service;
  auto repair = svc.post("/library/repair-index", json::object());
  ASSERT_EQ(repair["success"], true) << repair.dump();
  // The repair runs in the background and is not indexing: wait for its end.
  auto st = svc.wait_indexed();
  // At most 250 waits of 20 ms, about five seconds; a repair still running after that fails the
  // check on the status below.
  for (int i = 0; i < 250 && st["index_integrity"]["status"] == "repairing"; ++i) {
    std::this_thread::sleep_for(20ms);
    st = svc.get("/library/status")["data"];
  }
  EXPECT_EQ(st["index_integrity"]["status"], "ok");
  EXPECT_EQ(st["index_integrity"]["repair_error"], nullptr);

  auto kw = svc.post("/library/keyword-update", json::object());
  ASSERT_EQ(kw["success"], true);
  EXPECT_EQ(kw["data"]["state"], "keyed");
  auto k = svc.get("/library/status")["data"]["keyword_index"];
  EXPECT_EQ(k["layout"], "keyed");
  EXPECT_EQ(k["dead"], false);
  EXPECT_EQ(k["last_end"]["outcome"], "done");
  EXPECT_GE(k["last_end"]["age_s"].get<double>(), 0.0);
  // One keyword row for each file: the update must neither lose rows nor leave doubled ones
  // behind.
  EXPECT_EQ(svc.get("/health")["data"]["fts5_row_count"], lib->expected_files);
  EXPECT_FALSE(svc.post("/search/text", {{"query", "kick"}, {"mode", "metadata"}})["data"].empty());

  EXPECT_EQ(svc.post("/library/keyword-update/ignore", {{"ignored", true}})["success"], true);
  EXPECT_EQ(svc.get("/library/status")["data"]["keyword_index"]["ignored"], true);

  auto dev = svc.get("/settings/device")["data"];
  for (const char* key : {"gpu_name", "active_device", "available_devices", "available_memory_gb", "batch_size", "resource_usage"})
    EXPECT_TRUE(dev.contains(key)) << key;
  EXPECT_EQ(dev["active_device"], "cpu");
  auto half = svc.put("/settings/device", {{"resource_usage", 0.5}});
  ASSERT_EQ(half["success"], true);
  EXPECT_EQ(half["data"]["resource_usage"], 0.5);
  int status = 0;
  // 0 and 1.5 lie outside the accepted range, "x" is not a number, and the last asks for a device
  // that is refused here, where the active device is the CPU.
  for (const json& bad : {json{{"resource_usage", 0}}, json{{"resource_usage", 1.5}}, json{{"resource_usage", "x"}},
                          json{{"device", "cuda"}}}) {
    svc.put("/settings/device", bad, &status);
    EXPECT_EQ(status, 400) << bad.dump();
  }
  EXPECT_EQ(svc.get("/settings/device")["data"]["resource_usage"], 0.5) << "bad requests change nothing";
  // Read from the file, because the replies above show only what the running service holds. The
  // resource share lies under `device`, the ignore flag at the top level.
  auto cfg = json::parse(std::ifstream(lib->data / "config.json"));
  EXPECT_EQ(cfg["device"]["resource_usage"], 0.5);
  EXPECT_EQ(cfg["keyword_update_ignored"], true);
}

TEST(LibraryManagement, KeywordDriftIsFoundAtStartAndRepaired) {
  auto lib = IndexedService::create();
  // The service is stopped first, so the rows are deleted while nothing else has the index open.
  lib->service->signal(SIGTERM);
  ASSERT_TRUE(lib->service->wait_exit(10s));
  {
    // Damage the keyword table behind the service's back.
    auto db = sidecar::Db::open((lib->data / "sonvex-index.sqlite3").string());
    ASSERT_TRUE(db) << db.error();
    // A keyword row's rowid is the id of its file, so the join by id picks the rows of the kick
    // sounds. The rows in `files` stay, and that difference is what the check at the start has to
    // find.
    auto r = (*db)->run("DELETE FROM keywords WHERE rowid IN (SELECT id FROM files WHERE relative_path LIKE 'Drums/Kicks/%')");
    ASSERT_TRUE(r);
    // `run` gives the number of rows changed. Two here means that the damage was done; without
    // this check, a pattern that matched nothing would show only as a confusing failure later.
    ASSERT_EQ(*r, 2);
  }
  ServiceProcess svc(lib->data, lib->models);
  ASSERT_TRUE(svc.start().port);
  json integrity;
  // The check may end after the service has begun to answer, so the status is polled for up to
  // about five seconds. If the time runs out, the last status read fails the comparison below.
  for (int i = 0; i < 500; ++i) {
    integrity = svc.get("/library/status")["data"]["index_integrity"];
    if (integrity["status"] == "drift") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(integrity["status"], "drift");
  EXPECT_EQ(integrity["recoverable"], 2);
  // The files are still in the index, but a metadata search goes through the keyword rows and so
  // finds neither kick.
  EXPECT_TRUE(svc.post("/search/text", {{"query", "kick"}, {"mode", "metadata"}})["data"].empty());
  // The repair is asked for once the index run is over. The drift must still be there then,
  // because the two rows are to come back through the repair.
  svc.wait_indexed(lib->expected_files);
  ASSERT_EQ(svc.post("/library/repair-index", json::object())["success"], true);
  for (int i = 0; i < 500; ++i) {
    integrity = svc.get("/library/status")["data"]["index_integrity"];
    if (integrity["status"] == "ok") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(integrity["status"], "ok");
  EXPECT_EQ(integrity["recoverable"], 0);
  // Both sounds are found again, which shows that the rows came back with their words and not just
  // in the right number.
  EXPECT_EQ(svc.post("/search/text", {{"query", "kick"}, {"mode", "metadata"}})["data"].size(), 2u);
}

TEST(LibraryManagement, FileNamesThatAreNotUtf8DoNotBreakReplies) {
  TempDir dir;
  fs::path library = dir.path / "Odd", data = dir.path / "data", models = dir.path / "models";
  fs::create_directories(models);
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", models / "sonvex-descriptor-v1.json");
  // A lone byte E9 followed by an underscore is not valid UTF-8, and the JSON library by default
  // throws when it writes such a string. A reply with the raw name would therefore fail. The
  // underscore also ends the hex escape, which would swallow a following hex digit.
  write_wav(library / "caf\xe9_ambience.wav", {}, {noise(0.2, 44100, 1)});
  write_wav(library / "plain.wav", {}, {noise(0.2, 44100, 2)});
  ServiceProcess svc(data, models);
  ASSERT_TRUE(svc.start().port);
  svc.post("/library/setup", {{"paths", {library.string()}}});
  EXPECT_EQ(svc.wait_indexed(2)["file_count"], 2);
  auto browse = svc.get("/library/browse");
  ASSERT_EQ(browse["success"], true) << browse.dump();
  // The oddly named file is listed with the plain one, not left out to keep the reply valid.
  EXPECT_EQ(browse["data"]["files"].size(), 2u);
  // The word after the bad byte is still indexed, so the file can be found by the readable part of
  // its name.
  auto found = svc.post("/search/text", {{"query", "ambience"}, {"mode", "metadata"}});
  ASSERT_EQ(found["data"].size(), 1u);
  // The example search reads only sounds inside a library.
  int status = 0;
  svc.post("/search/audio-path", {{"path", (dir.path / "elsewhere.wav").string()}}, &status);
  EXPECT_EQ(status, 404);
}
