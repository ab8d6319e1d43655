/*
 * Cleans the raw fields of a sound file and joins them into one bounded text, with a separate
 * budget for the reading itself. A field is cut to its own limit, cleaned, then cut again to the
 * room left.
 */
#include "embedded_text.h"

#include <algorithm>

namespace sidecar {

std::string clean_text(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size() && raw[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    out.push_back(c < 0x20 ? ' ' : char(c));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  const size_t start = out.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : out.substr(start);
}

size_t utf8_cut(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // For 61 C3 A9 and max 2, s[2] is a continuation byte, so n steps back to 1 and the two-byte
  // character is dropped whole.
  size_t n = max;
  while (n > 0 && max - n < 3 && continuation(n)) --n;
  return continuation(n) ? max : n;
}

bool EmbeddedReadBudget::take(uint64_t bytes, unsigned entries) {
  // Subtracting from the limit cannot wrap, as the counts stay within it, whereas adding a huge
  // size could.
  if (bytes > kMaxEmbeddedBytesRead - bytes_ || entries > kMaxEmbeddedEntries - entries_) return false;
  bytes_ += bytes;
  entries_ += entries;
  return true;
}

void EmbeddedText::add(std::string_view raw) {
  raw = raw.substr(0, utf8_cut(raw, kMaxEmbeddedFieldBytes));
  std::string field = clean_text(raw);
  if (field.empty()) return;
  const size_t separator = text_.empty() ? 0 : 1;
  if (text_.size() + separator >= kMaxEmbeddedTextBytes) return;
  field.resize(utf8_cut(field, kMaxEmbeddedTextBytes - text_.size() - separator));
  while (!field.empty() && field.back() == ' ') field.pop_back();
  if (field.empty()) return;
  if (separator) text_.push_back(' ');
  text_ += field;
}

}  // namespace sidecar
