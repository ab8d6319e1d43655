// Browse, keyword, sound and hybrid search over the generated library, with
// scopes, filters, exclusions, search-within ids, paging and seeded shuffle.
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

using namespace sidecar_test;
using nlohmann::json;

namespace {

// Suite-wide fixture: one indexed service is started once and shared by the tests below, because
// building it for each test would repeat the whole indexing. The tests here only read through
// HTTP, so they may run in any order or alone; a test that changed the library or its index would
// break the fixed file sets the others expect.
class SearchAndBrowse : public ::testing::Test {
 protected:
  // gtest's suite hooks are static, so the owner is a raw static pointer: release() hands the
  // object over here and TearDownTestSuite deletes it. This ends the service at the close of the
  // suite and not during static destruction.
  static void SetUpTestSuite() { lib_ = IndexedService::create().release(); }
  static void TearDownTestSuite() {
    delete lib_;
    lib_ = nullptr;
  }
  static ServiceProcess& svc() { return *lib_->service; }
  static std::string root() { return lib_->library.string(); }
  // Collects relative paths into a set, so order and duplicates are lost. Use it for membership
  // checks only; a ranking has to be read from the rows by index. Rows of an ids_only search are
  // bare integers and cannot go through it.
  static std::set<std::string> names(const json& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r["relative_path"].get<std::string>());
    return out;
  }
  // The query is appended as it stands, so values with reserved characters must go through enc()
  // first.
  static json browse(const std::string& query) { return svc().get("/library/browse?" + query); }
  static IndexedService* lib_;
};
IndexedService* SearchAndBrowse::lib_ = nullptr;

// Percent-encodes all but the unreserved URL characters. The loop variable is an unsigned char
// because a negative char would be an invalid argument to isalnum and a negative index into hex.
// For example '/' is 0x2F, whose high half is 2 and low half 15, giving "%2F".
std::string enc(const std::string& s) {
  std::string out;
  const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(char(c));
    else { out.push_back('%'); out.push_back(hex[c >> 4]); out.push_back(hex[c & 15]); }
  }
  return out;
}

}  // namespace

// The index must hold exactly the seven sounds named here, with a total to match. The unreadable
// FX/broken.wav is absent from the rows and leaves a log line instead, so a skipped file is still
// visible to the user.
TEST_F(SearchAndBrowse, IndexHoldsEveryReadableSoundWithItsProperties) {
  auto r = browse("limit=100");
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["data"]["total"], lib_->expected_files);
  auto rows = r["data"]["files"];
  EXPECT_EQ(names(rows), (std::set<std::string>{"Drums/Kicks/kick_hard_01.wav", "Drums/Kicks/kick_soft_02.wav",
                                                 "Drums/Snares/snare_tight.wav", "FX/Ambience/rain_light.wav",
                                                 "FX/Ambience/wind_howl.flac", "FX/door_slam.wav",
                                                 "FX/odd_layout.wav"}));
  auto kick = lib_->file_by_name("Drums/Kicks/kick_hard_01.wav");
  EXPECT_EQ(kick["sample_rate"], 48000);
  EXPECT_EQ(kick["channels"], 2);
  // The duration is a floating-point value, so it is compared within a microsecond and not for
  // equality.
  EXPECT_NEAR(kick["duration_seconds"].get<double>(), 0.5, 1e-6);
  EXPECT_EQ(kick["library_root"], root());
  EXPECT_EQ(kick["file_path"], root() + "/Drums/Kicks/kick_hard_01.wav");
  EXPECT_EQ(lib_->file_by_name("FX/Ambience/rain_light.wav")["sample_rate"], 96000);
  EXPECT_EQ(lib_->file_by_name("FX/door_slam.wav")["channels"], 4);
  EXPECT_EQ(lib_->file_by_name("FX/Ambience/wind_howl.flac")["channels"], 2);
  auto status = svc().get("/library/status")["data"];
  EXPECT_EQ(status["progress"], nullptr);
  // The skip line may stand anywhere in the log, so the flag gathers a match over all entries, and
  // the whole log is printed when none is found.
  bool skip_logged = false;
  for (const auto& l : status["log"]) skip_logged |= l.get<std::string>().find("SKIP FX/broken.wav") != std::string::npos;
  EXPECT_TRUE(skip_logged) << status["log"].dump();
}

// Seven files in pages of three come back as 3, 3, 1 and 0 rows for offsets 0, 3, 6 and 9. The
// last page lies past the end and must still succeed with the full total.
TEST_F(SearchAndBrowse, PagingCoversEveryFileOnceAndShuffleIsSeeded) {
  std::vector<int64_t> paged;
  for (int off = 0; off < 10; off += 3) {
    auto r = browse("limit=3&offset=" + std::to_string(off));
    EXPECT_EQ(r["data"]["total"], lib_->expected_files);
    for (const auto& f : r["data"]["files"]) paged.push_back(f["id"]);
  }
  EXPECT_EQ(paged.size(), size_t(lib_->expected_files));
  // Together with the size check above, this shows that no id came twice: a set shrinks on
  // duplicates, and a repeated id would otherwise hide a missing one.
  EXPECT_EQ(std::set<int64_t>(paged.begin(), paged.end()).size(), paged.size());

  // Fetches the whole library in one page as a shuffled list of ids, keeping the order that
  // names() would throw away.
  auto order = [&](int seed) {
    std::vector<int64_t> ids;
    auto reply = browse("limit=100&shuffle=true&seed=" + std::to_string(seed));
    for (const auto& f : reply["data"]["files"]) ids.push_back(f["id"]);
    return ids;
  };
  // The same seed must repeat its order and another seed must change it. Seven files have 5040
  // orders, so a changed shuffle could by rare chance give seeds 7 and 8 the same one and fail the
  // inequality.
  auto a = order(7), b = order(7), c = order(8);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // A shuffle may only reorder: its ids must be the same set that plain paging found.
  EXPECT_EQ(std::set<int64_t>(a.begin(), a.end()), std::set<int64_t>(paged.begin(), paged.end()));
  // Shuffled pages split one seeded order.
  auto first = browse("limit=4&offset=0&shuffle=true&seed=7")["data"]["files"];
  auto second = browse("limit=4&offset=4&shuffle=true&seed=7")["data"]["files"];
  std::vector<int64_t> joined;
  for (const auto& f : first) joined.push_back(f["id"]);
  for (const auto& f : second) joined.push_back(f["id"]);
  // The two pages hold 4 and 3 ids. Laid end to end they must equal the single-page order for seed
  // 7, which fails if each page is shuffled on its own.
  EXPECT_EQ(joined, a);
}

// Each case narrows the whole library by query parameters alone and names the exact set that must
// remain, so both a lost file and an extra one fail it.
TEST_F(SearchAndBrowse, ScopesFiltersAndExclusionsNarrowBrowse) {
  struct Case {
    std::string query;
    std::set<std::string> expected;
  };
  const std::string R = enc(root());
  // Several scopes add up, while excluded scopes are taken away from what the scope admits. A
  // folder works with or without its closing slash, as "FX/Ambience" shows. Keys in one filter
  // object must all hold: a minimum of 48000 Hz with at least 0.9 s drops kick_hard_01.wav, which
  // has the rate but lasts only 0.5 s.
  const Case cases[] = {
      {"library_root=" + R + "&folder_path=Drums%2FKicks%2F",
       {"Drums/Kicks/kick_hard_01.wav", "Drums/Kicks/kick_soft_02.wav"}},
      {"scopes=" + enc(json::array({{{"library_root", root()}, {"folder_path", "Drums/Snares/"}},
                                    {{"library_root", root()}, {"folder_path", "FX/Ambience"}}}).dump()),
       {"Drums/Snares/snare_tight.wav", "FX/Ambience/rain_light.wav", "FX/Ambience/wind_howl.flac"}},
      {"library_root=" + R + "&folder_path=FX%2F&excluded_scopes=" +
           enc(json::array({{{"library_root", root()}, {"folder_path", "FX/Ambience/"}}}).dump()),
       {"FX/door_slam.wav", "FX/odd_layout.wav"}},
      {"filters=" + enc(R"({"sample_rates":[44100]})"),
       {"Drums/Kicks/kick_soft_02.wav", "Drums/Snares/snare_tight.wav", "FX/door_slam.wav"}},
      {"filters=" + enc(R"({"channels":[1]})"), {"Drums/Kicks/kick_soft_02.wav", "Drums/Snares/snare_tight.wav"}},
      {"filters=" + enc(R"({"multichannel":true})"), {"FX/door_slam.wav"}},
      {"filters=" + enc(R"({"sample_rate_min":48000,"duration_min":0.9})"),
       {"FX/Ambience/rain_light.wav", "FX/Ambience/wind_howl.flac"}},
      {"filters=" + enc(R"({"duration_max":0.35})"), {"Drums/Snares/snare_tight.wav", "FX/odd_layout.wav"}},
  };
  for (const auto& c : cases) {
    auto r = browse("limit=100&" + c.query);
    ASSERT_EQ(r["success"], true) << c.query << " " << r.dump();
    EXPECT_EQ(names(r["data"]["files"]), c.expected) << c.query;
    // The total counts what the filters leave and not the whole library, since a client works out
    // its pages from it.
    EXPECT_EQ(r["data"]["total"], c.expected.size()) << c.query;
  }
}

// A scope of many folders, one real among folders and libraries that hold nothing,
// narrows every kind of search as one folder does, thousands of them as well as
// two; browse takes as many as its query string holds.
TEST_F(SearchAndBrowse, ManyFolderScopesNarrowEverySearch) {
  // The real folder stands three fifths of the way down the list (last of two, past the first
  // thousand and before the last thousand of the long ones): a matcher that keeps only part of a
  // long list loses it.
  auto among_decoys = [&](const std::string& folder, size_t n) {
    json list = json::array();
    // Integer division gives index 1 of 2, 599 of 999, 3000 of 5000 and 12000 of 20000. For two
    // scopes the real one is thus the last.
    const size_t real_at = n * 3 / 5;
    // Odd decoys pair the real library with a folder that does not exist, and even ones pair an
    // invented library root with such a folder. A matcher that compared only the library half of a
    // scope would let in files from outside the real folder.
    for (size_t i = 0; i < n; ++i) {
      if (i == real_at) list.push_back({{"library_root", root()}, {"folder_path", folder}});
      else list.push_back({{"library_root", i % 2 ? root() : root() + "_" + std::to_string(i)}, {"folder_path", "n" + std::to_string(i)}});
    }
    return list;
  };
  const std::set<std::string> kicks = {"Drums/Kicks/kick_hard_01.wav", "Drums/Kicks/kick_soft_02.wav"};
  const std::set<std::string> drums = {"Drums/Kicks/kick_hard_01.wav", "Drums/Kicks/kick_soft_02.wav",
                                       "Drums/Snares/snare_tight.wav"};
  // One request and the files it may return. The path and body vary because the same scope list
  // has to work for text search and for search by example.
  struct Ask {
    std::string what, path;
    json body;
    std::set<std::string> expected;
    bool exactly = true;  // else: some of them, and nothing else
  };
  // The sizes run from a trivial list to one far too long for a query string, which is why these
  // searches send their scopes in a POST body.
  for (size_t n : {size_t(2), size_t(999), size_t(5000), size_t(20000)}) {
    SCOPED_TRACE(std::to_string(n) + " scopes");
    const json scopes = among_decoys("Drums/Kicks/", n);
    // A scope without folder_path covers the whole library.
    const json whole = json::array({{{"library_root", root()}}});
    // The keyword-only and by-example asks know their full answer. The two that rank text by sound
    // may leave out a scoped file, so they are held only to staying inside the scope. In "by
    // example" the snare itself lies outside the scope and both kicks must still be found. In
    // "excluded" the long list removes FX/ from the whole library, which leaves the three drum
    // files.
    const Ask asks[] = {
        {"keyword", "/search/text", {{"query", "kick"}, {"mode", "metadata"}, {"scopes", scopes}}, kicks},
        {"blend", "/search/text", {{"query", "kick"}, {"mode", "hybrid"}, {"scopes", scopes}}, kicks, false},
        {"sound", "/search/text", {{"query", "kick"}, {"mode", "semantic"}, {"scopes", scopes}}, kicks, false},
        {"NOT alone", "/search/text", {{"query", "NOT snare"}, {"mode", "metadata"}, {"scopes", scopes}}, kicks},
        {"a file's name", "/search/text", {{"query", "kick_soft_02.wav"}, {"mode", "metadata"}, {"scopes", scopes}},
         {"Drums/Kicks/kick_soft_02.wav"}},
        {"by example", "/search/audio-path",
         {{"path", root() + "/Drums/Snares/snare_tight.wav"}, {"top_k", 10}, {"scopes", scopes}}, kicks},
        {"excluded", "/search/text",
         {{"query", "NOT nothing"}, {"mode", "metadata"}, {"scopes", whole}, {"excluded_scopes", among_decoys("FX/", n)}},
         drums},
    };
    for (const auto& a : asks) {
      SCOPED_TRACE(a.what);
      int status = 0;
      const json r = svc().post(a.path, a.body, &status);
      EXPECT_EQ(status, 200) << r.dump().substr(0, 300);
      // EXPECT does not end the test, so a refused request is left here, before its reply is read
      // as rows, and the remaining asks still run.
      if (status != 200) continue;
      const auto found = names(r["data"]);
      if (a.exactly) {
        EXPECT_EQ(found, a.expected) << r["data"].dump();
      } else {
        // Without this check an empty answer would pass, because the loop below would have nothing
        // to test.
        EXPECT_FALSE(found.empty());
        for (const auto& f : found) EXPECT_TRUE(a.expected.count(f)) << f << " lies outside the scope";
      }
    }
  }
  // Browse and its count, with as many as a query string holds.
  const size_t fits = 25;
  // Both lists hold 25 entries with the real folder at index 15. Drums/ admits three files and
  // excluding Drums/Snares/ takes one away, so the two kicks remain.
  const json narrowed = browse("limit=100&scopes=" + enc(among_decoys("Drums/", fits).dump()) +
                               "&excluded_scopes=" + enc(among_decoys("Drums/Snares/", fits).dump()));
  EXPECT_EQ(narrowed["success"], true) << narrowed.dump().substr(0, 300);
  EXPECT_EQ(names(narrowed["data"]["files"]), kicks);
  EXPECT_EQ(narrowed["data"]["total"], kicks.size());
}

// Covers a limit below the smallest allowed, a limit that is no number, a negative offset, a
// filter that is not JSON ("{bad" once decoded) and a scope list that is valid JSON with the wrong
// element type ("[1]"). Each must give status 400 with a failed envelope and some error text, and
// not fall back to defaults.
TEST_F(SearchAndBrowse, BadBrowseInputIsRefused) {
  for (const char* q : {"limit=0", "limit=abc", "offset=-1", "filters=%7Bbad", "scopes=%5B1%5D"}) {
    int status = 0;
    auto r = svc().get(std::string("/library/browse?") + q, &status);
    EXPECT_EQ(status, 400) << q;
    EXPECT_EQ(r["success"], false) << q;
    EXPECT_FALSE(r["error"].get<std::string>().empty());
  }
}

// Each query is chosen so that a particular field has to carry the match: "snares" is in the
// folder name while the file is called snare_tight.wav, and "gentle rain" and "wooden" appear in
// no path at all.
TEST_F(SearchAndBrowse, KeywordSearchMatchesNamesFoldersAndEmbeddedTexts) {
  struct Case {
    std::string query;
    std::string expect_first;
    std::string field;
  };
  const Case cases[] = {{"kick hard", "Drums/Kicks/kick_hard_01.wav", "file_name"},
                        {"snares", "Drums/Snares/snare_tight.wav", "folder"},
                        {"gentle rain", "FX/Ambience/rain_light.wav", "description"},
                        {"wooden", "FX/door_slam.wav", "info"},
                        {"howl", "FX/Ambience/wind_howl.flac", "file_name"}};
  for (const auto& c : cases) {
    auto r = svc().post("/search/text", {{"query", c.query}, {"mode", "metadata"}, {"alpha", 0}});
    ASSERT_EQ(r["success"], true) << r.dump();
    ASSERT_FALSE(r["data"].empty()) << c.query;
    // Only the first row is fixed. Further matches may follow it.
    EXPECT_EQ(r["data"][0]["relative_path"], c.expect_first) << c.query;
    auto fields = r["data"][0]["matched_fields"];
    // The expected field must be among those reported, and others may be listed beside it.
    EXPECT_NE(std::find(fields.begin(), fields.end(), c.field), fields.end()) << c.query << " " << fields.dump();
    // Metadata mode does no sound comparison, so its rows carry a score of exactly zero.
    EXPECT_EQ(r["data"][0]["semantic_score"], 0.0);
  }
  auto none = svc().post("/search/text", {{"query", "zzzqqq"}, {"mode", "metadata"}});
  EXPECT_TRUE(none["data"].empty());
}

// Checks that sound likeness really takes part in hybrid and semantic search. The assertions name
// files that must or must not appear and avoid exact scores.
TEST_F(SearchAndBrowse, HybridAddsSoundAlikesAndSemanticScores) {
  auto r = svc().post("/search/text", {{"query", "kick"}, {"mode", "hybrid"}, {"alpha", 0.6}, {"top_k", 10}});
  ASSERT_EQ(r["success"], true) << r.dump();
  auto rows = r["data"];
  ASSERT_GE(rows.size(), 2u);
  EXPECT_TRUE(names(rows).count("Drums/Kicks/kick_hard_01.wav"));
  // Rows found by keyword need a sound score too, or a blend by alpha would set scored rows
  // against unscored ones.
  for (const auto& row : rows) EXPECT_GT(row["semantic_score"].get<double>(), 0.0) << row.dump();
  // Pure sound mode ranks by likeness to the keyword matches; the rumbling
  // wind is nothing like a kick, the other kick is.
  auto sem = svc().post("/search/text", {{"query", "kick"}, {"mode", "semantic"}, {"top_k", 3}});
  ASSERT_EQ(sem["success"], true);
  EXPECT_TRUE(names(sem["data"]).count("Drums/Kicks/kick_soft_02.wav")) << sem["data"].dump();
  // A sound word of the model alone finds the high noise.
  auto bright = svc().post("/search/text", {{"query", "hiss"}, {"mode", "semantic"}, {"top_k", 2}});
  ASSERT_EQ(bright["success"], true);
  // Only an absence is asserted: with two places to fill, the low wind must not take one. Which
  // file comes first is left open.
  EXPECT_FALSE(names(bright["data"]).count("FX/Ambience/wind_howl.flac")) << bright["data"].dump();
}

// Exercises the request options one at a time in metadata mode, then the inputs that must be
// refused.
TEST_F(SearchAndBrowse, SearchOptionsIdsOnlyWithinAndTopK) {
  auto all = svc().post("/search/text", {{"query", "wav"}, {"mode", "metadata"}, {"ids_only", true}, {"top_k", 10000}});
  // With ids_only the data array holds plain integers instead of row objects, and the next step
  // feeds one straight back as a filter.
  auto kicks = svc().post("/search/text", {{"query", "kick"}, {"mode", "metadata"}, {"ids_only", true}});
  ASSERT_EQ(kicks["success"], true);
  ASSERT_EQ(kicks["data"].size(), 2u);
  EXPECT_TRUE(kicks["data"][0].is_number_integer());
  // The word names the folder of both kicks, yet only the one listed id may come back:
  // within_file_ids cuts the matches down and adds none.
  auto within = svc().post("/search/text", {{"query", "drums"}, {"mode", "metadata"},
                                            {"within_file_ids", json::array({kicks["data"][0]})}});
  ASSERT_EQ(within["data"].size(), 1u);
  EXPECT_EQ(within["data"][0]["id"], kicks["data"][0]);
  // An empty list means that no file is allowed. Treating it like an absent option would return
  // every match, which is wrong for a search within an empty result.
  auto empty_within = svc().post("/search/text", {{"query", "drums"}, {"mode", "metadata"}, {"within_file_ids", json::array()}});
  EXPECT_TRUE(empty_within["data"].empty());
  auto top1 = svc().post("/search/text", {{"query", "drums"}, {"mode", "metadata"}, {"top_k", 1}});
  EXPECT_EQ(top1["data"].size(), 1u);
  int status = 0;
  // The same status variable serves the refused requests below. Each call overwrites it, so every
  // check must directly follow its own request.
  auto bad = svc().post("/search/text", {{"query", "x"}, {"mode", "telepathy"}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(bad["success"], false);
  auto bad_alpha = svc().post("/search/text", {{"query", "x"}, {"alpha", 2}}, &status);
  EXPECT_EQ(status, 400);
  auto no_query = svc().post("/search/text", {{"mode", "metadata"}}, &status);
  EXPECT_EQ(status, 400);
  // svc().post() serializes a JSON value and so cannot send a malformed body. The plain client
  // can.
  auto c = svc().client();
  auto not_json = c.Post("/search/text", "{nope", "application/json");
  // A transport failure yields an empty result, so this must hold before the status is read
  // through it.
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->status, 400);
}

TEST_F(SearchAndBrowse, SearchByUploadedExampleAndByLibraryPath) {
  // An uploaded kick-like tone finds the kicks first.
  TempDir tmp;
  // A half-second 58 Hz mono tone stands in for a kick. It is written outside the library, so the
  // search has to work from the uploaded bytes alone.
  write_wav(tmp.path / "example.wav", {44100, 1, 16}, {sine(58, 0.5, 44100, 0.8f)});
  std::ifstream in(tmp.path / "example.wav", std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto c = svc().client();
  httplib::MultipartFormDataItems form = {{"file", bytes, "example.wav", "audio/wav"}};
  auto r = c.Post("/search/audio?top_k=2", form);
  ASSERT_TRUE(r);
  auto env = json::parse(r->body);
  ASSERT_EQ(env["success"], true) << r->body;
  // With top_k at 2, the two kicks must fill both places, so any other sound ranked above either
  // of them fails the test.
  EXPECT_EQ(names(env["data"]), (std::set<std::string>{"Drums/Kicks/kick_hard_01.wav", "Drums/Kicks/kick_soft_02.wav"}));
  EXPECT_GT(env["data"][0]["semantic_score"].get<double>(), 0.5);

  // Scope and within ids travel in the query string and the form.
  auto kick = lib_->file_by_name("Drums/Kicks/kick_soft_02.wav");
  // within_ids is an ordinary form field, with no file name or content type, holding a JSON array
  // as text.
  httplib::MultipartFormDataItems form2 = {{"file", bytes, "example.wav", "audio/wav"},
                                           {"within_ids", json::array({kick["id"]}).dump(), "", ""}};
  auto r2 = c.Post("/search/audio?top_k=5&ids_only=true", form2);
  ASSERT_TRUE(r2);
  // Five results are asked for, but the one permitted id is all that may return, here as a bare
  // integer because of ids_only.
  EXPECT_EQ(json::parse(r2->body)["data"], json::array({kick["id"]})) << r2->body;

  // The two failures are told apart: a "file" part that does not decode as audio gives 422, while
  // a form without that part gives 400.
  auto garbage = c.Post("/search/audio", httplib::MultipartFormDataItems{{"file", "not audio", "x.wav", "audio/wav"}});
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->status, 422);
  auto no_file = c.Post("/search/audio", httplib::MultipartFormDataItems{{"other", "x", "", ""}});
  ASSERT_TRUE(no_file);
  EXPECT_EQ(no_file->status, 400);

  // Only one place is asked for. If the example took part in its own ranking it would fill that
  // place and hide the other kick.
  auto by_path = svc().post("/search/audio-path", {{"path", root() + "/Drums/Kicks/kick_hard_01.wav"}, {"top_k", 1}});
  ASSERT_EQ(by_path["success"], true) << by_path.dump();
  ASSERT_EQ(by_path["data"].size(), 1u);
  EXPECT_EQ(by_path["data"][0]["relative_path"], "Drums/Kicks/kick_soft_02.wav") << "the example itself is left out";
  int status = 0;
  svc().post("/search/audio-path", {{"path", root() + "/nope.wav"}}, &status);
  EXPECT_EQ(status, 404);
}

// Folders that hold only subfolders are listed as well: Drums/ has no sound directly in it, yet it
// must appear. Every folder ends in a slash, and the list is relative to the library root.
TEST_F(SearchAndBrowse, FoldersListEveryLibraryFolder) {
  auto r = svc().get("/library/folders");
  ASSERT_EQ(r["success"], true);
  ASSERT_EQ(r["data"]["libraries"].size(), 1u);
  auto lib = r["data"]["libraries"][0];
  EXPECT_EQ(lib["path"], root());
  std::set<std::string> folders(lib["folders"].begin(), lib["folders"].end());
  EXPECT_EQ(folders, (std::set<std::string>{"Drums/", "Drums/Kicks/", "Drums/Snares/", "FX/", "FX/Ambience/"}));
}

TEST_F(SearchAndBrowse, UppercaseNotRemovesWhatItNames) {
  // The present and absent sets are partial. A file in neither may come back or not, and an empty
  // present set means that only the exclusion is checked.
  struct Case {
    std::string query;
    std::string mode;
    std::set<std::string> present;
    std::set<std::string> absent;
  };
  const std::string door = "FX/door_slam.wav", rain = "FX/Ambience/rain_light.wav";
  const std::string kick = "Drums/Kicks/kick_hard_01.wav", soft = "Drums/Kicks/kick_soft_02.wav";
  const std::string snare = "Drums/Snares/snare_tight.wav";
  const Case cases[] = {
      // Keyword matches of the excluded word leave, in every mode.
      {"FX NOT wooden", "metadata", {rain}, {door}},
      {"FX NOT wood", "hybrid", {}, {door}},
      {"Drums NOT snare", "hybrid", {kick, soft}, {snare}},
      {"FX NOT wood", "semantic", {}, {door}},
      // A quoted phrase is excluded as a whole.
      {"FX NOT \"gentle rain\"", "metadata", {door}, {rain}},
      // NOT alone: everything else in scope.
      {"NOT wooden", "metadata", {rain, kick, soft, snare}, {door}},
      {"NOT wood NOT kick", "metadata", {rain, snare}, {door, kick, soft}},
      // The sound side also leaves out what sounds more like the excluded word's matches.
      {"kick NOT snare", "semantic", {soft}, {snare}},
  };
  for (const auto& c : cases) {
    // A top_k of 50 is far above the seven files, so a file is missing because it was excluded and
    // not because the list was cut short.
    auto r = svc().post("/search/text", {{"query", c.query}, {"mode", c.mode}, {"alpha", 0.6}, {"top_k", 50}});
    ASSERT_EQ(r["success"], true) << c.query << " " << r.dump();
    auto got = names(r["data"]);
    for (const auto& p : c.present) EXPECT_TRUE(got.count(p)) << c.query << " (" << c.mode << ") lacks " << p;
    for (const auto& a : c.absent) EXPECT_FALSE(got.count(a)) << c.query << " (" << c.mode << ") kept " << a;
  }
  // "NOT wooden" alone answers every other file of the library.
  auto all = svc().post("/search/text", {{"query", "NOT wooden"}, {"mode", "metadata"}});
  // Only the door is taken out of seven files, leaving six, so a lone NOT starts from everything
  // and not from an empty match.
  EXPECT_EQ(all["data"].size(), size_t(lib_->expected_files - 1)) << all.dump();
  // Lowercase "not" is an ordinary word, and a trailing NOT names nothing.
  auto lower = svc().post("/search/text", {{"query", "FX not wooden"}, {"mode", "metadata"}});
  // A keyword search needs all its words, so "not" as a plain word matches nothing here and
  // empties the answer, although "wooden" alone finds the door.
  EXPECT_TRUE(lower["data"].empty()) << lower.dump();
  auto trailing = svc().post("/search/text", {{"query", "wooden NOT"}, {"mode", "metadata"}});
  EXPECT_TRUE(names(trailing["data"]).count(door)) << trailing.dump();
}

TEST_F(SearchAndBrowse, QueriesAreCappedAndARepeatedWordAsksOnce) {
  auto repeated = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // The longest query allowed, one word two hundred times: what the word asks once.
  for (const char* mode : {"metadata", "hybrid", "semantic"}) {
    auto once = svc().post("/search/text", {{"query", "kick"}, {"mode", mode}});
    // "kick " is five characters, so 200 copies make exactly the 1000 allowed. One character more
    // would be refused.
    auto many = svc().post("/search/text", {{"query", repeated("kick ", 200)}, {"mode", mode}});
    ASSERT_EQ(many["success"], true) << mode << " " << many.dump();
    // Whole rows are compared, scores included, so repeating a word may change neither the order
    // nor the weight of a match.
    EXPECT_EQ(many["data"], once["data"]) << mode;
  }
  auto excluded_once = svc().post("/search/text", {{"query", "Drums NOT snare"}, {"mode", "hybrid"}});
  // The query is 5 + 90 × 10 = 905 characters, within the cap, and it names one excluded word
  // ninety times.
  auto excluded_often = svc().post("/search/text", {{"query", "Drums" + repeated(" NOT snare", 90)}, {"mode", "hybrid"}});
  EXPECT_EQ(excluded_often["data"], excluded_once["data"]);

  // Past the caps: a plain refusal, at once, whatever the mode.
  std::string distinct;
  // The words w0 to w32 make 33, one above the word cap, in only 122 characters. The length cap
  // therefore cannot be what refuses this query.
  for (int i = 0; i < 33; ++i) distinct += "w" + std::to_string(i) + " ";
  struct Case {
    std::string query;
    std::string error;
  };
  const Case cases[] = {
      {repeated("kick ", 5000), "invalid_request: a search may hold at most 1000 characters"},
      {repeated("kick ", 1'580'000), "invalid_request: a search may hold at most 1000 characters"},  // 7.9 MB
      {distinct, "invalid_request: a search may hold at most 32 different words"},
  };
  // The error text is compared in full, so changing a cap or its wording in the service means
  // changing the cases above as well.
  for (const auto& c : cases)
    for (const char* mode : {"metadata", "hybrid"}) {
      int status = 0;
      auto r = svc().post("/search/text", {{"query", c.query}, {"mode", mode}}, &status);
      EXPECT_EQ(status, 400) << c.query.size() << " " << mode;
      EXPECT_EQ(r["error"], c.error) << c.query.size() << " " << mode;
    }
}
