// Near-silent files through the real service: dither with nothing above it is
// silence, not broadband noise. It answers "silence", its neighbours by
// example are other silent files, and it never outranks an audible sound for
// a word that names a sound or in the neighbours of a sounding example.
#include "library_fixture.h"
#include "sound_synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

using namespace sidecar_test;
using nlohmann::json;

namespace {

// 16-bit triangular dither, one or two steps either way: what a "silent"
// recording exported at 16 bits holds. Its peak is 2 / 32768, -84 dBFS.
std::vector<float> dither(double seconds, unsigned rate, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> step(-1, 1);
  std::vector<float> v(size_t(seconds * rate));
  for (auto& x : v) x = float(step(rng) + step(rng)) / 32767.0f;
  v[v.size() / 2] = 2 / 32767.0f;  // every file reaches the full dither peak
  return v;
}

class NearSilence : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dirs_ = new LibraryDirs;
    const fs::path root = dirs_->dir.path / "Library";
    // Neutral names: only the sound can tell what a file is.
    int n = 0;
    auto next_name = [&](const std::string& kind) {
      char name[32];
      std::snprintf(name, sizeof name, "Unsorted/take_%02d.wav", ++n);
      kind_[name] = kind;
      return root / name;
    };
    for (unsigned i = 0; i < 5; ++i) write_wav(next_name("silence"), {44100, 1, 16}, {dither(1.0 + 0.5 * i, 44100, 40 + i)});
    for (double hz : {220.0, 440.0, 1000.0, 3000.0}) write_wav(next_name("tone"), {44100, 1, 16}, {sine(hz, 1.5, 44100, 0.3f)});
    write_wav(next_name("noise"), {44100, 1, 16}, {noise(2.0, 44100, 7, 0.5f)});
    ASSERT_TRUE(run_sox({"-R", "-n", "-r", "44100", "-b", "16", next_name("noise").string(), "synth", "2.5", "pinknoise",
                         "vol", "0.5"}));
    for (uint64_t seed : {5000001, 5000002}) {
      auto s = sidecar_tools::synthesise("noise", seed);
      write_wav(next_name("noise"), {s.rate, 1, 16}, {s.samples});
    }
    for (uint64_t seed : {5000011, 5000012, 5000013, 5000014}) {
      auto s = sidecar_tools::synthesise("click", seed);
      write_wav(next_name("click"), {s.rate, 1, 16}, {s.samples});
    }
    svc_ = new ServiceProcess(dirs_->data, dirs_->models);
    ASSERT_TRUE(svc_->start().port.has_value());
    svc_->post("/library/setup", {{"paths", {root.string()}}});
    auto st = svc_->wait_indexed(n);
    ASSERT_EQ(st["file_count"], n) << st.dump();
    root_ = root;
  }
  static void TearDownTestSuite() {
    delete svc_;
    delete dirs_;
  }

  static json text_search(const std::string& query, const std::string& mode = "hybrid") {
    auto r = svc_->post("/search/text", {{"query", query}, {"mode", mode}, {"alpha", 0.6}, {"top_k", 50}});
    EXPECT_EQ(r["success"], true) << r.dump();
    return r["data"];
  }
  static json example_search(const std::string& rel) {
    auto r = svc_->post("/search/audio-path", {{"path", (root_ / rel).string()}, {"top_k", 50}});
    EXPECT_EQ(r["success"], true) << r.dump();
    return r["data"];
  }
  static std::vector<std::string> kinds(const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(kind_[r["relative_path"]]);
    return out;
  }
  static std::string listing(const json& rows) {
    std::string s;
    for (size_t i = 0; i < rows.size() && i < 10; ++i)
      s += std::to_string(i + 1) + ". " + rows[i]["relative_path"].get<std::string>() + " (" +
           kind_[rows[i]["relative_path"]] + ", score " + std::to_string(rows[i]["score"].get<double>()) + ")\n";
    return s;
  }
  static std::vector<std::string> files_of(const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& [rel, k] : kind_)
      if (k == kind) out.push_back(rel);
    return out;
  }
  // A silent row may be listed only after every audible file of the library
  // (but an example, which is left out of its own neighbours).
  static void expect_silence_last(const json& rows, const std::string& what, size_t examples = 0) {
    const auto k = kinds(rows);
    const auto first_silent = std::find(k.begin(), k.end(), "silence");
    if (first_silent == k.end()) return;
    const auto audible_before = std::count_if(k.begin(), first_silent, [](const std::string& x) { return x != "silence"; });
    EXPECT_EQ(size_t(audible_before), kind_.size() - files_of("silence").size() - examples)
        << what << ": a near-silent file outranks an audible one\n" << listing(rows);
  }

  static LibraryDirs* dirs_;
  static ServiceProcess* svc_;
  static std::map<std::string, std::string> kind_;
  static fs::path root_;
};
LibraryDirs* NearSilence::dirs_ = nullptr;
ServiceProcess* NearSilence::svc_ = nullptr;
std::map<std::string, std::string> NearSilence::kind_;
fs::path NearSilence::root_;

}  // namespace

TEST_F(NearSilence, NoiseFindsTheNoisesAndNoSilence) {
  const auto rows = text_search("noise");
  RecordProperty("noise_top10", listing(rows));
  const auto k = kinds(rows);
  const auto leading = std::find_if(k.begin(), k.end(), [](const std::string& x) { return x != "noise"; }) - k.begin();
  EXPECT_EQ(size_t(leading), files_of("noise").size()) << "the noise files lead\n" << listing(rows);
  expect_silence_last(rows, "noise");
}

TEST_F(NearSilence, ClicksComeBeforeSilence) {
  const auto rows = text_search("click");
  const auto k = kinds(rows);
  EXPECT_EQ(std::count(k.begin(), k.end(), "click"), std::ptrdiff_t(files_of("click").size()))
      << "every click is found\n" << listing(rows);
  expect_silence_last(rows, "click");
}

TEST_F(NearSilence, SoundWordsLeaveSilenceBehindAudibleSound) {
  for (const char* word : {"tonal", "bright", "short", "long", "quiet", "ambience"})
    for (const char* mode : {"hybrid", "semantic"}) expect_silence_last(text_search(word, mode), std::string(word) + " " + mode);
}

TEST_F(NearSilence, NeighboursOfASoundingExampleAreSoundingFiles) {
  for (const char* kind : {"noise", "click", "tone"}) {
    const auto example = files_of(kind).front();
    const auto rows = example_search(example);
    ASSERT_EQ(rows.size(), kind_.size() - 1) << example;
    expect_silence_last(rows, std::string("by example on ") + kind, 1);
  }
}

TEST_F(NearSilence, SilenceFindsTheNearSilentFiles) {
  const auto silent = files_of("silence");
  for (const char* query : {"silence", "silent"}) {
    for (const char* mode : {"hybrid", "semantic"}) {
      const auto rows = text_search(query, mode);
      std::set<std::string> got;
      for (const auto& r : rows) got.insert(r["relative_path"]);
      EXPECT_EQ(got, std::set<std::string>(silent.begin(), silent.end())) << query << " " << mode << "\n" << listing(rows);
    }
  }
  // And by example a silent file's nearest neighbours are the other silent files.
  const auto rows = example_search(silent.front());
  const auto k = kinds(rows);
  ASSERT_GE(k.size(), silent.size() - 1);
  EXPECT_EQ(std::count(k.begin(), k.begin() + std::ptrdiff_t(silent.size() - 1), "silence"),
            std::ptrdiff_t(silent.size() - 1))
      << listing(rows);
}
