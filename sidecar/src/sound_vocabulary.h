// Reading query words against the sound vocabulary: jargon onto vocabulary
// words through the model's synonym table ("hh" -> "hi-hat", "bd" -> "kick"),
// compounds typed as two words ("hi hat", "bass drum"), the forms a file name
// may carry for a word, and the words a library's own names teach.
// Pure functions: no I/O, no locks.
#pragma once
#include "descriptor.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sidecar {

struct QueryTerm {
  std::string word;       // as typed, a compound joined with "-" ("hi-hat")
  std::string canonical;  // the vocabulary word it stands for, else the word itself
  // Token sequences a name may carry for it: the word itself (matched as a
  // prefix), then the canonical word and its jargon.
  std::vector<std::vector<std::string>> name_forms;
};

// Lower-cased query words into terms, each once. Without a model every word is its own term.
std::vector<QueryTerm> read_query_terms(const std::vector<std::string>& words, const DescriptorModel* model);

// Keyword-table expression: every term must match by one of its forms. The typed
// word and forms of four letters or more match as prefixes; shorter jargon
// ("hh", "bd", "oh") only as whole words, so "oh" never finds "ohm".
std::string fts_match_expression(const std::vector<QueryTerm>& terms);

// Every word of the terms' name forms, for telling which fields matched.
std::vector<std::string> term_match_words(const std::vector<QueryTerm>& terms);

// Words of a file or folder name for learning: runs of letters ("BD_01" -> "bd",
// "kickHard" -> "kick", "hard"), compounds joined, jargon mapped to the
// vocabulary, stop words and single letters dropped; each word once.
std::vector<std::string> name_words(const std::string& text, const DescriptorModel& model);

// Spherical k-means: up to `max_k` unit prototypes of unit vectors, at least
// `min_per_cluster` vectors behind each; deterministic for a seed.
std::vector<std::vector<float>> cluster_prototypes(const std::vector<const float*>& vectors, size_t dims,
                                                   size_t max_k, size_t min_per_cluster, uint32_t seed);

// Name-taught words: every word carried by at least `model.name_min_files`
// files (and by no more than 60 % of them, which says nothing) becomes
// prototypes of those files' descriptors. `words_of_file[i]` are the name words
// of the file whose descriptor is `vectors[i]`.
std::map<std::string, std::vector<std::vector<float>>> learn_name_words(
    const std::vector<std::vector<std::string>>& words_of_file, const std::vector<const float*>& vectors,
    size_t dims, const DescriptorModel& model);

}  // namespace sidecar
