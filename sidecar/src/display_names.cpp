/*
 * Cleans names byte by byte for storage and measures them in characters. Cleaning comes first, so
 * that a limit is checked against the name as it will be kept.
 */
#include "display_names.h"

namespace sidecar {
namespace {

// U+202A-U+202E (embeddings, pop, overrides) and U+2066-U+2069 (isolates), in UTF-8.
bool bidi_control(unsigned char b0, unsigned char b1, unsigned char b2) {
  // U+202E, for example, is E2 80 AE.
  if (b0 != 0xE2) return false;
  return (b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) || (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9);
}

std::string trim(const std::string& s) {
  // Plain spaces suffice here, since tabs and line breaks have already become spaces.
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

}  // namespace

std::string clean_display_name(const std::string& raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(raw[i]);
    if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      out.push_back(' ');
    } else if (c < 0x20 || c == 0x7F) {
      continue;
    } else if (c == 0xC2 && i + 1 < raw.size() && static_cast<unsigned char>(raw[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(raw[i + 1]) <= 0x9F) {
      // Skips the second byte as well: C2 85 goes as a whole, leaving no stray 85.
      ++i;  // U+0080-U+009F, the C1 controls
    } else if (i + 2 < raw.size() && bidi_control(c, static_cast<unsigned char>(raw[i + 1]),
                                                  static_cast<unsigned char>(raw[i + 2]))) {
      i += 2;
    } else {
      out.push_back(char(c));
    }
  }
  return trim(out);
}

// Counts the bytes that are not continuation bytes, so C3 A9 counts as one.
size_t utf8_length(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace sidecar
