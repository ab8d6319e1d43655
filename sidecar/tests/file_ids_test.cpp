// A file id names one file for ever: a row shown before a rescan or a repair, a preview, a
// restored session or a drag keeps the id it was given, so the id must never come to name another
// file, not after its own file left the index and not after the index was built anew. Such an id
// answers 404 wherever it is asked for.
#include "damaged_index.h"
#include "index_store.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

using namespace sidecar_test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Largest integer a JavaScript number holds exactly.
constexpr int64_t kExactInPage = (int64_t(1) << 53) - 1;

// Every indexed file's id by its path.
std::map<std::string, int64_t> ids_by_path(const ServiceProcess& svc) {
  std::map<std::string, int64_t> out;
  const json browse = svc.get("/library/browse?limit=1000");
  for (const auto& f : browse["data"]["files"]) out[f["file_path"].get<std::string>()] = f["id"].get<int64_t>();
  return out;
}

struct Fetched {
  int status = 0;
  std::string body;
  std::string error, reason;  // x-sonvex-error and its reason
};

Fetched fetch(const ServiceProcess& svc, const std::string& path) {
  auto c = svc.client();
  auto r = c.Get(path.c_str());
  if (!r) return {};
  return {r->status, r->body, r->get_header_value("x-sonvex-error"), r->get_header_value("x-sonvex-error-reason")};
}

std::string file_route(int64_t id, const char* what) { return "/file/" + std::to_string(id) + "/" + what; }

void write_tone(const fs::path& p, int k) { write_wav(p, {22050, 1, 16}, {sine(180 + 37 * k, 0.2, 22050)}); }

// What an id that was `path`'s before answers now: its own file's bytes, or 404 - never another
// file's sound or waveform.
void expect_names_its_file_or_nothing(const ServiceProcess& svc, int64_t id, const std::string& path,
                                      const std::map<std::string, int64_t>& now) {
  SCOPED_TRACE("id " + std::to_string(id) + ", once " + path);
  const auto still = now.find(path);
  const bool same_file = still != now.end() && still->second == id;
  const Fetched stream = fetch(svc, file_route(id, "stream"));
  if (same_file) {
    EXPECT_EQ(stream.status, 200);
    EXPECT_EQ(stream.body, read_all(path)) << "its own file's bytes";
  } else {
    EXPECT_EQ(stream.status, 404) << "served " << stream.body.size() << " bytes of another file";
    // Told as a file gone from its library, which the player shows as such (not as a read to try again).
    EXPECT_EQ(std::make_pair(stream.error, stream.reason), std::make_pair(std::string("file_unavailable"),
                                                                          std::string("missing")));
  }
  EXPECT_EQ(fetch(svc, file_route(id, "waveform")).status, same_file ? 200 : 404);
}

}  // namespace

// The file with the highest id is deleted and another added: the new file takes an id no file had,
// and the deleted file's id answers 404 on every route that takes an id, its cached waveform and
// all; a search within the old ids finds nothing of the new file.
TEST(FileIds, AnIdIsNeverGivenToAnotherFileAfterItsFileLeft) {
  LibraryDirs d;
  const fs::path library = d.dir.path / "Sounds";
  for (int k = 0; k < 5; ++k) write_tone(library / ("a_" + std::to_string(k) + ".wav"), k);
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
  ASSERT_EQ(svc.wait_indexed(5)["file_count"], 5);
  const auto before = ids_by_path(svc);
  ASSERT_EQ(before.size(), 5u);
  std::string gone_path;
  int64_t gone = 0;
  for (const auto& [path, id] : before)
    if (id > gone) gone = id, gone_path = path;
  // Its waveform is made and kept in the index before the file goes.
  ASSERT_EQ(fetch(svc, file_route(gone, "waveform")).status, 200);

  fs::remove(gone_path);
  const fs::path added = library / "zz_new.wav";
  write_tone(added, 9);
  ASSERT_EQ(svc.post("/library/rescan", json::object())["success"], true);
  const json status = svc.wait_indexed(5);
  const auto after = ids_by_path(svc);
  ASSERT_EQ(after.size(), 5u) << status["log"].dump();
  ASSERT_EQ(after.count(gone_path), 0u) << "a file deleted for real leaves the index";
  ASSERT_EQ(after.count(added.string()), 1u);
  const int64_t new_id = after.at(added.string());
  std::set<int64_t> old_ids;
  for (const auto& [path, id] : before) old_ids.insert(id);
  EXPECT_EQ(old_ids.count(new_id), 0u) << "the new file took id " << new_id << ", which a file had before";
  EXPECT_LE(new_id, kExactInPage);
  for (const auto& [path, id] : before) expect_names_its_file_or_nothing(svc, id, path, after);
  EXPECT_EQ(fetch(svc, file_route(new_id, "stream")).body, read_all(added));

  int answered = 0;
  const json star = svc.post("/favorites", {{"file_id", gone}}, &answered);
  EXPECT_EQ(answered, 404) << star.dump();
  EXPECT_TRUE(svc.get("/favorites")["data"]["paths"].empty()) << "nothing was starred in its place";
  for (const char* mode : {"metadata", "hybrid"}) {
    SCOPED_TRACE(mode);
    const json within =
        svc.post("/search/text", {{"query", "zz new"}, {"mode", mode}, {"within_file_ids", {gone}}}, &answered);
    EXPECT_EQ(answered, 200) << within.dump();
    EXPECT_EQ(within["data"], json::array()) << "the old id finds nothing of the new file";
  }
}

// An index built anew by a repair never gives an id that named another file before, whatever page
// was damaged: also when the page that held the highest ids, and every other copy of them (the
// indexes of the files table, the keyword table's rows, the next id the index kept), cannot be read.
TEST(FileIds, AnIndexBuiltAnewNeverGivesAnOldIdToAnotherFile) {
  struct Case {
    const char* what;
    // The pages overwritten: the root pages of these, and the last leaf of the files table.
    std::vector<const char*> roots;
    bool last_leaf_of_files;
    bool cut_short = false;  // the file is cut in half as well, so it is set aside at start
  };
  const Case cases[] = {
      {"the first page of the files by library", {"files_by_root"}, false},
      {"the last leaf of the files table and every other copy of its ids",
       {"files_by_root", "sqlite_autoindex_files_1", "keywords_content", "keywords_docsize", "state", "peaks"}, true},
      {"the file cut short, set aside at start", {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LibraryDirs d;
    const fs::path library = d.dir.path / "Sounds";
    constexpr int kFiles = 40;
    // Long names, so that the files table's rows span several pages.
    for (int k = 0; k < kFiles; ++k) {
      const std::string n = (k < 10 ? "0" : "") + std::to_string(k);
      write_tone(library / ("folder_with_a_rather_long_name_" + n) / ("t_" + n + "_" + std::string(60, 'x') + ".wav"),
                 k);
    }
    std::map<std::string, int64_t> before;
    {
      // Ids from 1, as an index made before the next id was kept gave them.
      fs::create_directories(d.data);
      auto store = sidecar::IndexStore::open((d.data / kIndexName).string());
      ASSERT_TRUE(store) << store.error();
      ASSERT_TRUE((*store)->set_state("next_file_id", "1"));
    }
    {
      ServiceProcess svc(d.data, d.models);
      ASSERT_TRUE(svc.start().port) << svc.stderr_text();
      ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
      ASSERT_EQ(svc.wait_indexed(kFiles)["file_count"], kFiles);
      before = ids_by_path(svc);
      ASSERT_EQ(fetch(svc, file_route(before.begin()->second, "waveform")).status, 200);
      stop_service(svc);
    }
    ASSERT_EQ(before.size(), size_t(kFiles));
    ASSERT_EQ(std::min_element(before.begin(), before.end(), [](auto& a, auto& b) { return a.second < b.second; })->second,
              1)
        << "the old index's ids began at 1";
    ASSERT_GE(index_scalar(d.data, "SELECT count(*) FROM dbstat WHERE name = 'files' AND pagetype = 'leaf'"), 2)
        << "the files table spans several pages";
    const fs::path index = d.data / kIndexName;
    std::vector<int64_t> pages;
    for (const char* name : c.roots) pages.push_back(root_page(d.data, name));
    if (c.last_leaf_of_files)
      pages.push_back(index_scalar(
          d.data, "SELECT pageno FROM dbstat WHERE name = 'files' AND pagetype = 'leaf' ORDER BY path DESC LIMIT 1"));
    for (int64_t page : pages) {
      ASSERT_GT(page, 1);
      overwrite_page(index, page);
    }
    if (c.cut_short) {
      ASSERT_FALSE(fs::exists(index.string() + "-wal") && fs::file_size(index.string() + "-wal") > 0);
      fs::resize_file(index, fs::file_size(index) / 2);
    }

    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    const json started = svc.wait_indexed();
    if (c.cut_short) {
      EXPECT_TRUE(log_has(started, "Index set aside")) << started["log"].dump();
    }
    const json integrity = repaired(svc);
    EXPECT_EQ(integrity["status"], "ok") << integrity.dump();
    ASSERT_EQ(svc.wait_indexed(kFiles)["file_count"], kFiles);
    const auto after = ids_by_path(svc);
    ASSERT_EQ(after.size(), size_t(kFiles));
    std::map<int64_t, std::string> old_owner;
    for (const auto& [path, id] : before) old_owner[id] = path;
    for (const auto& [path, id] : after) {
      EXPECT_LE(id, kExactInPage) << path;
      const auto owner = old_owner.find(id);
      if (owner != old_owner.end()) {
        EXPECT_EQ(owner->second, path) << "id " << id << " names another file now";
      }
    }
    for (const auto& [path, id] : before) expect_names_its_file_or_nothing(svc, id, path, after);
    stop_service(svc);
  }
}
