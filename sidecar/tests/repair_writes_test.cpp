// A write answered success stays in the index, also one made while a repair builds the index
// anew: the repair is held (a test switch) once it has read the old index and before the new one
// takes its place, the writes are sent, and the repair is let go once each of them has either been
// answered or waits for it.
#include "damaged_index.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

using namespace sidecar_test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Answers -1 when the file is missing or empty, because the extraction then fails before it stores
// anything. Callers that add the number up must clamp it first.
int number_in(const fs::path& p) {
  std::ifstream in(p);
  int n = -1;
  in >> n;
  return n;
}

// One request to send during the hold. `what` is more than a label: the checks at the end find the
// expected outcome by it, through the `kept` table or by its prefix, so it must be unique and
// match there.
struct Write {
  std::string what;
  std::function<json(int*)> send;
  bool refused = false;  // a library change that waits for no repair: refused while one runs
};

// What one sender thread brings back. `status` is 0 until the request writes it through the
// pointer passed to `send`.
struct Answer {
  int status = 0;
  json reply;
};

// Takes the first collection of that name and answers JSON null when there is none, so callers
// test with is_null().
json collection_named(const json& favourites, const std::string& name) {
  for (const auto& c : favourites["collections"])
    if (c["name"] == name) return c;
  return nullptr;
}

// The path is compared exactly, so the slash at its end counts: "F1/" matches, "F1" would not.
bool has_folder(const json& favourites, const std::string& folder) {
  for (const auto& f : favourites["folders"])
    if (f["folder_path"] == folder) return true;
  return false;
}

}  // namespace

// Two services run one after the other on the same data directory. The first builds an index with
// favourites in it, the index file is damaged while neither runs, and the second repairs it under
// the writes.
TEST(RepairWrites, AWriteAnsweredDuringARepairIsInTheRepairedIndex) {
  LibraryDirs d;
  const fs::path library = d.dir.path / "Sounds";
  const std::string root = library.string();
  std::vector<std::string> paths;
  // k % 3 spreads the six files over three folders, two in each: F0 has tones 0 and 3, F1 has 1
  // and 4, F2 has 2 and 5. The writes below rely on this, as with "F0/tone_3.wav".
  for (int k = 0; k < 6; ++k) {
    paths.push_back((library / ("F" + std::to_string(k % 3)) / ("tone_" + std::to_string(k) + ".wav")).string());
    write_wav(paths.back(), {22050, 1, 16}, {sine(220 + 40 * k, 0.1, 22050)});
  }
  // Declared outside the block because the writes sent to the second service still need the ids
  // the first one gave.
  int64_t old_id = 0, gone_id = 0;
  {
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    ASSERT_EQ(svc.post("/library/setup", {{"paths", {root}}})["success"], true);
    ASSERT_EQ(svc.wait_indexed(6)["file_count"], 6);
    // What the writes during the repair undo or change.
    ASSERT_EQ(svc.post("/favorites", {{"file_path", paths[1]}})["success"], true);
    for (const char* folder : {"F1/", "F2/"})
      ASSERT_EQ(svc.post("/favorites/folder", {{"library_root", root}, {"folder_path", folder}})["success"], true);
    ASSERT_EQ(svc.post("/favorites/exclusion", {{"library_root", root}, {"relative_path", "F2/tone_2.wav"}})["success"],
              true);
    const json made = svc.post("/collections", {{"name", "Old"}, {"parent_id", nullptr}});
    ASSERT_EQ(made["success"], true) << made.dump();
    old_id = made["data"]["collection"]["id"].get<int64_t>();
    const json gone = svc.post("/collections", {{"name", "Gone"}, {"parent_id", nullptr}});
    gone_id = gone["data"]["collection"]["id"].get<int64_t>();
    // "Old" starts with one sound and one folder, so that both unfile writes have something to
    // take out.
    ASSERT_EQ(svc.post("/collections/items", {{"collection_id", old_id}, {"files", {paths[4]}}, {"folders", json::array({{{"library_root", root}, {"folder_path", "F0/"}}})}})
                  ["success"],
              true);
    stop_service(svc);
  }
  // Done between the two services, so that no running process has the index file open while its
  // page is overwritten.
  overwrite_page(d.data / kIndexName, root_page(d.data, "files_by_root"));

  ServiceProcess svc(d.data, d.models, {{"SONVEX_DEV_SIDECAR_HOLD_REPAIR", "1"}});
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  svc.wait_indexed();
  int status = 0;
  ASSERT_EQ(svc.post("/library/repair-index", json::object(), &status)["success"], true);
  // The hold is steered through two files: `held` exists once the repair has stopped at its hold,
  // and `waiting` carries the number of writes that wait for it.
  const fs::path held = d.data / "repair-held", waiting = d.data / "repair-writes-waiting";
  ASSERT_TRUE(wait_for([&] { return fs::exists(held); })) << "the repair never reached its hold";

  // These two serve as request bodies and, in the checks, as the values looked for in a
  // collection's folders. There they are compared as whole objects, so both fields must match.
  const json folder_f2 = {{"library_root", root}, {"folder_path", "F2/"}};
  const json folder_f0 = {{"library_root", root}, {"folder_path", "F0/"}};
  // The lambdas capture locals by reference and run on other threads. Nothing between their launch
  // and the last get() may leave the test early or change `writes`.
  std::vector<Write> writes = {
      {"star a file", [&](int* s) { return svc.post("/favorites", {{"file_path", paths[0]}}, s); }},
      {"unstar a file", [&](int* s) { return svc.del("/favorites", {{"file_path", paths[1]}}, s); }},
      {"unstar a folder",
       [&](int* s) { return svc.del("/favorites/folder", {{"library_root", root}, {"folder_path", "F1/"}}, s); }},
      {"name a starred folder",
       [&](int* s) {
         return svc.post("/favorites/folder/name",
                         {{"library_root", root}, {"folder_path", "F2/"}, {"display_name", "Named"}}, s);
       }},
      {"exclude a file",
       [&](int* s) {
         return svc.post("/favorites/exclusion", {{"library_root", root}, {"relative_path", "F0/tone_3.wav"}}, s);
       }},
      {"include a file again",
       [&](int* s) {
         return svc.del("/favorites/exclusion", {{"library_root", root}, {"relative_path", "F2/tone_2.wav"}}, s);
       }},
      {"rename a collection", [&](int* s) { return svc.post("/collections/rename", {{"id", old_id}, {"name", "Renamed"}}, s); }},
      {"delete a collection", [&](int* s) { return svc.del("/collections", {{"id", gone_id}}, s); }},
      {"file a folder", [&](int* s) { return svc.post("/collections/items", {{"collection_id", old_id}, {"folders", json::array({folder_f2})}}, s); }},
      {"unfile a sound", [&](int* s) { return svc.del("/collections/items", {{"collection_id", old_id}, {"files", {paths[4]}}}, s); }},
      {"unfile a folder",
       [&](int* s) {
         return svc.del("/collections/items",
                        {{"collection_id", old_id}, {"folders", json::array({folder_f0})}}, s);
       }},
  };
  writes.push_back({"refresh the library's fingerprints",
                    [&](int* s) { return svc.post("/library/rehash", {{"path", root}}, s); }, true});
  // Adds 24 writes to the 12 above, so 36 are under way at once.
  constexpr int kMany = 12;
  for (int k = 0; k < kMany; ++k) {
    const std::string folder = "Starred " + std::to_string(k) + "/";
    // `folder` is captured by value, since it ends with this turn of the loop, long before the
    // write is sent.
    writes.push_back({"star folder " + folder, [&, folder](int* s) {
                        return svc.post("/favorites/folder", {{"library_root", root}, {"folder_path", folder}}, s);
                      }});
    const std::string name = "New " + std::to_string(k);
    writes.push_back(
        {"make collection " + name, [&, name](int* s) { return svc.post("/collections", {{"name", name}, {"parent_id", nullptr}}, s); }});
  }

  std::vector<std::future<Answer>> sent;
  std::atomic<int> answered{0};
  for (const auto& w : writes)
    sent.push_back(std::async(std::launch::async, [&w, &answered] {
      // The count goes up only after the reply is in, so a write blocked by the repair shows up in
      // the `waiting` file alone.
      Answer a;
      a.reply = w.send(&a.status);
      ++answered;
      return a;
    }));
  // Each write is answered (made to the old index) or waits for the repair; only then is it let go.
  const int n = int(writes.size());
  // With 36 writes, one refused at once and 35 waiting give 1 + 35, which is enough. The clamp
  // keeps a missing file's -1 from lowering the sum. A timeout must not end the test here, because
  // the repair still has to be let go for the waiting senders to finish.
  EXPECT_TRUE(wait_for([&] { return answered.load() + std::max(0, number_in(waiting)) >= n; }))
      << answered.load() << " answered, " << number_in(waiting) << " waiting, of " << n;
  // Must come before the get() calls below, which block until the waiting writes are answered.
  fs::remove(held);
  std::vector<Answer> answers;
  // Collected in the order of sending, so answers[i] belongs to writes[i].
  for (auto& f : sent) answers.push_back(f.get());
  json integrity;
  ASSERT_TRUE(wait_for([&] {
    integrity = svc.get("/library/status")["data"]["index_integrity"];
    return integrity["status"] != "repairing";
  }));
  EXPECT_EQ(integrity["status"], "ok") << integrity.dump();
  svc.wait_indexed(6);

  // Read once, after the repair has ended; every check below looks at this one snapshot.
  const json now = svc.get("/favorites")["data"];
  // Whether each write is there, as the favourites read after the repair.
  const std::map<std::string, std::function<bool()>> kept = {
      {"star a file", [&] { return now["paths"].is_array() && std::find(now["paths"].begin(), now["paths"].end(), paths[0]) != now["paths"].end(); }},
      {"unstar a file", [&] { return std::find(now["paths"].begin(), now["paths"].end(), paths[1]) == now["paths"].end(); }},
      {"unstar a folder", [&] { return !has_folder(now, "F1/"); }},
      {"name a starred folder",
       [&] {
         for (const auto& f : now["folders"])
           if (f["folder_path"] == "F2/") return f["display_name"] == "Named";
         return false;
       }},
      {"exclude a file",
       [&] {
         for (const auto& e : now["exclusions"])
           if (e["relative_path"] == "F0/tone_3.wav") return true;
         return false;
       }},
      {"include a file again",
       [&] {
         for (const auto& e : now["exclusions"])
           if (e["relative_path"] == "F2/tone_2.wav") return false;
         return true;
       }},
      {"rename a collection", [&] { return !collection_named(now, "Renamed").is_null() && collection_named(now, "Old").is_null(); }},
      {"delete a collection", [&] { return collection_named(now, "Gone").is_null(); }},
      {"file a folder",
       [&] {
         // Looked up under the new name, so this check and the two unfile checks also depend on
         // the rename having been kept.
         const json c = collection_named(now, "Renamed");
         return !c.is_null() && std::find(c["folders"].begin(), c["folders"].end(), folder_f2) != c["folders"].end();
       }},
      {"unfile a sound",
       [&] {
         const json c = collection_named(now, "Renamed");
         return !c.is_null() && std::find(c["files"].begin(), c["files"].end(), paths[4]) == c["files"].end();
       }},
      {"unfile a folder",
       [&] {
         const json c = collection_named(now, "Renamed");
         return !c.is_null() && std::find(c["folders"].begin(), c["folders"].end(), folder_f0) == c["folders"].end();
       }},
  };
  // Counts the writes answered 200. Without the check on it at the end, a service that refused
  // everything would pass.
  int succeeded = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    const auto& w = writes[i];
    const auto& a = answers[i];
    SCOPED_TRACE(w.what);
    if (w.refused) {
      EXPECT_EQ(a.status, 409) << a.reply.dump();
      EXPECT_NE(a.reply.value("error", std::string()).find("index is being repaired"), std::string::npos)
          << a.reply.dump();
      continue;
    }
    if (a.status != 200) {
      // A write may be refused while the repair runs, and must then say why; it is never lost.
      EXPECT_NE(a.reply.value("error", std::string()).find("index is being repaired"), std::string::npos)
          << a.status << " " << a.reply.dump();
      continue;
    }
    ++succeeded;
    // rfind with position 0 tests for a prefix. "star folder " has 12 characters, so "star folder
    // Starred 3/" leaves "Starred 3/"; "make collection " has 16.
    if (w.what.rfind("star folder ", 0) == 0) {
      EXPECT_TRUE(has_folder(now, w.what.substr(12))) << "answered success, then lost";
    } else if (w.what.rfind("make collection ", 0) == 0) {
      EXPECT_FALSE(collection_named(now, w.what.substr(16)).is_null()) << "answered success, then lost";
    } else {
      // A write added above without an entry in `kept` fails here by name, before at() could
      // throw.
      ASSERT_EQ(kept.count(w.what), 1u);
      EXPECT_TRUE(kept.at(w.what)()) << "answered success, then lost: " << now.dump();
    }
  }
  EXPECT_GT(succeeded, 0) << "every write was refused";
  stop_service(svc);
}
