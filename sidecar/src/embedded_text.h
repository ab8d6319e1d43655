// The texts a sound file carries about itself (FLAC tags, WAV INFO entries,
// the BWF description), held to sizes every real description fits: a file
// cannot swell the index, the service's memory or every search that reads its
// words. Pure logic: the readers hand in each field, read only as far as kept.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sidecar {

// One field (a tag's value, an INFO entry) keeps at most this many bytes;
inline constexpr size_t kMaxEmbeddedFieldBytes = 4 * 1024;
// a file's description, and its other texts together, at most this many each.
inline constexpr size_t kMaxEmbeddedTextBytes = 8 * 1024;

// What reading one file's texts may cost at most, all its tags or INFO entries
// together: the bytes read and the entries looked at. Past it the rest is
// skipped unread and the file is indexed with what was kept, so a file of
// endless empty entries costs no more than one of a few long ones.
inline constexpr uint64_t kMaxEmbeddedBytesRead = 64 * 1024;
inline constexpr unsigned kMaxEmbeddedEntries = 1024;

class EmbeddedReadBudget {
 public:
  // Counts `bytes` more to read, and `entries` more entries begun; false, counting
  // nothing, when that would go past the budget.
  bool take(uint64_t bytes, unsigned entries = 0);

 private:
  uint64_t bytes_ = 0;
  unsigned entries_ = 0;
};

// Text of a field as stored: up to its first NUL, control bytes as spaces, trimmed.
std::string clean_text(std::string_view raw);

// The longest length up to `max` at which `s` may be cut without splitting a
// UTF-8 sequence (at most three continuation bytes are given back, so bytes
// that are not UTF-8 are cut where they stand).
size_t utf8_cut(std::string_view s, size_t max);

// One of a file's texts, its fields appended with a space between them.
class EmbeddedText {
 public:
  // Adds a field (its raw bytes; only the first kMaxEmbeddedFieldBytes + 1 are
  // looked at), cut at a character boundary to what the field and the text may
  // still hold.
  void add(std::string_view raw);
  bool full() const { return text_.size() >= kMaxEmbeddedTextBytes; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace sidecar
