// Favourite files, folders and exclusions, nested collections with their error
// words, and the favourites and collection scopes of browse and search.
#include "damaged_index.h"
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace sidecar_test;
using nlohmann::json;

namespace {

// Drives a running service over HTTP and checks that stars, favourite folders, exclusions and
// nested collections narrow browse and search to the right files, and that bad requests are
// refused with their error word or status. The fixture creates an indexed library before each
// test. The tests change it with post and del and read the result back through /favorites or a
// browse with favorites_only=true. Ids from one reply feed the next request, and later counts
// build on earlier steps, so the order of calls matters. The last two tests restart the service or
// damage its index to show that no collection id comes back.
class FavoritesAndCollections : public ::testing::Test {
 protected:
  void SetUp() override { lib = IndexedService::create(); }
  ServiceProcess& svc() { return *lib->service; }
  std::string path(const std::string& rel) { return lib->library.string() + "/" + rel; }
  // Takes one page of at most 100 files, so the library has to stay smaller than that. A set drops
  // the order of the answer, so the tests do not depend on how files are sorted.
  std::set<std::string> browse_names(const std::string& query) {
    std::set<std::string> out;
    auto reply = svc().get("/library/browse?limit=100&" + query);
    for (const auto& f : reply["data"]["files"]) out.insert(f["relative_path"]);
    return out;
  }
  // Gives the part of the error before its first colon, the word a client can act on. With no
  // colon find gives npos and substr takes the whole text, so a bare word works too.
  std::string word(const json& reply) {
    auto e = reply["error"].get<std::string>();
    return e.substr(0, e.find(':'));
  }
  std::unique_ptr<IndexedService> lib;
};

}  // namespace

TEST_F(FavoritesAndCollections, FavouriteScopeCombinesStarsFoldersAndExclusions) {
  const std::string root = lib->library.string();
  ASSERT_EQ(svc().post("/favorites", {{"file_path", path("Drums/Kicks/kick_hard_01.wav")}})["success"], true);
  ASSERT_EQ(svc().post("/favorites/folder", {{"library_root", root}, {"folder_path", "FX/Ambience/"}})["success"], true);
  // Sent with backslashes and read back below with slashes: the path is brought to one form before
  // it is stored, otherwise it would not match the file.
  ASSERT_EQ(svc().post("/favorites/exclusion", {{"library_root", root}, {"relative_path", "FX\\Ambience\\rain_light.wav"}})["success"], true);
  // The spaces around the name are there to be trimmed; inner text stays as sent.
  ASSERT_EQ(svc().post("/favorites/folder/name", {{"library_root", root}, {"folder_path", "FX/Ambience/"}, {"display_name", "  Beds  "}})["success"], true);
  auto fav = svc().get("/favorites")["data"];
  EXPECT_EQ(fav["paths"], json::array({path("Drums/Kicks/kick_hard_01.wav")}));
  EXPECT_EQ(fav["folders"][0]["display_name"], "Beds");
  EXPECT_EQ(fav["exclusions"][0]["relative_path"], "FX/Ambience/rain_light.wav");
  // One starred file plus the two in FX/Ambience/ less the excluded rain_light.wav makes two. An
  // empty library_root does not narrow the scope.
  EXPECT_EQ(browse_names("favorites_only=true&library_root="),
            (std::set<std::string>{"Drums/Kicks/kick_hard_01.wav", "FX/Ambience/wind_howl.flac"}));
  auto text = svc().post("/search/text", {{"query", "wind"}, {"mode", "metadata"}, {"favorites_only", true}});
  EXPECT_EQ(text["data"].size(), 1u);

  // Written with slashes although the exclusion was made with backslashes: both forms have to
  // reach the same entry.
  ASSERT_EQ(svc().del("/favorites/exclusion", {{"library_root", root}, {"relative_path", "FX/Ambience/rain_light.wav"}})["success"], true);
  // With the exclusion lifted rain_light.wav is back through its folder, so 1 + 2 = 3.
  EXPECT_EQ(browse_names("favorites_only=true").size(), 3u);
  ASSERT_EQ(svc().del("/favorites", {{"file_path", path("Drums/Kicks/kick_hard_01.wav")}})["success"], true);
  ASSERT_EQ(svc().del("/favorites/folder", {{"library_root", root}, {"folder_path", "FX/Ambience/"}})["success"], true);
  EXPECT_TRUE(browse_names("favorites_only=true").empty());
  int status = 0;
  // Naming a folder that is no favourite is refused with 404 and does not make it one. The request
  // after it lacks its file_path and gets 400.
  svc().post("/favorites/folder/name", {{"library_root", root}, {"folder_path", "Nope/"}, {"display_name", "x"}}, &status);
  EXPECT_EQ(status, 404);
  svc().post("/favorites", json::object(), &status);
  EXPECT_EQ(status, 400);
}

TEST_F(FavoritesAndCollections, CollectionsNestRenameAndRefuseWithTheirWords) {
  auto a = svc().post("/collections", {{"name", "Impacts"}, {"parent_id", nullptr}});
  ASSERT_EQ(a["success"], true) << a.dump();
  int64_t impacts = a["data"]["collection"]["id"];
  int status = 0;
  // Names are compared without regard to case among collections with the same parent, so impacts
  // clashes with Impacts.
  auto dup = svc().post("/collections", {{"name", "impacts"}, {"parent_id", nullptr}}, &status);
  EXPECT_EQ(word(dup), "collection_name_taken");
  EXPECT_EQ(status, 409);
  struct Bad {
    json body;
    std::string word;
  };
  // A name of spaces alone counts as empty. 121 characters are refused here and 120 are accepted
  // just below, so the limit itself is still allowed.
  for (const auto& b : {Bad{{{"name", ""}}, "collection_name_invalid"},
                        Bad{{{"name", "   "}}, "collection_name_invalid"},
                        Bad{{{"name", std::string(121, 'x')}}, "collection_name_invalid"},
                        Bad{{{"name", "Orphan"}, {"parent_id", 99999}}, "collection_not_found"}}) {
    EXPECT_EQ(word(svc().post("/collections", b.body)), b.word) << b.body.dump();
  }
  EXPECT_EQ(svc().post("/collections", {{"name", std::string(120, 'y')}})["success"], true);

  // Sixteen levels nest; the seventeenth does not.
  int64_t parent = impacts;
  // Impacts is level 1, so the first one made here is level 2 and parent ends as the id of level
  // 16.
  for (int depth = 2; depth <= 16; ++depth) {
    auto c = svc().post("/collections", {{"name", "L" + std::to_string(depth)}, {"parent_id", parent}});
    ASSERT_EQ(c["success"], true) << depth << c.dump();
    parent = c["data"]["collection"]["id"];
  }
  EXPECT_EQ(word(svc().post("/collections", {{"name", "L17"}, {"parent_id", parent}})), "collection_too_deep");

  auto b = svc().post("/collections", {{"name", "Whooshes"}});
  int64_t whooshes = b["data"]["collection"]["id"];
  // A rename keeps to the same rule as making one: the clash with Impacts is found whatever the
  // case.
  EXPECT_EQ(word(svc().post("/collections/rename", {{"id", whooshes}, {"name", "IMPACTS"}})), "collection_name_taken");
  EXPECT_EQ(svc().post("/collections/rename", {{"id", whooshes}, {"name", "Swooshes"}})["success"], true);
  EXPECT_EQ(word(svc().post("/collections/rename", {{"id", 99999}, {"name", "x"}})), "collection_not_found");
  auto fav = svc().get("/favorites")["data"]["collections"];
  bool renamed = false;
  // The list is searched as a whole, since nothing here fixes its order. Id and name have to match
  // in the same entry.
  for (const auto& c : fav) renamed |= c["id"] == whooshes && c["name"] == "Swooshes";
  EXPECT_TRUE(renamed);
}

TEST_F(FavoritesAndCollections, ItemsScopeAndRemovalThroughFiledFolders) {
  const std::string root = lib->library.string();
  int64_t top = svc().post("/collections", {{"name", "Set"}})["data"]["collection"]["id"];
  int64_t sub = svc().post("/collections", {{"name", "Sub"}, {"parent_id", top}})["data"]["collection"]["id"];
  // One file the library knows and one it does not. The request is taken whole or not at all, so
  // the known file must not be added either.
  auto unknown = svc().post("/collections/items", {{"collection_id", top},
                                                   {"files", {path("Drums/Kicks/kick_hard_01.wav"), "/no/such.wav"}},
                                                   {"folders", json::array()}});
  EXPECT_EQ(word(unknown), "unknown_file");
  // Looking at the first entry is enough whatever the order, since neither collection has been
  // given a file yet.
  EXPECT_TRUE(svc().get("/favorites")["data"]["collections"][0]["files"].empty()) << "nothing was added";

  ASSERT_EQ(svc().post("/collections/items", {{"collection_id", top}, {"files", {path("Drums/Kicks/kick_hard_01.wav")}},
                                              {"folders", json::array()}})["success"], true);
  // The outer braces of folders make an array and the inner ones an object with two keys, so this
  // sends a list of one folder.
  ASSERT_EQ(svc().post("/collections/items", {{"collection_id", sub}, {"files", json::array()},
                                              {"folders", {{{"library_root", root}, {"folder_path", "FX/Ambience/"}}}}})["success"], true);
  const std::string scope = "favorites_only=true&library_root=&collection_id=";
  // The scope of a collection takes in its sub-collections: one file filed in Set and two through
  // the folder filed in Sub make three.
  EXPECT_EQ(browse_names(scope + std::to_string(top)),
            (std::set<std::string>{"Drums/Kicks/kick_hard_01.wav", "FX/Ambience/rain_light.wav", "FX/Ambience/wind_howl.flac"}));
  EXPECT_EQ(browse_names(scope + std::to_string(sub)),
            (std::set<std::string>{"FX/Ambience/rain_light.wav", "FX/Ambience/wind_howl.flac"}));
  int status = 0;
  // An unknown collection is an error and not an empty result, which a client could take for a
  // collection without sounds.
  svc().get("/library/browse?" + scope + "99999", &status);
  EXPECT_EQ(status, 404);

  // Removing a sound that is in through a filed folder excludes it there.
  ASSERT_EQ(svc().del("/collections/items", {{"collection_id", sub}, {"files", {path("FX/Ambience/rain_light.wav")}},
                                             {"folders", json::array()}})["success"], true);
  // The folder is still filed in Sub; only the one sound is held back, so wind_howl.flac stays.
  EXPECT_EQ(browse_names(scope + std::to_string(sub)), (std::set<std::string>{"FX/Ambience/wind_howl.flac"}));
  auto colls = svc().get("/favorites")["data"]["collections"];
  for (const auto& c : colls)
    if (c["id"] == sub) { EXPECT_EQ(c["excluded"][0]["relative_path"], "FX/Ambience/rain_light.wav"); }
  // Filing it again lifts the exclusion.
  svc().post("/collections/items", {{"collection_id", sub}, {"files", {path("FX/Ambience/rain_light.wav")}}, {"folders", json::array()}});
  // The sound is now in twice over, through the folder and as a file of its own, but counts once.
  // The last step of this test depends on that second entry.
  EXPECT_EQ(browse_names(scope + std::to_string(sub)).size(), 2u);
  // Unstarring a favourite folder takes it out of every collection.
  svc().post("/favorites/folder", {{"library_root", root}, {"folder_path", "FX/Ambience/"}});
  svc().del("/favorites/folder", {{"library_root", root}, {"folder_path", "FX/Ambience/"}});
  // wind_howl.flac was in only through the folder and goes with it. rain_light.wav stays because
  // it was also filed by itself above.
  EXPECT_EQ(browse_names(scope + std::to_string(sub)), (std::set<std::string>{"FX/Ambience/rain_light.wav"}));
}

TEST_F(FavoritesAndCollections, DeletingWithSubCollections) {
  int64_t a = svc().post("/collections", {{"name", "A"}})["data"]["collection"]["id"];
  int64_t b = svc().post("/collections", {{"name", "B"}, {"parent_id", a}})["data"]["collection"]["id"];
  // Keep has no namesake at the top level, so it shows that a collection moved up without a clash
  // keeps its name.
  int64_t c = svc().post("/collections", {{"name", "Keep"}, {"parent_id", a}})["data"]["collection"]["id"];
  svc().post("/collections", {{"name", "B"}});  // a top-level namesake
  // Deep hangs below B, so it tells whether a subtree moves and is deleted together with its
  // parent.
  svc().post("/collections", {{"name", "Deep"}, {"parent_id", b}});
  int status = 0;
  // Without a word on what becomes of the children the delete is refused and nothing changes: A,
  // both called B, Keep and Deep are still five.
  auto refused = svc().del("/collections", {{"id", a}}, &status);
  EXPECT_EQ(status, 409) << "sub-collections need a choice";
  EXPECT_EQ(svc().get("/favorites")["data"]["collections"].size(), 5u);
  // A value for children that is not known is refused too and not taken for one of the known
  // choices.
  EXPECT_EQ(word(svc().del("/collections", {{"id", a}, {"children", "shred"}})), "invalid_request");

  auto moved = svc().del("/collections", {{"id", a}, {"children", "move_up"}});
  ASSERT_EQ(moved["success"], true) << moved.dump();
  // Only B meets a namesake at the top level and becomes B (2). The reply lists the collections
  // that got a new name, so Keep is not in it.
  EXPECT_EQ(moved["data"]["renamed"], json::array({{{"from", "B"}, {"to", "B (2)"}}}));
  std::map<int64_t, json> by_id;
  // The reply is kept in a variable because the loop walks inside it. Indexing a temporary reply
  // in the loop header would leave the loop with a reference to something already destroyed.
  auto favs = svc().get("/favorites");
  for (const auto& col : favs["data"]["collections"]) by_id[col["id"]] = col;
  EXPECT_FALSE(by_id.count(a));
  // A parent_id of null marks the top level, the place A itself had.
  EXPECT_EQ(by_id[b]["parent_id"], nullptr);
  EXPECT_EQ(by_id[b]["name"], "B (2)");
  EXPECT_EQ(by_id[c]["name"], "Keep");

  auto gone = svc().del("/collections", {{"id", b}, {"children", "delete_subtree"}});
  ASSERT_EQ(gone["success"], true);
  // Five less A leaves four, and less B (2) and Deep leaves two: Keep and the B made at the top
  // level.
  EXPECT_EQ(svc().get("/favorites")["data"]["collections"].size(), 2u) << "B (2) and Deep are gone";
  EXPECT_EQ(word(svc().del("/collections", {{"id", b}})), "collection_not_found");
}

namespace {

// A late change sent to a collection that is gone: an add of a file and a rename. Each is refused as
// a collection that is not there, and lands in no other collection.
void expect_late_changes_refused(const ServiceProcess& svc, int64_t gone, const std::string& file) {
  int status = 0;
  const json added = svc.post("/collections/items", {{"collection_id", gone}, {"files", {file}}, {"folders", json::array()}},
                              &status);
  EXPECT_EQ(status, 404) << added.dump();
  EXPECT_EQ(added["error"], "collection_not_found") << added.dump();
  const json renamed = svc.post("/collections/rename", {{"id", gone}, {"name", "Sent late"}}, &status);
  EXPECT_EQ(status, 404) << renamed.dump();
  EXPECT_EQ(renamed["error"], "collection_not_found") << renamed.dump();
  const json favourites = svc.get("/favorites");
  for (const auto& c : favourites["data"]["collections"]) {
    EXPECT_NE(c["name"], "Sent late") << c.dump();
    // Holds only as long as the callers file nothing in any collection: each one left must have no
    // files, so a late add that landed in the wrong place shows up here.
    EXPECT_EQ(c["files"], json::array()) << c.dump();
  }
}

// Gives 0 when the reply holds no whole number as id. A failed reply is reported by the EXPECT,
// and the test goes on.
int64_t made_id(const json& reply) {
  EXPECT_EQ(reply["success"], true) << reply.dump();
  return reply["data"]["collection"]["id"].is_number_integer() ? reply["data"]["collection"]["id"].get<int64_t>() : 0;
}

}  // namespace

// A collection id names one collection for ever, as a file id names one file: a page, a drag or a
// request still holding the id of a deleted collection must not reach another. The collection with
// the highest id deleted, the next one made takes an id no collection had, in the same run and
// after a restart.
TEST_F(FavoritesAndCollections, ADeletedCollectionsIdIsNeverGivenAgain) {
  // Gathers each id handed out, over both rounds. Kept is never deleted, so a lower id remains
  // when the highest one goes. If Kept had 1 and the deleted one 2, counting on from the highest
  // left would give 2 again, which is what must not happen.
  std::set<int64_t> given = {made_id(svc().post("/collections", {{"name", "Kept"}}))};
  // A file the library knows, so a refusal can only come from the collection and not from the
  // file.
  const std::string file = path("Drums/Kicks/kick_hard_01.wav");
  struct Case {
    const char* what;
    bool restart;
  };
  // The second round goes on with the same index and the same set, so its new ids are checked
  // against those of the first round as well.
  for (const Case& c : {Case{"in the same run", false}, Case{"after a restart", true}}) {
    SCOPED_TRACE(c.what);
    const int64_t gone = made_id(svc().post("/collections", {{"name", std::string("Shared ") + c.what}}));
    ASSERT_FALSE(given.contains(gone));
    given.insert(gone);
    ASSERT_EQ(svc().del("/collections", {{"id", gone}})["success"], true);
    if (c.restart) {
      // Has to come before the next line, which builds the new process object before the old one
      // is destroyed. Two services would otherwise be on one data folder.
      stop_service(svc());
      lib->service = std::make_unique<ServiceProcess>(lib->data, lib->models);
      ASSERT_TRUE(svc().start().port) << svc().stderr_text();
    }
    const int64_t made = made_id(svc().post("/collections", {{"name", std::string("Private ") + c.what}}));
    EXPECT_FALSE(given.contains(made)) << "the new collection took id " << made << ", which a collection had";
    given.insert(made);
    expect_late_changes_refused(svc(), gone, file);
  }
}

// An index built anew from a damaged one gives no collection an id a collection had before, even
// when the next id the damaged index kept cannot be read.
TEST(CollectionIds, AnIndexBuiltAnewNeverGivesAnOldCollectionId) {
  LibraryDirs d;
  const fs::path library = d.dir.path / "Sounds";
  // The tones are 200, 240 and 280 Hz, so the three files differ in content as well as in name.
  for (int k = 0; k < 3; ++k) write_wav(library / ("tone_" + std::to_string(k) + ".wav"), {22050, 1, 16}, {sine(200 + 40 * k, 0.2, 22050)});
  std::set<int64_t> given;
  // Declared outside the block because the id is sent again to the second service, after the
  // collection and the first service are gone.
  int64_t gone = 0;
  {
    // The first service lives in a block of its own and is stopped at its end, so the index file
    // is not in use when a page of it is overwritten.
    ServiceProcess svc(d.data, d.models);
    ASSERT_TRUE(svc.start().port) << svc.stderr_text();
    ASSERT_EQ(svc.post("/library/setup", {{"paths", {library.string()}}})["success"], true);
    ASSERT_EQ(svc.wait_indexed(3)["file_count"], 3);
    given.insert(made_id(svc.post("/collections", {{"name", "Kept"}})));
    gone = made_id(svc.post("/collections", {{"name", "Deleted"}}));
    given.insert(gone);
    ASSERT_EQ(svc.del("/collections", {{"id", gone}})["success"], true);
    stop_service(svc);
  }
  // The page of the state table, which keeps the next ids.
  overwrite_page(d.data / kIndexName, root_page(d.data, "state"));

  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port) << svc.stderr_text();
  svc.wait_indexed();
  EXPECT_EQ(repaired(svc)["status"], "ok");
  // The index is built anew from the sound files, so all three have to be counted again before the
  // collections are looked at.
  ASSERT_EQ(svc.wait_indexed(3)["file_count"], 3);
  const json kept = svc.get("/favorites")["data"]["collections"];
  // Exactly one: the rebuild carried over Kept and did not bring back the deleted collection.
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0]["name"], "Kept");
  // The only id still to be seen is that of Kept. If Kept had 1 and the deleted one 2, a count
  // that goes on from the collections left would give 2, so the rebuilt index has to start higher.
  const int64_t made = made_id(svc.post("/collections", {{"name", "Private"}}));
  EXPECT_FALSE(given.contains(made)) << "the new collection took id " << made << ", which a collection had";
  // tone_0.wav is in the rebuilt index, so the add is refused for the old collection id and not
  // for the file.
  expect_late_changes_refused(svc, gone, (library / "tone_0.wav").string());
  stop_service(svc);
}
