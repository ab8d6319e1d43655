/*
 * Stores descriptors row by row in parallel arrays, with a map from file id to row number, and
 * scores a query against the rows in one pass. A row number means the same file in data_, ids_,
 * loudness_, silent_ and word_scores_, so upsert and erase change them together. A query usually
 * goes through likeness_all, whose scores top_rows then ranks against the same matrix. Row numbers
 * are not stable: an erase can move a row, so scores must be ranked before the matrix changes
 * again.
 */
#include "descriptor_matrix.h"

#include "descriptor.h"

#include <algorithm>
#include <cstring>

namespace sidecar {

void DescriptorMatrix::reset(size_t dims, WordPrototypes words) {
  dims_ = dims;
  words_ = std::move(words);
  word_scores_.clear();
  data_.clear();
  ids_.clear();
  loudness_.clear();
  silent_.clear();
  row_of_.clear();
}

void DescriptorMatrix::upsert(int64_t id, const std::vector<float>& v, float loudness_db) {
  // The zero check keeps a matrix without a width from gaining rows that hold no values.
  if (v.size() != dims_ || dims_ == 0) return;
  auto it = row_of_.find(id);
  size_t r;
  if (it != row_of_.end()) {
    r = it->second;
  } else {
    // Taken before the push, so it is the index of the new row.
    r = ids_.size();
    ids_.push_back(id);
    loudness_.push_back(0);
    silent_.push_back(0);
    data_.resize(data_.size() + dims_);
    word_scores_.resize(word_scores_.size() + words_.size());
    row_of_.emplace(id, r);
  }
  std::memcpy(data_.data() + r * dims_, v.data(), dims_ * sizeof(float));
  loudness_[r] = loudness_db;
  const bool silent = is_silence(v.data(), dims_);
  silent_[r] = silent;
  for (size_t w = 0; w < words_.size(); ++w) {
    // -1 is the lowest cosine, so it also stands for a word with no prototype of this width.
    float best = -1;  // stays for a silent row: no word of sound names silence
    for (const auto& p : words_[w]) {
      if (silent || p.size() != dims_) continue;
      float s = 0;
      for (size_t k = 0; k < dims_; ++k) s += p[k] * v[k];
      best = std::max(best, s);
    }
    // With 3 words, word 1 of row 2 is at 2 * 3 + 1 = 7.
    word_scores_[r * words_.size() + w] = best;
  }
}

void DescriptorMatrix::erase(int64_t id) {
  auto it = row_of_.find(id);
  if (it == row_of_.end()) return;
  // Read before the map entry goes, since erasing it invalidates the iterator.
  const size_t r = it->second, last = ids_.size() - 1;
  row_of_.erase(it);
  if (r != last) {
    std::memcpy(data_.data() + r * dims_, data_.data() + last * dims_, dims_ * sizeof(float));
    ids_[r] = ids_[last];
    loudness_[r] = loudness_[last];
    silent_[r] = silent_[last];
    const size_t w = words_.size();
    std::copy(word_scores_.begin() + std::ptrdiff_t(last * w), word_scores_.begin() + std::ptrdiff_t((last + 1) * w),
              word_scores_.begin() + std::ptrdiff_t(r * w));
    // ids_[r] is already the moved file's id. Erasing 10 from rows 10, 11, 12 puts 12 in row 0.
    row_of_[ids_[r]] = r;
  }
  ids_.pop_back();
  loudness_.pop_back();
  silent_.pop_back();
  data_.resize(last * dims_);
  word_scores_.resize(last * words_.size());
}

std::optional<size_t> DescriptorMatrix::row_of(int64_t id) const {
  auto it = row_of_.find(id);
  if (it == row_of_.end()) return std::nullopt;
  return it->second;
}

void DescriptorMatrix::dot_all(const float* q, std::vector<float>& out) const {
  // For d = 20, wide is 16 and the last 4 values are added one by one.
  const size_t n = ids_.size(), d = dims_, wide = d - d % 8;
  out.resize(n);
  const float* p = data_.data();
  for (size_t r = 0; r < n; ++r, p += d) {
    // Eight running sums the compiler can keep in one vector register.
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t k = 0; k < wide; k += 8)
      for (size_t j = 0; j < 8; ++j) acc[j] += p[k + j] * q[k + j];
    float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    for (size_t k = wide; k < d; ++k) s += p[k] * q[k];
    out[r] = s;
  }
}

void DescriptorMatrix::likeness_all(const float* q, std::vector<float>& out) const {
  const size_t n = ids_.size();
  if (is_silence(q, dims_)) {
    out.resize(n);
    for (size_t r = 0; r < n; ++r) out[r] = silent_[r] ? 1.0f : -1.0f;
    return;
  }
  dot_all(q, out);
  // A zero row's dot is 0, which would rank above sounding rows with a negative cosine.
  for (size_t r = 0; r < n; ++r)
    if (silent_[r]) out[r] = -1.0f;
}

std::vector<RankedRow> top_rows(const std::vector<float>& scores, const DescriptorMatrix& m, size_t k,
                                const std::function<bool(size_t row)>& keep) {
  auto better = [](const RankedRow& a, const RankedRow& b) {
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  };
  // A heap of the best k so far with the weakest on top: most rows fail the
  // first comparison and cost nothing more.
  std::vector<RankedRow> heap;
  if (k == 0) return heap;
  heap.reserve(k + 1);
  // Rows beyond the shorter of the two have no score or no id.
  const size_t n = std::min(scores.size(), m.rows());
  for (size_t r = 0; r < n; ++r) {
    // An equal score goes on, as its lower id may still win; keep is asked just for contenders.
    if (heap.size() == k && !(scores[r] >= heap.front().score)) continue;
    if (!keep(r)) continue;
    RankedRow row{r, scores[r], m.id_at(r)};
    if (heap.size() < k) {
      heap.push_back(row);
      std::push_heap(heap.begin(), heap.end(), better);
    } else if (better(row, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), better);
      heap.back() = row;
      std::push_heap(heap.begin(), heap.end(), better);
    }
  }
  std::sort(heap.begin(), heap.end(), better);
  return heap;
}

}  // namespace sidecar
