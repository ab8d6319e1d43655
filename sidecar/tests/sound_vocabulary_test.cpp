// The sound vocabulary through the real service: category words find files
// whose names say nothing, the library's own names teach words, jargon finds
// what it stands for, sound-only words answer a share of the library, and
// level or leading silence leave search by example alone.
#include "service_harness.h"
#include "sound_synth.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

using namespace sidecar_test;
using nlohmann::json;

namespace {

// Seeds far from the ones the vocabulary was learnt from.
constexpr uint64_t kSeed = 3000000;

class SoundVocabularySearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const fs::path root = dir_->path / "Library", models = dir_->path / "models";
    fs::create_directories(models);
    fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", models / "sonvex-descriptor-v1.json");
    int n = 0;
    auto add = [&](const std::string& rel, const std::string& category, uint64_t seed) {
      auto s = sidecar_tools::synthesise(category, kSeed + seed);
      write_wav(root / rel, {s.rate, 1, 16}, {s.samples});
      category_[rel] = category;
      ++n;
    };
    // Files whose names say nothing about them.
    const char* unnamed[] = {"kick", "hi-hat", "pad", "cymbal", "wood", "voice", "noise"};
    int u = 0;
    for (int round = 0; round < 5; ++round)
      for (const char* c : unnamed) {
        char name[32];
        std::snprintf(name, sizeof name, "Unsorted/take_%02d.wav", ++u);
        add(name, c, uint64_t(100 * round) + uint64_t(u));
      }
    // Hi-hats under library jargon.
    add("Kit/hihat_closed.wav", "hi-hat", 1001);
    add("Kit/Hat 2.wav", "hi-hat", 1002);
    // A word of this library only: its water sounds are "blub".
    for (int i = 1; i <= 4; ++i) add("Kit/blub_" + std::to_string(i) + ".wav", "water", 2000 + uint64_t(i));
    for (int i = 1; i <= 4; ++i) add("Unsorted/take_w" + std::to_string(i) + ".wav", "water", 2100 + uint64_t(i));
    files_ = n;
    svc_ = new ServiceProcess(dir_->path / "data", models);
    ASSERT_TRUE(svc_->start().port.has_value());
    svc_->post("/library/setup", {{"paths", {root.string()}}});
    auto st = svc_->wait_indexed(n);
    ASSERT_EQ(st["file_count"], n) << st.dump();
    root_ = root.string();
  }
  static void TearDownTestSuite() {
    delete svc_;
    delete dir_;
  }

  static json search(const json& body) {
    auto r = svc_->post("/search/text", body);
    EXPECT_EQ(r["success"], true) << r.dump();
    return r["data"];
  }
  static std::vector<std::string> categories(const json& rows, size_t first) {
    std::vector<std::string> out;
    for (size_t i = 0; i < rows.size() && i < first; ++i) out.push_back(category_[rows[i]["relative_path"]]);
    return out;
  }
  static std::string wav_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  static TempDir* dir_;
  static ServiceProcess* svc_;
  static std::map<std::string, std::string> category_;
  static int files_;
  static std::string root_;
};
TempDir* SoundVocabularySearch::dir_ = nullptr;
ServiceProcess* SoundVocabularySearch::svc_ = nullptr;
std::map<std::string, std::string> SoundVocabularySearch::category_;
int SoundVocabularySearch::files_ = 0;
std::string SoundVocabularySearch::root_;

}  // namespace

TEST_F(SoundVocabularySearch, CategoryWordsFindUnnamedFiles) {
  const json unsorted = json::array({{{"library_root", root_}, {"folder_path", "Unsorted/"}}});
  for (const char* word : {"kick", "pad", "cymbal", "voice"}) {
    for (const char* mode : {"hybrid", "semantic"}) {
      auto rows = search({{"query", word}, {"mode", mode}, {"top_k", 5}, {"library_root", root_},
                          {"folder_path", "Unsorted/"}});
      auto got = categories(rows, 5);
      ASSERT_EQ(got.size(), 5u) << word << " " << mode;
      EXPECT_GE(std::count(got.begin(), got.end(), word), 4) << word << " (" << mode << ") " << rows.dump();
      for (const auto& r : rows) {
        EXPECT_GT(r["semantic_score"].get<double>(), 0.0);
        EXPECT_TRUE(r["matched_fields"].empty()) << "no name holds " << word;
      }
    }
  }
}

TEST_F(SoundVocabularySearch, JargonFindsWhatItStandsFor) {
  // By name: "HH" finds the files named hihat and hat.
  auto named = search({{"query", "HH"}, {"mode", "metadata"}});
  std::set<std::string> got;
  for (const auto& r : named) got.insert(r["relative_path"]);
  EXPECT_EQ(got, (std::set<std::string>{"Kit/hihat_closed.wav", "Kit/Hat 2.wav"})) << named.dump();
  // By sound as well: the unnamed hi-hats follow.
  auto rows = search({{"query", "HH"}, {"mode", "hybrid"}, {"top_k", 7}});
  auto cats = categories(rows, 7);
  EXPECT_GE(std::count(cats.begin(), cats.end(), "hi-hat"), 6) << rows.dump();
  // Typed as two words, the compound finds the same names.
  EXPECT_EQ(categories(search({{"query", "hi hat"}, {"mode", "metadata"}}), 10),
            (std::vector<std::string>{"hi-hat", "hi-hat"}));
  // "bass drum" is a kick.
  auto kicks = categories(search({{"query", "bass drum"}, {"mode", "semantic"}, {"top_k", 5}}), 5);
  EXPECT_GE(std::count(kicks.begin(), kicks.end(), "kick"), 4);
}

TEST_F(SoundVocabularySearch, NamesTeachTheirWordsToUnnamedFiles) {
  // Nothing in the unsorted folder is named "blub", and the model does not
  // know the word: only the library's own names can say what it sounds like.
  auto rows = search({{"query", "blub"}, {"mode", "hybrid"}, {"top_k", 4}, {"library_root", root_},
                      {"folder_path", "Unsorted/"}});
  auto cats = categories(rows, 4);
  ASSERT_FALSE(cats.empty()) << rows.dump();
  EXPECT_GE(std::count(cats.begin(), cats.end(), "water"), 3) << rows.dump();
  // A word no name carries often enough teaches nothing.
  EXPECT_TRUE(search({{"query", "closed"}, {"mode", "semantic"}, {"library_root", root_}, {"folder_path", "Unsorted/"}})
                  .empty());
}

TEST_F(SoundVocabularySearch, SoundOnlyWordsAnswerAShareOfTheLibrary) {
  for (const char* word : {"long", "short", "tonal", "noisy", "bright", "quiet"}) {
    auto rows = search({{"query", word}, {"mode", "hybrid"}, {"top_k", 1000}, {"ids_only", true}});
    const double share = double(rows.size()) / files_;
    EXPECT_GE(share, 0.05) << word << " " << rows.size();
    EXPECT_LE(share, 0.5) << word;
    auto sem = search({{"query", word}, {"mode", "semantic"}, {"top_k", 1000}, {"ids_only", true}});
    EXPECT_LE(double(sem.size()) / files_, 0.5) << word << ": not most of the library";
  }
  // "long" and "short" share nothing.
  auto l = search({{"query", "long"}, {"mode", "hybrid"}, {"top_k", 1000}, {"ids_only", true}});
  auto s = search({{"query", "short"}, {"mode", "hybrid"}, {"top_k", 1000}, {"ids_only", true}});
  std::set<int64_t> longs(l.begin(), l.end());
  for (const auto& id : s) EXPECT_FALSE(longs.count(id.get<int64_t>()));
}

TEST_F(SoundVocabularySearch, LevelAndLeadingSilenceDoNotChangeTheRanking) {
  TempDir tmp;
  auto client = svc_->client();
  for (const char* rel : {"Unsorted/take_01.wav", "Unsorted/take_03.wav", "Kit/blub_2.wav"}) {
    const fs::path original = fs::path(root_) / rel, quieter = tmp.path / "quieter.wav", lead = tmp.path / "lead.wav";
    // No dither: sox would add fresh random noise to every quieter copy, which is not what this
    // test is about and makes near-tied neighbours trade places from run to run.
    ASSERT_TRUE(run_sox({"-D", original.string(), quieter.string(), "gain", "-12"}));
    ASSERT_TRUE(run_sox({"-D", original.string(), lead.string(), "pad", "0.1", "0"}));
    auto ranking = [&](const fs::path& p) {
      auto r = client.Post("/search/audio?top_k=6",
                           httplib::MultipartFormDataItems{{"file", wav_bytes(p), "example.wav", "audio/wav"}});
      EXPECT_TRUE(r && r->status == 200);
      std::vector<std::string> out;
      if (!r) return out;
      const auto reply = json::parse(r->body);
      for (const auto& row : reply["data"]) out.push_back(row["relative_path"]);
      return out;
    };
    auto a = ranking(original), q = ranking(quieter), s = ranking(lead);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0], rel);
    EXPECT_EQ(q, a) << rel;
    EXPECT_EQ(s, a) << rel;
  }
}
