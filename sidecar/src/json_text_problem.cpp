/*
 * Runs the nlohmann SAX parser over a text and, when it refuses it, words one sentence saying
 * where it went wrong, what stands there, what belongs there and sometimes a hint. ParseState
 * records what was open and read last while the parser runs; json_text_problem combines that with
 * the byte where the parser stopped and looks at the raw text again. A stop inside quotes goes to
 * problem_in_quotes; other stops are described from the surrounding word or character. Offsets
 * count bytes of the whole text and become line and column through the caller's place_of.
 */
#include "json_text_problem.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

namespace sidecar {
namespace {

using nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Where the parser stood when it stopped: the open objects and lists, and what it read last.
struct ParseState : nlohmann::json_sax<json> {
  // Start means nothing read yet, or an object or list just opened. Commas and colons raise no
  // event, so after "[1," this is still Value and the text itself has to be consulted.
  enum class Last { Start, Key, Value } last = Last::Start;
  std::vector<bool> open;  // innermost last: true for an object, false for a list
  bool ended = false;      // a whole value was read
  std::string ended_what = "value";  // what that value was, in words
  std::optional<size_t> read;  // how many bytes the parser had read when it stopped

  // A value read while nothing is open is the outermost one; whatever the parser refuses after it
  // is surplus.
  bool value() {
    last = Last::Value;
    ended = open.empty();
    return true;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return start(true); }
  bool start_array(std::size_t) override { return start(false); }
  bool key(string_t&) override {
    last = Last::Key;
    return true;
  }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  // The position is a count of bytes read, so the byte stopped at is position - 1. Returning false
  // ends the parse, and sax_parse then answers false.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    read = position;
    return false;
  }

 private:
  bool start(bool object) {
    open.push_back(object);
    last = Last::Start;
    return true;
  }
  // The container is popped before value() runs, since value() judges by `open` whether the
  // outermost value is complete. A nested container thus counts as one value of its parent.
  bool end() {
    if (open.empty()) return value();
    const bool object = open.back();
    open.pop_back();
    if (open.empty()) ended_what = object ? "object" : "list";
    return value();
  }
};

// Signs and the point are included so that a number such as -1.5e+3 stays one word.
bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '+' || c == '-';
}

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string hex_byte(unsigned char c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", unsigned(c));
  return buf;
}

// The character at `at` as the user would recognise it.
std::string shown_character(std::string_view text, size_t at) {
  // `at` must lie inside the text. The lead byte gives the length of a UTF-8 sequence (0xC3 means
  // two bytes); a continuation byte, a sequence cut off by the end or one dump() throws on is
  // shown as a bare byte.
  const auto c = static_cast<unsigned char>(text[at]);
  if (c >= 0x20 && c < 0x7F) return "\"" + std::string(1, char(c)) + "\"";
  if (c < 0x80) return "a control character (" + hex_byte(c) + ")";
  const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n > 0 && at + n <= text.size()) {
    const std::string character(text.substr(at, n));
    try {
      [[maybe_unused]] const std::string checked = json(character).dump();  // refuses what is no UTF-8
      return "the character \"" + character + "\"";
    } catch (const json::exception&) {
    }
  }
  return "the byte " + hex_byte(c);
}

// The text in quotes around byte `at`: where it begins, and whether `at` is the character after a
// backslash in it.
struct InQuotes {
  size_t begin;
  bool escaped;
};
// Scans from the start of the text, pairing quotes. Byte `at` itself is not examined, so a closing
// quote there still reports its text as open. A backslash skips two bytes: in "\q" with `at` on
// the q (2), i goes from 1 to 3, and i > at marks it as escaped.
std::optional<InQuotes> quotes_around(std::string_view text, size_t at) {
  std::optional<size_t> open;
  size_t i = 0;
  while (i < at) {
    if (!open) {
      if (text[i] == '"') open = i;
      ++i;
    } else if (text[i] == '\\') {
      i += 2;
    } else {
      if (text[i] == '"') open.reset();
      ++i;
    }
  }
  if (!open) return std::nullopt;
  return InQuotes{*open, i > at};
}

// What is wrong inside a text in quotes, the parser having stopped at `at`.
std::string problem_in_quotes(std::string_view text, size_t at, const InQuotes& q, const PlaceOf& place_of) {
  const auto where = [&](size_t offset) { return place_words(place_of(offset)); };
  const std::string begins = "the text in quotes that begins at " + where(q.begin);
  if (at >= text.size()) return begins + " is never closed";
  const char c = text[at];
  // Tested before the character itself, because a character after a backslash is at fault as an
  // escape, whatever it is.
  if (q.escaped)
    return begins + " holds \\" + (c >= 0x20 && c < 0x7F ? std::string(1, c) : "") + " at " + where(at - 1) +
           ", an escape JSON does not know (a backslash goes before \", \\, /, b, f, n, r, t or u, and is written "
           "\\\\ itself)";
  if (c == '\n' || c == '\r')
    return begins + " runs past the end of its line (a closing quote is missing, or a line break in it must be "
                    "written \\n)";
  if (static_cast<unsigned char>(c) < 0x20) {
    const bool tab = c == '\t';
    return begins + " holds " + (tab ? "a tab" : "a control character (" + hex_byte(static_cast<unsigned char>(c)) + ")") +
           " at " + where(at) + ", which must be written as an escape (" + (tab ? "\\t" : "\\u00XX") + ")";
  }
  if (const size_t u = text.rfind("\\u", at); u != std::string_view::npos && u > q.begin && at - u <= 7) {
    const std::string_view digits = text.substr(u + 2, 4);
    const auto hex = [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; };
    if (digits.size() < 4 || !std::all_of(digits.begin(), digits.end(), hex))
      return begins + " holds \\u at " + where(u) + " without four hex digits after it";
    // A character past U+FFFF is written as two escapes, a pair; half of one stands for nothing.
    return begins + " holds \\u" + std::string(digits) + " at " + where(u) +
           ", half of a pair of escapes without its other half";
  }
  return begins + " cannot be read at " + where(at);
}

// Tells a word that is fine by itself but misplaced from a malformed one: 12 passes, 01 and 1. do
// not.
bool whole_literal_or_number(std::string_view word) {
  if (word == "true" || word == "false" || word == "null") return true;
  try {
    return json::parse(word).is_number();
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

TextPlace place_in(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  TextPlace place;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++place.line;
      line_start = i + 1;
    }
  // A byte order mark takes up no column. The min keeps line_start from passing an offset inside
  // the mark, which would make the length below wrap around.
  if (line_start == 0 && text.starts_with(kByteOrderMark)) line_start = std::min(offset, kByteOrderMark.size());
  // A character is counted at its first byte.
  const std::string_view line = text.substr(line_start, offset - line_start);
  place.column = 1 + size_t(std::count_if(line.begin(), line.end(),
                                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  return place;
}

std::string place_words(const TextPlace& place) {
  return "line " + std::to_string(place.line) + ", column " + std::to_string(place.column);
}

std::optional<std::string> json_text_problem(std::string_view text, const PlaceOf& place_of) {
  ParseState state;
  if (json::sax_parse(text.begin(), text.end(), &state)) return std::nullopt;
  const auto where = [&](size_t offset) { return place_words(place_of(offset)); };
  // The parser counts one byte past the end when the text ends early.
  const size_t read = state.read.value_or(text.size() + 1);
  // No byte of the text is at fault here: the text ended too soon. An open quote is looked for
  // before open containers, as it is the innermost thing unfinished.
  if (read > text.size() || read == 0) {
    std::string_view body = text;
    if (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
    if (std::all_of(body.begin(), body.end(), white)) return "it is empty";
    if (auto q = quotes_around(text, text.size())) return problem_in_quotes(text, text.size(), *q, place_of);
    if (state.open.empty()) return "it ends at " + where(text.size()) + " before any value is complete";
    return "it ends at " + where(text.size()) + " while " + (state.open.back() ? "an object" : "a list") +
           " is still open (a closing " + (state.open.back() ? "}" : "]") + " is missing, or the file was cut short)";
  }
  const size_t at = read - 1;  // the byte the parser stopped at
  size_t begin = at;
  enum class Found { Text, Word, Number, Mark } kind = Found::Mark;
  std::string found, word;
  if (auto q = quotes_around(text, at)) {
    // In {"a" "b"} the parser stops at byte 7, the closing quote of "b"; the report then points to
    // byte 5, where that text begins.
    if (q->escaped || text[at] != '"') return problem_in_quotes(text, at, *q, place_of);
    kind = Found::Text;  // a whole text in quotes, where none may stand
    begin = q->begin;
    found = "a text in quotes";
  } else {
    // A word the parser stopped in (a literal or number it could not read), else the character.
    size_t from = at;
    // A malformed word may be noticed one byte late: [1.] stops at the ], so the word before it is
    // looked at.
    if (!word_char(text[at]) && at > 0 && word_char(text[at - 1])) from = at - 1;
    if (word_char(text[from])) {
      size_t b = from, e = from;
      while (b > 0 && word_char(text[b - 1])) --b;
      while (e < text.size() && word_char(text[e])) ++e;
      // A stepped-back word is blamed just when it is malformed. In [1} the 1 is whole, so the }
      // is reported instead.
      if (from == at || !whole_literal_or_number(text.substr(b, e - b))) {
        begin = b;
        word = text.substr(b, e - b);
        const bool number = word.front() == '-' || (word.front() >= '0' && word.front() <= '9');
        kind = number ? Found::Number : Found::Word;
        const std::string shown = word.size() > 24 ? word.substr(0, 24) + "..." : word;
        found = number ? "the number " + shown : "the word \"" + shown + "\"";
      }
    }
    if (found.empty()) found = shown_character(text, at);
  }
  if (state.ended)
    return "at " + where(begin) + " there is " + found + " after the end of the outermost " + state.ended_what +
           " (nothing may follow it)";
  // Finds the last byte before the fault that is not white space, which shows whether a comma or
  // colon was already read.
  size_t p = begin;
  while (p > 0 && white(text[p - 1])) --p;
  const char prev = p > 0 ? text[p - 1] : '\0';
  std::string expected;
  using Last = ParseState::Last;
  // For {"a":1,} the last event is Value and prev is a comma, so a key is expected; without the
  // comma it would be a comma or the closing }.
  if (state.open.empty()) expected = "a value";
  else if (state.open.back())
    expected = state.last == Last::Start || (state.last == Last::Value && prev == ',') ? "a key in double quotes"
               : state.last == Last::Key ? (prev == ':' ? "a value" : "a colon")
                                         : "a comma or the closing }";
  else expected = state.last == Last::Start || prev == ',' ? "a value" : "a comma or the closing ]";
  // The first hint that fits wins. A malformed number comes first, so that [1 01] is told about
  // the leading zero rather than a missing comma.
  std::string hint;
  const char c = text[at];
  if (kind == Found::Number && !whole_literal_or_number(word))
    hint = "a number has no leading zeros, and digits after its point";
  else if (expected.starts_with("a comma") && (kind != Found::Mark || c == '{' || c == '['))
    hint = "a comma may be missing before it";
  else if (kind == Found::Word && expected == "a value")
    hint = "a text is written in double quotes, and only true, false and null without them";
  else if (kind == Found::Mark && (c == '}' || c == ']') && prev == ',')
    hint = "a comma stands only between two entries";
  else if (kind == Found::Mark && c == '\'')
    hint = "texts are written in double quotes";
  else if (kind == Found::Mark && (c == '/' || c == '#'))
    hint = "JSON holds no comments";
  return "at " + where(begin) + " there is " + found + " where " + expected + " belongs" +
         (hint.empty() ? "" : " (" + hint + ")");
}

}  // namespace sidecar
