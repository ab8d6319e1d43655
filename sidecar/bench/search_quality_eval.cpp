// Search quality of the real service on a labelled library with neutral names:
//
//   bench_search_quality [--labelled DIR]...
//
// Two libraries are evaluated apart: generated sounds of every category (seeds
// the vocabulary was not learnt from; SONVEX_EVAL_PER_CATEGORY per category, 30
// by default), then any labelled files given as DIR/<word>/*.wav; every file
// is renamed to a neutral name. For each it reports:
//   - by example (every file as the example, the rest ranked): P@10 and MAP,
//     beside an MFCC mean+std baseline computed here on the same files;
//   - by text in the default (hybrid) mode: P@10 of every category word;
//   - the share of the library that sound-only words return;
//   - hit@1 of a copy 12 dB quieter and of a copy with 100 ms of leading
//     silence, uploaded as examples (the original must come first), for the
//     service and the baseline.
#include "audio_file.h"
#include "real_fft.h"
#include "service_harness.h"
#include "sound_synth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <numbers>
#include <random>
#include <set>

using namespace sidecar_test;
using nlohmann::json;

namespace {

// One library file. `rel`, its path below the library root, is the key that ties it to the
// service's rows; `id` stays 0 until the browse pages have been read; `mfcc` holds raw features at
// first and standardised ones once evaluate has replaced them.
struct Item {
  std::string rel, category;
  int64_t id = 0;
  std::vector<float> mfcc;
};

// The baseline: 13 MFCCs (c0 included) per 2048-sample frame, hop 512, their
// mean and standard deviation over the file.
std::vector<float> mfcc_mean_std(const std::vector<float>& x, unsigned rate) {
  const size_t N = 2048, hop = 512, bands = 40, coeffs = 13;
  sidecar::RealFft fft(N);
  std::vector<float> power(N / 2 + 1), window(N);
  // A periodic Hann window, divided by N and not N - 1: it is 0 at sample 0 and 1 at sample 1024.
  for (size_t i = 0; i < N; ++i) window[i] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(N)));
  auto mel = [](double hz) { return 2595 * std::log10(1 + hz / 700); };
  auto hz = [](double m) { return 700 * (std::pow(10, m / 2595) - 1); };
  std::vector<double> edges(bands + 2);
  // 42 edges evenly spaced on the mel scale, from 20 Hz to 8 kHz or half the sample rate,
  // whichever is lower: an 11025 Hz file stops at 5512.5 Hz. Band b uses edges b to b + 2, so
  // neighbouring bands overlap.
  for (size_t i = 0; i < edges.size(); ++i) edges[i] = hz(mel(20) + (mel(std::min(8000.0, rate / 2.0)) - mel(20)) * double(i) / (bands + 1));
  std::vector<std::vector<double>> frames;
  // The max lets a file shorter than one frame still give a single zero-padded frame, so `frames`
  // is never empty and the divisions by its size hold. A longer file's incomplete last frame is
  // dropped: 3000 samples give frames at 0 and 512, and the last 440 samples are not read.
  for (size_t start = 0; start + N <= std::max(x.size(), N); start += hop) {
    for (size_t i = 0; i < N; ++i) fft.input()[i] = start + i < x.size() ? x[start + i] * window[i] : 0.0f;
    fft.power(power.data());
    std::vector<double> logmel(bands);
    for (size_t b = 0; b < bands; ++b) {
      double e = 0;
      for (size_t k = 0; k <= N / 2; ++k) {
        double f = double(k) * rate / double(N), w = 0;
        // A triangular weight, rising to 1 at the middle edge and falling to 0 at the upper one. A
        // bin exactly on the middle edge is taken by this branch alone; bins outside the band keep
        // weight 0.
        if (f > edges[b] && f <= edges[b + 1]) w = (f - edges[b]) / (edges[b + 1] - edges[b]);
        else if (f > edges[b + 1] && f < edges[b + 2]) w = (edges[b + 2] - f) / (edges[b + 2] - edges[b + 1]);
        e += w * power[k];
      }
      // The small constant keeps digital silence finite, at about -23 per band.
      logmel[b] = std::log(e + 1e-10);
    }
    std::vector<double> c(coeffs);
    // An unscaled DCT-II. c0 is the plain sum of the band logs, so dividing each band's energy by
    // 16 moves c0 by 40 x -2.77, about -111, while the other coefficients stay put because their
    // cosines sum to zero over the bands.
    for (size_t j = 0; j < coeffs; ++j)
      for (size_t b = 0; b < bands; ++b) c[j] += logmel[b] * std::cos(std::numbers::pi * double(j) * (double(b) + 0.5) / bands);
    frames.push_back(std::move(c));
    if (start + N >= x.size()) break;
  }
  // Means go in places 0 to 12 and deviations in 13 to 25.
  std::vector<float> out(2 * coeffs, 0);
  for (size_t j = 0; j < coeffs; ++j) {
    double s = 0, sq = 0;
    for (const auto& f : frames) { s += f[j]; sq += f[j] * f[j]; }
    double m = s / double(frames.size());
    out[j] = float(m);
    // Rounding can leave the variance slightly below zero when the frames are nearly alike; the
    // clamp keeps the square root from giving NaN. A file of one frame has deviations of 0.
    out[coeffs + j] = float(std::sqrt(std::max(0.0, sq / double(frames.size()) - m * m)));
  }
  return out;
}

// Features of the file's mono mix, not yet standardised; empty when the file cannot be decoded.
std::vector<float> file_mfcc(const fs::path& p) {
  auto a = sidecar::decode_audio_file(p.string());
  if (!a) return {};
  return mfcc_mean_std(sidecar::mono_mix(*a), a->info.sample_rate);
}

// From -1 to 1, or 0 when either vector is all zeros or empty. `b` must be at least as long as
// `a`, whose length sets the loop.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double d = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) { d += a[i] * b[i]; na += a[i] * a[i]; nb += b[i] * b[i]; }
  return na > 0 && nb > 0 ? d / std::sqrt(na * nb) : 0;
}

// Precision at 10 and average precision of a ranking (the example left out).
std::pair<double, double> precision(const std::vector<std::string>& ranked, const std::string& category, size_t relevant) {
  // For a ranking A, B, A with category A and two relevant files, the hits at ranks 1 and 3 give
  // an average precision of (1/1 + 2/3) / 2 = 0.83 and a P@10 of 2/10. Relevant files absent from
  // the ranking count as zero, and with fewer than ten relevant files P@10 cannot reach 1.
  size_t hits = 0, top = 0;
  double ap = 0;
  for (size_t i = 0; i < ranked.size(); ++i) {
    if (ranked[i] == category) {
      ++hits;
      ap += double(hits) / double(i + 1);
      if (i < 10) ++top;
    }
  }
  return {double(top) / 10.0, relevant ? ap / double(relevant) : 0};
}

}  // namespace

// `category` is the label that rankings are scored against and, for a generated sound, also what
// synthesise is asked to make.
struct Source {
  std::string category;
  uint64_t seed = 0;  // a generated sound when no file is given
  fs::path file;
};

// Returns 0, or 1 on failure, which main uses as the exit code. `sources` must not be empty, since
// the first item sets the feature length. The order matters: files are written before indexing,
// ids are mapped before scoring, and features are standardised before ranking.
int evaluate(const std::string& title, const std::vector<Source>& sources) {
  std::printf("\n=== %s\n", title.c_str());
  TempDir dir;
  const fs::path root = dir.path / "Library", models = dir.path / "models", copies = dir.path / "copies";
  fs::create_directories(models);
  fs::create_directories(copies);
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", models / "sonvex-descriptor-v1.json");

  // The library, every file under a neutral name in one of four neutral folders.
  std::vector<Item> items;
  // The fixed seed puts each file in the same folder on every run. The running number alone makes
  // names unique, so the random folder cannot cause a clash.
  std::mt19937 rng(5);
  for (const auto& src : sources) {
    char name[64];
    std::snprintf(name, sizeof name, "set%u/s%05zu.wav", unsigned(rng() % 4) + 1, items.size() + 1);
    items.push_back(Item{name, src.category});
    const fs::path to = root / name;
    fs::create_directories(to.parent_path());
    if (src.file.empty()) {
      auto sound = sidecar_tools::synthesise(src.category, src.seed);
      write_wav(to, {sound.rate, 1, 16}, {sound.samples});
    } else {
      fs::copy_file(src.file, to);
    }
  }
  std::map<std::string, size_t> per_label;
  for (const auto& it : items) ++per_label[it.category];
  std::printf("library: %zu files, %zu categories\n", items.size(), per_label.size());
  ServiceProcess svc(dir.path / "data", models);
  if (!svc.start().port) {
    std::fprintf(stderr, "service did not start: %s\n", svc.stderr_text().c_str());
    return 1;
  }
  svc.post("/library/setup", {{"paths", {root.string()}}});
  auto st = svc.wait_indexed(int64_t(items.size()), std::chrono::minutes(20));
  // The scores divide by the number of files put in, so a file left unindexed would pass for a
  // search miss.
  if (st.is_null() || st["file_count"].get<int64_t>() < int64_t(items.size())) {
    std::fprintf(stderr, "indexing did not finish: %s\n", st.dump().c_str());
    return 1;
  }
  // The service answers with its own ids; matching relative paths turns them into positions in
  // `items`, where the true category is known.
  std::map<std::string, size_t> by_rel;
  for (size_t i = 0; i < items.size(); ++i) by_rel[items[i].rel] = i;
  std::map<int64_t, size_t> by_id;
  for (int64_t off = 0;; off += 1000) {
    auto page = svc.get("/library/browse?limit=1000&offset=" + std::to_string(off))["data"]["files"];
    if (page.empty()) break;
    for (const auto& f : page) {
      auto it = by_rel.find(f["relative_path"].get<std::string>());
      if (it == by_rel.end()) continue;
      items[it->second].id = f["id"];
      by_id[f["id"]] = it->second;
    }
  }

  // By example: the service against the MFCC baseline.
  for (auto& it : items) it.mfcc = file_mfcc(root / it.rel);
  // The baseline's features standardised with the library's statistics.
  const size_t mfcc_dims = items[0].mfcc.size();
  // `mfcc_sd` holds variances; the root is taken in `standardised`. The means must be complete
  // before the second loop. Without this scaling, c0 with its far larger range would dominate the
  // cosine.
  std::vector<double> mfcc_mean(mfcc_dims, 0), mfcc_sd(mfcc_dims, 0);
  for (const auto& it : items)
    for (size_t k = 0; k < mfcc_dims; ++k) mfcc_mean[k] += it.mfcc[k] / double(items.size());
  for (const auto& it : items)
    for (size_t k = 0; k < mfcc_dims; ++k) mfcc_sd[k] += std::pow(it.mfcc[k] - mfcc_mean[k], 2) / double(items.size());
  // Also applied to the altered copies, with the library's statistics, so that queries and items
  // share one scale. The 1e-12 turns a dimension that is constant over the library into 0 instead
  // of a division by zero.
  auto standardised = [&](std::vector<float> v) {
    for (size_t k = 0; k < v.size() && k < mfcc_dims; ++k)
      v[k] = float((v[k] - mfcc_mean[k]) / std::sqrt(mfcc_sd[k] + 1e-12));
    return v;
  };
  for (auto& it : items) it.mfcc = standardised(it.mfcc);
  // Ranks the library by cosine, best first. The altered copies pass -1 as `skip_id`, so their
  // original stays in the ranking.
  auto baseline_rank = [&](const std::vector<float>& q, int64_t skip_id) {
    std::vector<std::pair<double, size_t>> s;
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i].id != skip_id) s.emplace_back(cosine(q, items[i].mfcc), i);
    std::sort(s.begin(), s.end(), [](auto& a, auto& b) { return a.first > b.first; });
    return s;
  };
  double svc_p10 = 0, svc_map = 0, base_p10 = 0, base_map = 0;
  std::map<std::string, std::pair<double, double>> svc_cat, base_cat;
  for (const auto& it : items) {
    // The example does not count as its own match: a category of 30 leaves 29.
    const size_t relevant = per_label[it.category] - 1;
    // Asks for as many results as there are files, because average precision needs the ranking
    // beyond the first ten.
    auto r = svc.post("/search/audio-path", {{"path", (root / it.rel).string()}, {"top_k", items.size()}, {"ids_only", true}});
    std::vector<std::string> ranked;
    for (const auto& id : r["data"]) ranked.push_back(items[by_id[id.get<int64_t>()]].category);
    auto [p, ap] = precision(ranked, it.category, relevant);
    svc_p10 += p; svc_map += ap;
    svc_cat[it.category].first += p / double(per_label[it.category]);
    std::vector<std::string> base;
    for (const auto& [score, i] : baseline_rank(it.mfcc, it.id)) base.push_back(items[i].category);
    auto [bp, bap] = precision(base, it.category, relevant);
    base_p10 += bp; base_map += bap;
    base_cat[it.category].first += bp / double(per_label[it.category]);
  }
  const double n = double(items.size());
  std::printf("\nby example          P@10    MAP\n");
  std::printf("  service          %.3f   %.3f\n", svc_p10 / n, svc_map / n);
  std::printf("  MFCC mean+std    %.3f   %.3f\n", base_p10 / n, base_map / n);
  std::printf("  per category (P@10 service / baseline):\n");
  for (const auto& [c, v] : svc_cat) std::printf("    %-12s %.2f / %.2f\n", c.c_str(), v.first, base_cat[c].first);

  // By text on neutral names, default mode.
  // P@10, and hits over what the category's size allows when it has fewer than ten files.
  std::printf("\ntext (hybrid, neutral names)   P@10  of possible  files  returned\n");
  double text_sum = 0, possible_sum = 0;
  int text_words = 0;
  for (const auto& [c, count] : per_label) {
    auto r = svc.post("/search/text", {{"query", c}, {"mode", "hybrid"}, {"top_k", 10}});
    size_t hits = 0;
    for (const auto& row : r["data"]) hits += items[by_id[row["id"].get<int64_t>()]].category == c;
    // With 3 hits in a category of 4 files, P@10 is 0.3 and the share of what is possible 0.75.
    // There is no example to leave out here, so the full count applies.
    const double p = double(hits) / 10.0, possible = double(hits) / double(std::min<size_t>(10, count));
    text_sum += p;
    possible_sum += possible;
    ++text_words;
    std::printf("  %-28s %.1f   %.2f         %4zu   %zu\n", c.c_str(), p, possible, count, r["data"].size());
  }
  std::printf("  %-28s %.3f %.3f\n", "mean", text_sum / text_words, possible_sum / text_words);

  std::printf("\nshare of the library returned (hybrid)\n");
  for (const char* w : {"long", "short", "tonal", "noisy", "bright", "dark", "loud", "quiet"}) {
    auto r = svc.post("/search/text", {{"query", w}, {"mode", "hybrid"}, {"top_k", items.size()}, {"ids_only", true}});
    std::printf("  %-8s %.1f %%\n", w, 100.0 * double(r["data"].size()) / n);
  }

  // Level and silence: copies uploaded as examples; the original must come first.
  int copies_n = 150;
  if (const char* c = std::getenv("SONVEX_EVAL_COPIES")) copies_n = std::max(1, std::atoi(c));
  // Spreads the copies over the whole library. Rounding down can test more than asked: 1000 files
  // and 150 copies give step 6 and 167 files.
  const size_t step = std::max<size_t>(1, items.size() / size_t(copies_n));
  auto client = svc.client();
  struct Hits { int svc = 0, base = 0, total = 0; };
  Hits quieter, silent;
  for (size_t i = 0; i < items.size(); i += step) {
    const auto& it = items[i];
    const fs::path src = root / it.rel, q = copies / "quieter.wav", s = copies / "silence.wav";
    // The same two files are overwritten for each item, so both must be uploaded and scored before
    // the next round. They lie outside the library root and so are not indexed.
    if (!run_sox({src.string(), q.string(), "gain", "-12"}) || !run_sox({src.string(), s.string(), "pad", "0.1", "0"}))
      return 1;
    for (auto [path, hits] : {std::pair{q, &quieter}, std::pair{s, &silent}}) {
      auto r = client.Post("/search/audio?top_k=1",
                           httplib::MultipartFormDataItems{{"file", read_all(path), "example.wav", "audio/wav"}});
      auto env = r ? json::parse(r->body) : json();
      // Counted before the answer is looked at, so a request without a reply is a miss and not
      // left out.
      ++hits->total;
      if (env.is_object() && !env["data"].empty() && env["data"][0]["id"] == it.id) ++hits->svc;
      auto m = standardised(file_mfcc(path));
      auto ranked = baseline_rank(m, -1);
      if (!ranked.empty() && ranked[0].second == i) ++hits->base;
    }
  }
  std::printf("\nhit@1 of altered copies     service  MFCC baseline\n");
  std::printf("  12 dB quieter (%3d)       %.3f    %.3f\n", quieter.total, double(quieter.svc) / quieter.total,
              double(quieter.base) / quieter.total);
  std::printf("  100 ms lead-in (%3d)      %.3f    %.3f\n", silent.total, double(silent.svc) / silent.total,
              double(silent.base) / silent.total);
  svc.signal(SIGTERM);
  svc.wait_exit(std::chrono::seconds(10));
  return 0;
}

int main(int argc, char** argv) {
  std::vector<fs::path> labelled;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--labelled" && i + 1 < argc) labelled.push_back(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--labelled DIR]...\n", argv[0]);
      return 2;
    }
  }
  int per_category = 30;
  // At least 2, since a category of one file would leave nothing relevant to find; text that is
  // not a number also ends up as 2.
  if (const char* n = std::getenv("SONVEX_EVAL_PER_CATEGORY")) per_category = std::max(2, std::atoi(n));
  std::vector<Source> generated, files;
  for (const auto& c : sidecar_tools::synth_categories())
    for (int s = 0; s < per_category; ++s) generated.push_back({c, 1000000 + uint64_t(s), {}});
  // The folder name becomes the category. Only files directly inside it with the exact extension
  // .wav are taken.
  for (const auto& d : labelled)
    for (const auto& cat : fs::directory_iterator(d))
      if (cat.is_directory())
        for (const auto& f : fs::directory_iterator(cat.path()))
          if (f.path().extension() == ".wav") files.push_back({cat.path().filename().string(), 0, f.path()});
  // Directory iteration has no set order; sorting by path keeps the neutral names the same from
  // run to run.
  std::sort(files.begin(), files.end(), [](const Source& a, const Source& b) { return a.file < b.file; });
  if (int r = evaluate("generated sounds (seeds the vocabulary was not learnt from)", generated); r != 0) return r;
  if (!files.empty()) return evaluate("labelled sound files", files);
  return 0;
}
