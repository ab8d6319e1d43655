/*
 * Maps typed words and file names onto one vocabulary, builds a full-text match expression from
 * the query side, and condenses vectors into a few prototypes per word. Queries and names both
 * pass through join_compounds and canonical_of, so different jargon for one sound meets at the
 * same canonical word. read_query_terms produces the terms that fts_match_expression and
 * term_match_words consume, and the order of a term's name forms carries meaning between them. On
 * the learning side, learn_name_words gathers the vectors behind each word and hands them to
 * cluster_prototypes. Nothing is kept between calls.
 */
#include "sound_vocabulary.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <set>
#include <unordered_map>

namespace sidecar {
namespace {

bool known(const DescriptorModel& m, const std::string& w) { return m.words.count(w) || m.synonyms.count(w); }

// One lookup only: a synonym that points at another synonym is not followed further.
std::string canonical_of(const DescriptorModel& m, const std::string& w) {
  auto it = m.synonyms.find(w);
  return it == m.synonyms.end() ? w : it->second;
}

// Empty pieces are dropped, so "-hi--hat" gives "hi", "hat" and a lone "-" gives an empty list,
// which callers must expect.
std::vector<std::string> split_dash(const std::string& w) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : w) {
    if (c == '-') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Joins neighbours that together are a vocabulary word or jargon ("hi" "hat" -> "hi-hat").
std::vector<std::string> join_compounds(const std::vector<std::string>& words, const DescriptorModel& m) {
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string joined;
    if (i + 1 < words.size()) {
      // The dashed spelling wins when the vocabulary knows both.
      if (known(m, words[i] + "-" + words[i + 1])) joined = words[i] + "-" + words[i + 1];
      else if (known(m, words[i] + words[i + 1])) joined = words[i] + words[i + 1];
    }
    if (joined.empty()) {
      out.push_back(words[i]);
    } else {
      out.push_back(joined);
      // The neighbour is used up, so joining runs left to right in pairs: if "a-b" and "b-c" are
      // both known, "a b c" becomes "a-b", "c".
      ++i;
    }
  }
  return out;
}

// One quoted phrase, so the tokens must stand side by side and in order: {"hi", "hat"} with prefix
// gives "hi hat"*.
std::string fts_form(const std::vector<std::string>& tokens, bool prefix) {
  std::string e = "\"";
  for (size_t i = 0; i < tokens.size(); ++i) e += (i ? " " : "") + tokens[i];
  e += "\"";
  if (prefix) e += "*";
  return e;
}

}  // namespace

std::vector<QueryTerm> read_query_terms(const std::vector<std::string>& words, const DescriptorModel* model) {
  std::vector<QueryTerm> out;
  // A repeated term asks for nothing more; the keyword match's cost would grow with each copy.
  std::set<std::string> seen;
  if (!model) {
    for (const auto& w : words)
      if (seen.insert(w).second) out.push_back(QueryTerm{w, w, {{w}}});
    return out;
  }
  for (const auto& w : join_compounds(words, *model)) {
    // Compares the words as typed, not their canonical form, so "hh" and "hi-hat" in one query
    // stay two terms.
    if (!seen.insert(w).second) continue;
    QueryTerm t{w, canonical_of(*model, w), {}};
    // Holds token sequences, unlike the outer set of words, so a form reached both as typed and as
    // canonical is listed once.
    std::set<std::vector<std::string>> seen;
    auto add = [&](const std::string& form) {
      auto tokens = split_dash(form);
      if (!tokens.empty() && seen.insert(tokens).second) t.name_forms.push_back(std::move(tokens));
    };
    // The typed word must go in first: fts_match_expression treats form 0 as the one that matches
    // as a prefix whatever its length.
    add(w);
    add(t.canonical);
    for (const auto& [jargon, word] : model->synonyms)
      if (word == t.canonical) add(jargon);
    out.push_back(std::move(t));
  }
  return out;
}

std::string fts_match_expression(const std::vector<QueryTerm>& terms) {
  std::string e;
  for (const auto& t : terms) {
    std::string any;
    for (size_t i = 0; i < t.name_forms.size(); ++i) {
      const auto& tokens = t.name_forms[i];
      // Counts bytes over all tokens of the form, so "hi hat" counts 5 and gets the prefix star.
      size_t letters = 0;
      for (const auto& tok : tokens) letters += tok.size();
      const bool prefix = i == 0 || letters >= 4;
      any += (any.empty() ? "" : " OR ") + fts_form(tokens, prefix);
    }
    // A word made only of dashes has no forms; joining its empty text would leave an AND without
    // an operand.
    if (any.empty()) continue;
    // AND binds tighter than OR, so several forms need the brackets to stay one condition.
    e += (e.empty() ? "" : " AND ") + (t.name_forms.size() > 1 ? "(" + any + ")" : any);
  }
  return e;
}

std::vector<std::string> term_match_words(const std::vector<QueryTerm>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms)
    for (const auto& form : t.name_forms)
      for (const auto& tok : form)
        if (std::find(out.begin(), out.end(), tok) == out.end()) out.push_back(tok);
  return out;
}

std::vector<std::string> name_words(const std::string& text, const DescriptorModel& m) {
  std::vector<std::string> runs;
  std::string cur;
  char prev = 0;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up count as letters, which keeps a multi-byte UTF-8 character inside its
    // run.
    const bool letter = std::isalpha(u) || u >= 0x80;
    // Only a lower-case letter followed by a capital splits, so "BDKick" stays the single run
    // "bdkick".
    const bool camel = letter && std::isupper(u) && prev && std::islower(static_cast<unsigned char>(prev));
    if (!letter || camel) {
      if (!cur.empty()) runs.push_back(cur);
      cur.clear();
    }
    if (letter) cur.push_back(char(std::tolower(u)));
    prev = c;
  }
  if (!cur.empty()) runs.push_back(cur);
  std::vector<std::string> out;
  for (const auto& w : join_compounds(runs, m)) {
    // Stop words are tested after joining but before the jargon is mapped.
    if (w.size() < 2 || m.name_stop_words.count(w)) continue;
    auto c = canonical_of(m, w);
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

std::vector<std::vector<float>> cluster_prototypes(const std::vector<const float*>& vectors, size_t dims,
                                                   size_t max_k, size_t min_per_cluster, uint32_t seed) {
  std::vector<std::vector<float>> centres;
  const size_t n = vectors.size();
  if (n == 0 || dims == 0) return centres;
  // With 30 vectors, max_k 3 and 12 per cluster, 30 / 12 gives k = 2; with 5 vectors the quotient
  // 0 is raised to 1.
  const size_t k = std::max<size_t>(1, std::min(max_k, n / std::max<size_t>(1, min_per_cluster)));
  auto dot = [&](const float* a, const std::vector<float>& b) {
    double s = 0;
    for (size_t i = 0; i < dims; ++i) s += double(a[i]) * b[i];
    return s;
  };
  // k-means++ seeding on cosine distance.
  std::mt19937 rng(seed);
  const size_t first = rng() % n;
  centres.emplace_back(vectors[first], vectors[first] + dims);
  std::vector<double> dist(n);
  while (centres.size() < k) {
    double total = 0;
    for (size_t i = 0; i < n; ++i) {
      double best = -2;
      for (const auto& c : centres) best = std::max(best, dot(vectors[i], c));
      // Rounding can push the dot product of two unit vectors just above 1, and a negative weight
      // would upset the draw below.
      dist[i] = std::max(0.0, 1 - best);
      total += dist[i];
    }
    // Every vector already coincides with a centre, so fewer than k centres are used.
    if (total <= 0) break;
    double pick = std::uniform_real_distribution<double>(0, total)(rng);
    size_t chosen = 0;
    // Picks in proportion to distance: with 0.1, 0.5, 0.4 and pick 0.3, the first leaves 0.2 and
    // index 1 is chosen. The bound keeps a rounding remainder on the last vector.
    for (; chosen + 1 < n && pick > dist[chosen]; ++chosen) pick -= dist[chosen];
    centres.emplace_back(vectors[chosen], vectors[chosen] + dims);
  }
  std::vector<size_t> assign(n, 0);
  for (int iter = 0; iter < 25; ++iter) {
    bool moved = false;
    for (size_t i = 0; i < n; ++i) {
      size_t best = 0;
      double best_s = -2;
      for (size_t c = 0; c < centres.size(); ++c)
        if (double s = dot(vectors[i], centres[c]); s > best_s) { best_s = s; best = c; }
      // The first pass always counts as a move; with a single centre no assignment changes, and
      // the seed vector would otherwise be returned instead of the mean.
      moved |= assign[i] != best || iter == 0;
      assign[i] = best;
    }
    if (!moved) break;
    std::vector<std::vector<float>> sums(centres.size(), std::vector<float>(dims, 0));
    for (size_t i = 0; i < n; ++i)
      for (size_t d = 0; d < dims; ++d) sums[assign[i]][d] += vectors[i][d];
    for (size_t c = 0; c < centres.size(); ++c) {
      normalise(sums[c]);
      centres[c] = std::move(sums[c]);
    }
  }
  // A cluster with too few members is folded away: its members join the others.
  std::vector<size_t> count(centres.size(), 0);
  for (size_t a : assign) ++count[a];
  std::vector<std::vector<float>> out;
  for (size_t c = 0; c < centres.size(); ++c)
    if (count[c] >= std::min(min_per_cluster, n) && std::any_of(centres[c].begin(), centres[c].end(), [](float x) { return x != 0; }))
      out.push_back(centres[c]);
  // k never exceeds n / min_per_cluster unless it is 1, so some cluster is big enough; this is
  // reached only when such a centre is all zeros.
  if (out.empty()) {
    std::vector<float> mean(dims, 0);
    for (const float* v : vectors)
      for (size_t d = 0; d < dims; ++d) mean[d] += v[d];
    normalise(mean);
    out.push_back(std::move(mean));
  }
  return out;
}

std::map<std::string, std::vector<std::vector<float>>> learn_name_words(
    const std::vector<std::vector<std::string>>& words_of_file, const std::vector<const float*>& vectors, size_t dims,
    const DescriptorModel& m) {
  // Holds pointers into the caller's vectors, which must outlive the call. A word listed twice for
  // one file would count as two carriers.
  std::unordered_map<std::string, std::vector<const float*>> carriers;
  const size_t n = std::min(words_of_file.size(), vectors.size());
  for (size_t i = 0; i < n; ++i)
    for (const auto& w : words_of_file[i]) carriers[w].push_back(vectors[i]);
  std::map<std::string, std::vector<std::vector<float>>> out;
  for (auto& [word, vs] : carriers) {
    if (vs.size() < m.name_min_files || double(vs.size()) > 0.6 * double(n)) continue;
    // At most three prototypes with 12 files behind each, so a second needs 24 carriers and a
    // third 36. The fixed seed makes equal input give equal results.
    out[word] = cluster_prototypes(vs, dims, 3, 12, 1);
  }
  return out;
}

}  // namespace sidecar
