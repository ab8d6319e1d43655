// Every file's descriptor in one contiguous row-major matrix, so a query is a
// single pass of dot products. Rows are unit length, so a dot is a cosine.
// Each row also carries the file's loudness and its likeness to every word of
// the sound vocabulary (the best cosine to the word's prototypes), computed
// once when the row is stored. A row of zeros is a silent file: it is like
// nothing that sounds (-1 to every word and every sounding query) and like
// silence itself (1). Not synchronised: the owner locks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace sidecar {

class DescriptorMatrix {
 public:
  explicit DescriptorMatrix(size_t dims = 0) : dims_(dims) {}

  // Prototypes of the vocabulary words, one list per word, each of `dims` values.
  using WordPrototypes = std::vector<std::vector<std::vector<float>>>;

  // Empties the matrix and sets the row width and the words scored per row.
  void reset(size_t dims, WordPrototypes words = {});
  size_t dims() const { return dims_; }
  size_t rows() const { return ids_.size(); }

  // Adds or replaces the row of `id`; a vector of another width is ignored.
  void upsert(int64_t id, const std::vector<float>& v, float loudness_db);
  // Removes the row of `id` (the last row takes its place).
  void erase(int64_t id);

  int64_t id_at(size_t row) const { return ids_[row]; }
  float loudness_at(size_t row) const { return loudness_[row]; }
  bool silent_at(size_t row) const { return silent_[row] != 0; }
  size_t word_count() const { return words_.size(); }
  float word_score(size_t row, size_t word) const { return word_scores_[row * words_.size() + word]; }
  const float* row(size_t r) const { return data_.data() + r * dims_; }
  std::optional<size_t> row_of(int64_t id) const;

  // out[r] = dot(q, row r) for every row; q has dims() values.
  void dot_all(const float* q, std::vector<float>& out) const;
  // As dot_all for a unit q, with silence apart: a silent row scores 1 for a
  // silent q (all zeros) and -1 for any other, a sounding row -1 for a silent q.
  void likeness_all(const float* q, std::vector<float>& out) const;

 private:
  size_t dims_;
  std::vector<float> data_;
  std::vector<int64_t> ids_;
  std::vector<float> loudness_;
  std::vector<uint8_t> silent_;
  WordPrototypes words_;
  std::vector<float> word_scores_;  // rows x words
  std::unordered_map<int64_t, size_t> row_of_;
};

struct RankedRow {
  size_t row;
  float score;
  int64_t id;
};

// The best `k` rows by score (ties: lower id first) among those `keep`
// accepts, best first; one pass keeping the k best, never a sort of every score.
std::vector<RankedRow> top_rows(const std::vector<float>& scores, const DescriptorMatrix& m, size_t k,
                                const std::function<bool(size_t row)>& keep);

}  // namespace sidecar
