/*
 * Converts names between raw bytes and UTF-8 text, walking the input one sequence at a time.
 * sequence_length judges what is valid; to_wire copies valid sequences and hands put_escape the
 * stray bytes and the bytes of characters already in the escape block. from_wire looks for escape
 * characters alone, and needs_wire runs the same tests as to_wire without building a string.
 */
#include "wire/wire_names.h"

namespace wire_names {
namespace {

constexpr unsigned kEscapeBase = 0xEF00;  // + byte, for the bytes 0x80..0xFF

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at s[i] (RFC 3629: no overlong forms,
// no surrogates, nothing past U+10FFFF), or 0 when the byte there starts none.
size_t sequence_length(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c = at(0);
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && continuation(at(1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !continuation(at(1)) || !continuation(at(2))) return 0;
    if (c == 0xE0 && at(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && at(1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !continuation(at(1)) || !continuation(at(2)) || !continuation(at(3))) return 0;
    if (c == 0xF0 && at(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && at(1) > 0x8F) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// The three bytes EE BE|BF 80..BF: a character of the escape block.
bool escape_at(std::string_view s, size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xEE &&
         (static_cast<unsigned char>(s[i + 1]) & 0xFE) == 0xBE && continuation(static_cast<unsigned char>(s[i + 2]));
}

// Byte 0xE9 becomes U+EFE9, written EE BF A9.
void put_escape(std::string& out, unsigned char byte) {
  const unsigned cp = kEscapeBase + byte;
  out.push_back(char(0xE0 | (cp >> 12)));
  out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
  out.push_back(char(0x80 | (cp & 0x3F)));
}

}  // namespace

bool needs_wire(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = sequence_length(s, i);
    if (n == 0 || (n == 3 && escape_at(s, i))) return true;
    i += n;
  }
  return false;
}

std::string to_wire(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = sequence_length(s, i);
    if (n == 0) {
      put_escape(out, static_cast<unsigned char>(s[i]));
      // Steps one byte only, so what follows a broken sequence is judged afresh: E2 82 41 gives
      // two escapes and a plain "A".
      i += 1;
    } else if (n == 3 && escape_at(s, i)) {
      // Copied unchanged, this character would read back as a single byte; escaped, its three
      // bytes take nine.
      for (size_t k = 0; k < 3; ++k) put_escape(out, static_cast<unsigned char>(s[i + k]));
      i += 3;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string from_wire(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (escape_at(s, i)) {
      const unsigned cp = ((static_cast<unsigned char>(s[i]) & 0x0F) << 12) |
                          ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) | (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      out.push_back(char(cp - kEscapeBase));
      i += 3;
    } else {
      // Copying single bytes cannot split a character wrongly, since EE is never a continuation
      // byte.
      out.push_back(s[i]);
      i += 1;
    }
  }
  return out;
}

}  // namespace wire_names
