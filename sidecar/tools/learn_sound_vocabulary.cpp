// Learns the sound vocabulary and writes the model file the search service loads.
//
//   sonvex-learn-vocabulary [--in vocabulary.json] [--out sonvex-descriptor-v1.json]
//                           [--per-category N] [--labelled DIR]...
//
// It makes N sounds of every generated category (seeds 1..N; evaluations use
// other seeds), optionally adds labelled sound files (DIR/<word>/*.wav, see
// learn-vocabulary), which get prototypes of their own,
// analyses them, learns the standardisation (mean and spread of every feature,
// with the group weights folded in), then the prototypes of every word: the
// words' own sounds clustered, and qualities ("bright", "long") from the
// sounds whose features lie beyond a quantile. The jargon table, the words
// answered by loudness and by silence and the name-learning settings are
// copied through.
#include "analysis_audio.h"
#include "descriptor.h"
#include "sound_synth.h"
#include "sound_vocabulary.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

struct Example {
  std::string category;
  bool recorded = false;  // from a labelled file rather than generated
  std::vector<float> raw;
  std::vector<float> z;
};

double rounded(double x) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.5g", x);
  return std::atof(buf);
}

ojson rounded_list(const std::vector<float>& v) {
  ojson a = ojson::array();
  for (float x : v) a.push_back(rounded(x));
  return a;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path in_path = fs::path(SONVEX_SIDECAR_SOURCE_DIR) / "tools" / "vocabulary.json";
  fs::path out_path = fs::path(SONVEX_SIDECAR_SOURCE_DIR) / "models" / sidecar::kModelFileName;
  int per_category = 0;
  std::vector<fs::path> labelled;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--in") in_path = next();
    else if (a == "--out") out_path = next();
    else if (a == "--per-category") per_category = std::atoi(next().c_str());
    else if (a == "--labelled") labelled.push_back(next());
    else {
      std::fprintf(stderr, "usage: %s [--in vocabulary.json] [--out model.json] [--per-category N] [--labelled DIR]...\n",
                   argv[0]);
      return 2;
    }
  }
  ojson spec;
  try {
    spec = ojson::parse(read_file(in_path));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot read %s: %s\n", in_path.c_str(), e.what());
    return 1;
  }
  auto params = sidecar::parse_analysis_params(spec["analysis"].dump());
  if (!params) {
    std::fprintf(stderr, "analysis: %s\n", params.error().c_str());
    return 1;
  }
  if (per_category <= 0) per_category = spec.value("sounds_per_category", 150);
  const auto names = sidecar::feature_names(*params);
  const size_t dims = names.size();

  // The examples: generated sounds, then any labelled files.
  struct Job {
    std::string category;
    uint64_t seed = 0;
    fs::path file;
  };
  std::vector<Job> jobs;
  for (const auto& c : sidecar_tools::synth_categories())
    for (int s = 1; s <= per_category; ++s) jobs.push_back({c, uint64_t(s), {}});
  for (const auto& dir : labelled)
    for (const auto& cat : fs::directory_iterator(dir))
      if (cat.is_directory())
        for (const auto& f : fs::directory_iterator(cat.path()))
          if (sidecar::has_audio_extension(f.path().string()))
            jobs.push_back({cat.path().filename().string(), 0, f.path()});
  std::vector<Example> examples(jobs.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      const auto& j = jobs[i];
      examples[i].category = j.category;
      examples[i].recorded = !j.file.empty();
      if (j.file.empty()) {
        auto s = sidecar_tools::synthesise(j.category, j.seed);
        examples[i].raw = sidecar::analyse_sound(*params, s.samples, s.rate).features;
      } else if (auto a = sidecar::read_analysis_audio(j.file.string(), params->max_seconds)) {
        // Read as the service reads what it analyses.
        examples[i].raw = sidecar::analyse_sound(*params, a->mono, a->rate).features;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  std::erase_if(examples, [&](const Example& e) { return e.raw.size() != dims; });
  if (examples.size() < 10) {
    std::fprintf(stderr, "too few sounds could be analysed (%zu)\n", examples.size());
    return 1;
  }
  std::fprintf(stderr, "analysed %zu sounds, %zu features each\n", examples.size(), dims);

  // Standardisation: every feature centred and divided by its spread; each
  // group's weight is shared among its features so that a group of many
  // features does not outweigh a group of few.
  std::map<std::string, size_t> group_size;
  for (const auto& n : names) ++group_size[sidecar::feature_group(n)];
  sidecar::DescriptorModel model = *params;
  model.mean.assign(dims, 0);
  model.scale.assign(dims, 0);
  for (size_t d = 0; d < dims; ++d) {
    double sum = 0, sq = 0;
    for (const auto& e : examples) sum += e.raw[d];
    const double mean = sum / double(examples.size());
    for (const auto& e : examples) sq += (e.raw[d] - mean) * (e.raw[d] - mean);
    const double sd = std::sqrt(sq / double(examples.size()));
    const std::string group = sidecar::feature_group(names[d]);
    const double weight = spec["group_weights"].value(group, 1.0) / std::sqrt(double(group_size[group]));
    model.mean[d] = float(mean);
    model.scale[d] = sd > 1e-9 ? float(weight / sd) : 0.0f;
  }
  for (auto& e : examples) e.z = sidecar::standardise(model, e.raw);

  ojson words = ojson::object();
  // Recorded sounds get prototypes of their own: a few of them among many
  // generated ones would barely move a shared centre.
  auto learn = [&](const std::string& word, const std::string& group, const std::vector<const float*>& members,
                   const std::vector<const float*>& recorded, size_t max_k) {
    if (members.empty() && recorded.empty()) {
      std::fprintf(stderr, "word \"%s\" has no sounds; left out\n", word.c_str());
      return;
    }
    auto prototypes = sidecar::cluster_prototypes(members, dims, max_k, 15, 7);
    if (recorded.size() >= 3)
      for (auto& p : sidecar::cluster_prototypes(recorded, dims, 2, 3, 7)) prototypes.push_back(std::move(p));
    ojson p = ojson::array();
    for (const auto& v : prototypes) p.push_back(rounded_list(v));
    ojson entry = ojson::object();
    if (!group.empty()) entry["group"] = group;
    entry["prototypes"] = p;
    words[word] = entry;
    std::fprintf(stderr, "%-12s %4zu generated, %3zu recorded, %zu prototypes\n", word.c_str(), members.size(),
                 recorded.size(), prototypes.size());
  };
  for (const auto& [word, w] : spec["words"].items()) {
    const auto sounds = w["sounds"].get<std::vector<std::string>>();
    std::vector<const float*> members, recorded;
    for (const auto& e : examples)
      if (std::find(sounds.begin(), sounds.end(), e.category) != sounds.end())
        (e.recorded ? recorded : members).push_back(e.z.data());
    learn(word, w.value("group", ""), members, recorded, w.value("prototypes", 3));
  }
  for (const auto& [word, qd] : spec["qualities"].items()) {
    std::vector<size_t> cols;
    for (const auto& f : qd["features"].get<std::vector<std::string>>()) {
      auto it = std::find(names.begin(), names.end(), f);
      if (it == names.end()) {
        std::fprintf(stderr, "quality \"%s\": unknown feature %s\n", word.c_str(), f.c_str());
        return 1;
      }
      cols.push_back(size_t(it - names.begin()));
    }
    std::vector<double> value;
    for (const auto& e : examples) {
      double s = 0;
      for (size_t c : cols) s += e.raw[c];
      value.push_back(s);
    }
    const bool above = qd.contains("above");
    const double cut = quantile(value, above ? qd["above"].get<double>() : qd["below"].get<double>());
    std::vector<const float*> members;
    for (size_t i = 0; i < examples.size(); ++i)
      if (above ? value[i] >= cut : value[i] <= cut) members.push_back(examples[i].z.data());
    learn(word, qd.value("group", ""), members, {}, 2);
  }

  ojson out = ojson::object();
  out["name"] = spec["name"];
  out["version"] = spec["version"];
  for (const auto& [k, v] : spec["analysis"].items()) out[k] = v;
  out["features"] = names;
  out["mean"] = rounded_list(model.mean);
  out["scale"] = rounded_list(model.scale);
  out["group_weights"] = spec["group_weights"];
  out["rival_weight"] = spec["rival_weight"];
  out["words"] = words;
  out["synonyms"] = spec["synonyms"];
  out["loudness_words"] = spec["loudness_words"];
  out["silence_words"] = spec["silence_words"];
  out["name_words"] = spec["name_words"];
  std::string text = out.dump(1);
  // The service must accept what we write.
  if (auto check = sidecar::parse_descriptor_model(text); !check) {
    std::fprintf(stderr, "the written model would be refused: %s\n", check.error().c_str());
    return 1;
  }
  const fs::path tmp = out_path.string() + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary);
    o << text << "\n";
    if (!o) {
      std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  fs::rename(tmp, out_path);
  std::fprintf(stderr, "wrote %s (%zu words)\n", out_path.c_str(), words.size());
  return 0;
}
