// The sound side's pure parts: level- and silence-proof descriptors, near-silence
// as silence, the model file's checks, query terms with jargon and compounds,
// name words, the descriptor matrix (silent rows included) and its partial
// ranking, name-taught prototypes.
#include "descriptor.h"
#include "descriptor_matrix.h"
#include "sound_vocabulary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

using namespace sidecar;

namespace {

std::string model_text() {
  // A file that cannot be opened raises no error here: the stream stays empty and so does the
  // returned text, so the problem first shows where the caller parses it.
  std::ifstream in(std::string(SONVEX_SIDECAR_SOURCE_DIR) + "/models/sonvex-descriptor-v1.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const DescriptorModel& shipped_model() {
  // Parsed once and shared by the tests. A refused model is recorded as a failure in whichever
  // test asks first, and an empty model is handed out after that, so later failures may only be
  // echoes of that one.
  static const DescriptorModel m = [] {
    auto parsed = parse_descriptor_model(model_text());
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : DescriptorModel{};
  }();
  return m;
}

// A decaying noisy tone: something with an attack, a body and a tail.
std::vector<float> hit(unsigned rate, double seconds, double hz, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> n(-1, 1);
  std::vector<float> v(size_t(seconds * rate));
  for (size_t i = 0; i < v.size(); ++i) {
    double t = double(i) / rate;
    // The tone and the noise together stay within 0.9, so nothing clips. The envelope falls to
    // about 0.37 after 0.15 s and to about 0.02 by 0.6 s.
    v[i] = float((0.6 * std::sin(2 * M_PI * hz * t) + 0.3 * n(rng)) * std::exp(-t / 0.15));
  }
  return v;
}

// White noise with its loudest sample at `peak_dbfs`.
std::vector<float> noise_at(double peak_dbfs, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  // Random draws alone would leave the peak a little below 1. One sample set to full scale makes
  // the peak exact after scaling: at -66 dBFS the factor is about 0.0005. This needs n above zero.
  v[n / 2] = 1;
  for (auto& x : v) x *= float(std::pow(10.0, peak_dbfs / 20));
  return v;
}

}  // namespace

TEST(SoundDescriptor, LevelAndLeadingSilenceLeaveItAlone) {
  const auto& m = shipped_model();
  const unsigned rate = 44100;
  const auto original = hit(rate, 0.6, 180, 1);
  auto quieter = original;
  for (auto& x : quieter) x *= 0.25f;  // -12 dB
  std::vector<float> lead_in(size_t(0.1 * rate), 0.0f);
  lead_in.insert(lead_in.end(), original.begin(), original.end());
  // The features come back raw, so both sides go through standardise before they are compared.
  const auto a = analyse_sound(m, original, rate);
  const auto q = analyse_sound(m, quieter, rate);
  const auto s = analyse_sound(m, lead_in, rate);
  ASSERT_EQ(a.features.size(), m.dimensions());
  EXPECT_GT(cosine_similarity(standardise(m, a.features), standardise(m, q.features)), 0.999);
  EXPECT_GT(cosine_similarity(standardise(m, a.features), standardise(m, s.features)), 0.999);
  // A quarter of the amplitude is 20 * log10(4) = 12.04 dB.
  EXPECT_NEAR(a.loudness_db - q.loudness_db, 12.04, 0.1) << "loudness is kept apart";
  // The lead-in must not be averaged into the level: 0.1 s of silence before 0.6 s of sound would
  // lower the mean power by about 0.67 dB, well beyond this tolerance.
  EXPECT_NEAR(a.loudness_db, s.loudness_db, 0.1);
  // Another sound is clearly less alike than the copies.
  const auto other = compute_descriptor(m, hit(rate, 2.0, 2500, 9), rate);
  EXPECT_LT(cosine_similarity(standardise(m, a.features), other), 0.9);
}

TEST(SoundDescriptor, SilenceHasNoDirection) {
  const auto& m = shipped_model();
  // No samples at all must give the same answer as a second of zeros.
  for (const auto& samples : {std::vector<float>(44100, 0.0f), std::vector<float>{}}) {
    auto a = analyse_sound(m, samples, 44100);
    EXPECT_TRUE(a.features.empty());
    EXPECT_EQ(a.loudness_db, kSilentLoudnessDb);
    auto d = standardise(m, a.features);
    // The width is checked first because all_of is true for an empty vector. Silence is a zero
    // vector of full width, so it can be stored beside the others.
    ASSERT_EQ(d.size(), m.dimensions());
    EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](float x) { return x == 0; }));
  }
}

TEST(SoundDescriptor, NearSilenceIsSilenceAndQuietSoundIsNot) {
  const auto& m = shipped_model();
  const unsigned rate = 44100;
  // 16-bit triangular dither: whole steps of 1 / 32768, two at most, -84 dBFS.
  std::vector<float> dither(rate);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> step(-1, 1);
  for (auto& x : dither) x = float(step(rng) + step(rng)) / 32768.0f;
  // The sum of two draws reaches two steps only by chance, so one sample is set there to fix the
  // peak.
  dither[100] = 2 / 32768.0f;
  auto click = hit(rate, 0.03, 3000, 4);
  for (auto& x : click) x *= 0.02f;  // peaks near -40 dBFS
  // The model's floor is -60 dBFS, an amplitude of 0.001. The two hisses lie 6 dB to either side
  // of it, so a floor that moved or was compared the wrong way round would show.
  const struct {
    const char* what;
    std::vector<float> samples;
    bool silent;
  } cases[] = {
      {"16-bit dither", dither, true},
      {"hiss peaking at -66 dBFS", noise_at(-66, rate, 5), true},
      {"hiss peaking at -54 dBFS", noise_at(-54, rate, 6), false},
      {"a quiet click", click, false},
  };
  for (const auto& c : cases) {
    const auto a = analyse_sound(m, c.samples, rate);
    EXPECT_EQ(a.features.empty(), c.silent) << c.what << ", peak " << a.peak_db << " dBFS";
    const auto d = standardise(m, a.features);
    EXPECT_EQ(is_silence(d.data(), d.size()), c.silent) << c.what;
    // Near-silence has no features but still has a measured loudness, so comparing loudness with
    // kSilentLoudnessDb does not tell whether a sound counts as silent.
    EXPECT_GT(a.loudness_db, kSilentLoudnessDb) << c.what << ": its level is measured all the same";
  }
  // A model from before near-silence counted describes dither as it always did, so the
  // descriptors stored under its version stay true to it.
  auto older = nlohmann::json::parse(model_text());
  // The key is optional: without it the model must still parse, and the dither gets a full set of
  // features.
  older.erase("silence_below_dbfs");
  auto old_model = parse_descriptor_model(older.dump());
  ASSERT_TRUE(old_model) << old_model.error();
  EXPECT_EQ(analyse_sound(*old_model, dither, rate).features.size(), m.dimensions());
}

TEST(SoundModel, VersionFollowsTheFileAndBadFilesAreRefused) {
  const std::string text = model_text();
  auto a = parse_descriptor_model(text);
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(a->words.empty());
  EXPECT_EQ(a->synonyms.at("hh"), "hi-hat");
  EXPECT_EQ(a->loudness_words.at("quiet"), -1);
  EXPECT_TRUE(a->silence_words.count("silence"));
  EXPECT_EQ(a->synonyms.at("silent"), "silence");
  EXPECT_EQ(a->silence_below_dbfs, -60);
  // Any change to the file is a new version, so stored descriptors are rebuilt.
  auto b = parse_descriptor_model(text + " ");
  ASSERT_TRUE(b);
  EXPECT_NE(a->version, b->version);

  // Each call edits a fresh parse of the shipped text, so a case differs from a valid model by its
  // own edit alone and cannot be refused for another's.
  auto edited = [&](const std::function<void(nlohmann::json&)>& f) {
    auto j = nlohmann::json::parse(text);
    f(j);
    return j.dump();
  };
  const std::pair<std::string, std::string> bad[] = {
      {"old format", edited([](auto& j) { j["version"] = 1; })},
      {"other features", edited([](auto& j) { j["features"][0] = "something_else"; })},
      {"short mean", edited([](auto& j) { j["mean"].erase(0); })},
      {"negative scale", edited([](auto& j) { j["scale"][3] = -1; })},
      {"short prototype", edited([](auto& j) { j["words"]["kick"]["prototypes"][0].erase(0); })},
      {"no prototype", edited([](auto& j) { j["words"]["kick"]["prototypes"] = nlohmann::json::array(); })},
      {"bad frame", edited([](auto& j) { j["frame_size"] = 1000; })},
      {"falling bands", edited([](auto& j) { j["band_edges_hz"][2] = 1; })},
      {"audible sound called silence", edited([](auto& j) { j["silence_below_dbfs"] = -10; })},
      {"silence floor below digital silence", edited([](auto& j) { j["silence_below_dbfs"] = -130; })},
      {"not json", "not json"},
  };
  for (const auto& [what, t] : bad) EXPECT_FALSE(parse_descriptor_model(t)) << what;
}

TEST(SoundVocabulary, QueryTermsReadJargonAndCompounds) {
  const auto& m = shipped_model();
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> canonical;
  };
  // Neighbouring words are tried as a compound before they are read singly: "bass drum" becomes
  // one term, kick, while "bass" alone stays bass. "ambient pad" is no compound, so each word is
  // mapped by itself, and an unknown word passes through unchanged.
  const Case cases[] = {
      {{"hh"}, {"hi-hat"}},
      {{"hi", "hat"}, {"hi-hat"}},
      {{"bass", "drum"}, {"kick"}},
      {{"bd", "tight"}, {"kick", "tight"}},
      {{"ambient", "pad"}, {"ambience", "pad"}},
      {{"bass"}, {"bass"}},
      {{"zzz"}, {"zzz"}},
  };
  for (const auto& c : cases) {
    auto terms = read_query_terms(c.words, &m);
    std::vector<std::string> got;
    for (const auto& t : terms) got.push_back(t.canonical);
    EXPECT_EQ(got, c.canonical) << c.words[0];
  }
  // Name search: the typed word as a prefix, short jargon only as whole words.
  auto hh = fts_match_expression(read_query_terms({"hh"}, &m));
  EXPECT_NE(hh.find("\"hh\"*"), std::string::npos) << hh;
  EXPECT_NE(hh.find("\"hi hat\"*"), std::string::npos) << hh;
  // The closing quote followed by OR shows that "oh" stands as a whole word. As a prefix it would
  // also match longer words that merely begin with those letters.
  EXPECT_NE(hh.find("\"oh\" OR"), std::string::npos) << hh;
  EXPECT_EQ(hh.find("\"oh\"*"), std::string::npos) << hh;
  // Without a model there are no synonyms or compounds: each typed word is its own prefix term,
  // and a name must match them all.
  EXPECT_EQ(fts_match_expression(read_query_terms({"kick", "zzz"}, nullptr)), "\"kick\"* AND \"zzz\"*");
}

TEST(SoundVocabulary, NameWordsAreLettersMappedToTheVocabulary) {
  const auto& m = shipped_model();
  struct Case {
    std::string name;
    std::vector<std::string> words;
  };
  // Folders count as well as the file name, while digits, single letters and the extension drop
  // out. Words split at separators and at a change of case, keep their order and appear once: SD,
  // SD and sd give one snare. "Kits" is kept in lower case, yet "Stereo Mix" leaves nothing.
  const Case cases[] = {
      {"Drums/BD_01.wav", {"percussion", "kick"}},
      {"808/HiHat closed 3.wav", {"hi-hat", "closed"}},
      {"Kits/hi_hat-open.flac", {"kits", "hi-hat", "open"}},
      {"snareTight.wav", {"snare", "tight"}},
      {"x/a/SD-SD-sd.wav", {"snare"}},
      {"Stereo Mix 01.wav", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(name_words(c.name, m), c.words) << c.name;
}

TEST(DescriptorMatrix, RowsStayTiedToTheirIdsThroughChanges) {
  DescriptorMatrix m;
  m.reset(2, {{{1, 0}}, {{0, 1}}});  // two words: along x, along y
  m.upsert(10, {1, 0}, -10);
  m.upsert(20, {0, 1}, -20);
  m.upsert(30, {0.6f, 0.8f}, -30);
  m.upsert(10, {0.8f, 0.6f}, -11);  // replaced in place
  m.erase(20);                      // the last row moves into its place
  m.erase(99);                      // unknown: nothing happens
  m.upsert(40, {1, 2, 3}, 0);       // wrong width: ignored
  ASSERT_EQ(m.rows(), 2u);
  // Both word prototypes lie along an axis, so a row's word scores equal its own coordinates.
  // Scores left behind when id 30 moved into row 1, or not renewed when id 10 was replaced, would
  // differ here.
  for (auto [id, x, y, loud] : {std::tuple{10, 0.8f, 0.6f, -11.0f}, std::tuple{30, 0.6f, 0.8f, -30.0f}}) {
    auto r = m.row_of(id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ(m.id_at(*r), id);
    EXPECT_FLOAT_EQ(m.row(*r)[0], x);
    EXPECT_FLOAT_EQ(m.loudness_at(*r), loud);
    EXPECT_FLOAT_EQ(m.word_score(*r, 0), x);
    EXPECT_FLOAT_EQ(m.word_score(*r, 1), y);
  }
  EXPECT_FALSE(m.row_of(20));
}

TEST(DescriptorMatrix, SilentRowsAreLikeSilenceAndUnlikeEverySound) {
  DescriptorMatrix m;
  m.reset(2, {{{1, 0}}, {{0, 1}}});
  m.upsert(1, {0, 0}, -90);  // silence
  m.upsert(2, {1, 0}, -10);
  m.upsert(3, {0, 0}, -95);  // silence
  m.upsert(4, {0.6f, -0.8f}, -20);
  m.erase(1);  // the last row, a sound, moves into the silent row's place
  m.upsert(5, {0, 1}, -30);
  m.upsert(5, {0, 0}, -99);  // became silent in place
  // After the erase the rows hold ids 4, 2, 3, and id 5 is added last. Expectations are keyed by
  // id because row numbers change when a row is erased.
  const std::map<int64_t, bool> silent = {{2, false}, {3, true}, {4, false}, {5, true}};
  std::vector<float> toward_x, toward_silence;
  m.likeness_all(std::vector<float>{1, 0}.data(), toward_x);
  m.likeness_all(std::vector<float>{0, 0}.data(), toward_silence);
  ASSERT_EQ(m.rows(), silent.size());
  for (size_t r = 0; r < m.rows(); ++r) {
    const int64_t id = m.id_at(r);
    EXPECT_EQ(m.silent_at(r), silent.at(id)) << id;
    // A plain dot product would give silence 0, ranking it above sounds that point away from the
    // query. The fixed -1 puts it at the very bottom.
    EXPECT_FLOAT_EQ(toward_x[r], silent.at(id) ? -1 : m.row(r)[0]) << id;
    // An all-zero query means silence, and the scale turns round: silent rows score 1 and every
    // sound -1.
    EXPECT_FLOAT_EQ(toward_silence[r], silent.at(id) ? 1 : -1) << id;
    for (size_t w = 0; w < 2 && silent.at(id); ++w) EXPECT_FLOAT_EQ(m.word_score(r, w), -1) << id << " is no word's sound";
  }
  // Id 4 took over a row that had been silent, so its word score must be its own and not the -1
  // kept there before.
  EXPECT_FLOAT_EQ(m.word_score(*m.row_of(4), 0), 0.6f);
}

TEST(DescriptorMatrix, TopRowsIsAPartialRankingWithStableTies) {
  DescriptorMatrix m;
  m.reset(1);
  const float scores_by_id[] = {0.5f, 0.9f, 0.1f, 0.9f, 0.7f, -0.2f};
  for (int id = 0; id < 6; ++id) m.upsert(id + 1, {1}, 0);
  std::vector<float> scores;
  // This call sizes the scores to the rows. Its values are then replaced, looked up by id so that
  // the test does not depend on row order.
  m.dot_all(std::vector<float>{1}.data(), scores);
  for (size_t r = 0; r < m.rows(); ++r) scores[r] = scores_by_id[m.id_at(r) - 1];
  auto top = top_rows(scores, m, 3, [](size_t) { return true; });
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].id, 2);  // 0.9, lower id first
  EXPECT_EQ(top[1].id, 4);
  EXPECT_EQ(top[2].id, 5);
  // The filter receives a row number, not an id. It leaves ids 1, 3 and 5 with scores 0.5, 0.1 and
  // 0.7, so the order is 5, 1, 3, and a limit above the number of matches returns just those.
  auto kept = top_rows(scores, m, 10, [&](size_t r) { return m.id_at(r) % 2 == 1; });
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].id, 5);
  EXPECT_EQ(kept[2].id, 3);
}

TEST(SoundVocabulary, NamesTeachWordsCarriedByEnoughFiles) {
  DescriptorModel m;
  m.name_min_files = 3;
  // Ten files: "kick" on four alike files, "snare" on two, "pack" on every one.
  std::vector<std::vector<float>> vecs;
  std::vector<std::vector<std::string>> words;
  for (int i = 0; i < 10; ++i) {
    // The kick files point almost along x, the last at (1, 0.15) before scaling, and the others
    // exactly along y, so a word's direction shows which files taught it.
    std::vector<float> v = i < 4 ? std::vector<float>{1, 0.05f * i} : std::vector<float>{0, 1};
    normalise(v);
    vecs.push_back(v);
    std::vector<std::string> w = {"pack"};
    if (i < 4) w.push_back("kick");
    if (i >= 8) w.push_back("snare");
    words.push_back(w);
  }
  std::vector<const float*> ptrs;
  // These pointers refer to the vectors in vecs, which must stay alive and unchanged until the
  // words are learnt.
  for (const auto& v : vecs) ptrs.push_back(v.data());
  auto learnt = learn_name_words(words, ptrs, 2, m);
  ASSERT_EQ(learnt.size(), 1u) << "snare: too few files; pack: on every file";
  ASSERT_TRUE(learnt.count("kick"));
  const auto& p = learnt["kick"][0];
  // Each kick vector has an x of at least 0.989 once normalised, so their average passes easily. A
  // prototype drawn from the other files would lie near 0.
  EXPECT_GT(p[0], 0.95f);
}
