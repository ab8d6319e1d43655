/*
 * Splits a typed search into the text to look for, the terms to leave out and, when what is looked
 * for reads as a sound file's name, that name. Tokens are cut first, so a quoted phrase passes
 * through the later steps as one piece. The word splitter and the size check work on the raw text
 * instead, so quotes, NOT and excluded terms count towards the limits too.
 */
#include "query_text.h"

#include "audio_file.h"

#include <cctype>
#include <unordered_set>

namespace sidecar {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Double-quoted runs (quotes kept) and runs of non-space characters.
std::vector<std::string> query_tokens(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    if (is_space(text[i])) { ++i; continue; }
    if (text[i] == '"') {
      // A quote that is never closed falls through to the plain run below: "foo bar without its
      // end gives the tokens "foo and bar.
      size_t close = text.find('"', i + 1);
      if (close != std::string::npos) {
        out.push_back(text.substr(i, close - i + 1));
        i = close + 1;
        continue;
      }
    }
    size_t end = i;
    while (end < text.size() && !is_space(text[end])) ++end;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string unquoted(std::string term) {
  if (!term.empty() && term.front() == '"') term.erase(0, 1);
  // Checked for empty again, since a lone quote is already gone after the erase above.
  if (!term.empty() && term.back() == '"') term.pop_back();
  return term;
}

// A name with a sound extension and something before it, as a file manager shows it.
bool names_a_sound_file(const std::string& name) {
  const size_t dot = name.rfind('.');
  // A dot at position 0 has no stem before it, so .wav alone stays a plain token.
  return dot != std::string::npos && dot > 0 && has_audio_extension(name);
}

// door.wav -> door, and a quoted "take.2.wav" -> "take.2"; any other token as it is.
std::string without_sound_extension(const std::string& token) {
  const bool quoted = token.size() >= 2 && token.front() == '"' && token.back() == '"';
  const std::string name = quoted ? token.substr(1, token.size() - 2) : token;
  if (!names_a_sound_file(name)) return token;
  const std::string stem = name.substr(0, name.rfind('.'));
  return quoted ? '"' + stem + '"' : stem;
}

}  // namespace

ParsedQuery parse_query_exclusions(const std::string& text) {
  ParsedQuery out;
  std::string as_typed;  // the looked-for tokens with their extensions
  auto tokens = query_tokens(text);
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Only bare capitals match: a quoted "NOT" still has its quotes here and is looked for.
    if (tokens[i] == "NOT") {
      if (i + 1 >= tokens.size()) break;  // a trailing NOT names nothing
      // Takes the next token whatever it is, so NOT NOT x leaves out the word NOT and looks for x.
      std::string term = unquoted(tokens[++i]);
      if (!term.empty()) out.exclusions.push_back(term);
      continue;
    }
    out.positive += (out.positive.empty() ? "" : " ") + without_sound_extension(tokens[i]);
    as_typed += (as_typed.empty() ? "" : " ") + tokens[i];
  }
  // The closing quote must be the first one after the opening, so "a" "b.wav" is not taken for one
  // quoted name.
  const bool one_quoted = as_typed.size() >= 2 && as_typed.front() == '"' && as_typed.back() == '"' &&
                          as_typed.find('"', 1) == as_typed.size() - 1;
  const std::string name = one_quoted ? unquoted(as_typed) : as_typed;
  if (names_a_sound_file(name)) out.file_name = name;
  return out;
}

std::vector<std::string> query_words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters and are kept, so an accented letter
    // does not split its word.
    if (std::isalnum(u) || u >= 0x80) cur.push_back(char(std::tolower(u)));
    else if (!cur.empty()) { out.push_back(cur); cur.clear(); }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

size_t query_chars(std::string_view text) {
  size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::optional<std::string> oversized_query(const std::string& text) {
  if (query_chars(text) > kMaxQueryChars)
    return "a search may hold at most " + std::to_string(kMaxQueryChars) + " characters";
  std::unordered_set<std::string> distinct;
  for (auto& w : query_words(text)) {
    distinct.insert(std::move(w));
    if (distinct.size() > kMaxQueryWords)
      return "a search may hold at most " + std::to_string(kMaxQueryWords) + " different words";
  }
  return std::nullopt;
}

}  // namespace sidecar
