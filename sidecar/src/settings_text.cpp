#include "settings_text.h"

#include "json_text_problem.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace sidecar {
namespace {

using nlohmann::json;

// Kept text is a binary value, which no JSON text parses into, so no value of the file is taken for one.
constexpr std::uint8_t kKeptTextSubtype = 0x4b;
// A key kept as its text: this mark, then the text in hex (no wire conversion of keys touches it). A
// key the file spells with the mark itself is kept as its text too, so no key is taken for another.
constexpr std::string_view kKeptKeyMark = "\x01kept key:";
constexpr char kHex[] = "0123456789abcdef";

std::string kept_key(std::string_view text) {
  std::string key(kKeptKeyMark);
  for (const char c : text) {
    key += kHex[static_cast<unsigned char>(c) >> 4];
    key += kHex[static_cast<unsigned char>(c) & 15];
  }
  return key;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number as JSON spells it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number_spelling(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') ++i;
  else if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A string token as JSON spells it, quotes included, whatever the text it escapes or holds.
bool json_string_spelling(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') continue;
    if (++i + 1 >= s.size()) return false;
    switch (s[i]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u':
        if (i + 5 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2]) || !is_hex(s[i + 3]) || !is_hex(s[i + 4]))
          return false;
        i += 4;
        break;
      default: return false;
    }
  }
  return true;
}

struct Token {
  size_t begin, end;  // [begin, end) in the text
  bool string;
};

// The string and number tokens of the text, in order. Text outside them is left to the parser.
std::vector<Token> tokens_of(std::string_view text) {
  std::vector<Token> out;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      if (j >= text.size()) break;  // unterminated: the parser says so
      out.push_back({i, j + 1, true});
      i = j + 1;
    } else if (c == '-' || is_digit(c)) {
      size_t j = i + 1;
      while (j < text.size() && (is_digit(text[j]) || text[j] == '.' || text[j] == 'e' || text[j] == 'E' ||
                                 text[j] == '+' || text[j] == '-'))
        ++j;
      out.push_back({i, j, false});
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

// Whether the token is an object key: the next character past white space is a colon.
bool is_key(std::string_view text, const Token& t) {
  size_t i = t.end;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i < text.size() && text[i] == ':';
}

// Whether the library writes the token back as it was written.
bool held_as_written(std::string_view token, bool string) {
  try {
    const json value = json::parse(token);
    // Any string it reads it holds, whatever escapes spelt it; a number only when it writes it alike.
    return string || value.dump() == token;
  } catch (const json::exception&) {
    return false;
  }
}

void replace_markers(json& j, const std::string& marker, const std::vector<std::string>& kept) {
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s.size() > marker.size() && s.compare(0, marker.size(), marker) == 0)
      j = kept_text_node(kept.at(std::stoul(s.substr(marker.size()))));
  } else if (j.is_structured()) {
    for (auto& x : j) replace_markers(x, marker, kept);
  }
}

void dump_to(std::string& out, const json& j, int depth) {
  constexpr int kIndent = 2;
  if (is_kept_text(j)) {
    out += kept_text(j);
  } else if (j.is_object() && !j.empty()) {
    out += "{\n";
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      out.append(size_t((depth + 1) * kIndent), ' ');
      const auto as_written = kept_key_text(it.key());
      out += as_written ? *as_written : json(it.key()).dump();
      out += ": ";
      dump_to(out, it.value(), depth + 1);
    }
    out += "\n";
    out.append(size_t(depth * kIndent), ' ');
    out += "}";
  } else if (j.is_array() && !j.empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& x : j) {
      if (!first) out += ",\n";
      first = false;
      out.append(size_t((depth + 1) * kIndent), ' ');
      dump_to(out, x, depth + 1);
    }
    out += "\n";
    out.append(size_t(depth * kIndent), ' ');
    out += "]";
  } else {
    out += j.dump();
  }
}

}  // namespace

bool is_kept_text(const json& j) {
  return j.is_binary() && j.get_binary().has_subtype() && j.get_binary().subtype() == kKeptTextSubtype;
}

std::string kept_text(const json& j) {
  if (!is_kept_text(j)) return {};
  const auto& bytes = j.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

json kept_text_node(std::string_view text) {
  return json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kKeptTextSubtype);
}

std::optional<std::string> kept_key_text(std::string_view key) {
  if (!key.starts_with(kKeptKeyMark) || (key.size() - kKeptKeyMark.size()) % 2 != 0) return std::nullopt;
  std::string text;
  for (size_t i = kKeptKeyMark.size(); i < key.size(); i += 2) {
    const char* hi = std::find(kHex, kHex + 16, key[i]);
    const char* lo = std::find(kHex, kHex + 16, key[i + 1]);
    if (hi == kHex + 16 || lo == kHex + 16) return std::nullopt;
    text += char(((hi - kHex) << 4) | (lo - kHex));
  }
  return text;
}

namespace {

// The key a key token stands for: what it says, or its text where it cannot be held.
std::string key_of(std::string_view token) {
  if (held_as_written(token, true)) return json::parse(token).get<std::string>();
  return std::string(token);
}

// The first key an object of the text holds twice, and where it stands the second time. The text is
// one the parser read whole.
std::optional<std::pair<std::string, size_t>> key_twice(std::string_view text) {
  std::vector<std::optional<std::set<std::string>>> open;  // each open object's keys; a list has none
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      const Token t{i, std::min(j + 1, text.size()), true};
      if (!open.empty() && open.back() && is_key(text, t) &&
          !open.back()->insert(key_of(text.substr(t.begin, t.end - t.begin))).second)
        return std::pair(std::string(text.substr(t.begin, t.end - t.begin)), i);
      i = t.end;
      continue;
    }
    if (c == '{') open.emplace_back(std::set<std::string>{});
    else if (c == '[') open.emplace_back(std::nullopt);
    else if ((c == '}' || c == ']') && !open.empty()) open.pop_back();
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::expected<json, std::string> parse_keeping_text(std::string_view text) {
  // Each value to keep is put in the parser's way as a string no value of the file is, then swapped
  // for its text; each key to keep, as its kept key.
  struct Keep {
    Token token;
    bool key;
  };
  std::vector<Keep> to_keep;
  std::set<std::string> strings;
  for (const auto& t : tokens_of(text)) {
    const std::string_view token = text.substr(t.begin, t.end - t.begin);
    const bool key = t.string && is_key(text, t);
    if (held_as_written(token, t.string)) {
      if (!t.string) continue;
      std::string said = json::parse(token).get<std::string>();
      if (key && said.starts_with(kKeptKeyMark)) to_keep.push_back({t, true});
      else strings.insert(std::move(said));
      continue;
    }
    // Misspelt tokens stay for the parser to refuse.
    if (t.string ? json_string_spelling(token) : json_number_spelling(token)) to_keep.push_back({t, key});
  }
  std::string marker = "\x01kept text ";
  auto taken = [&] {
    auto it = strings.lower_bound(marker);
    return it != strings.end() && it->compare(0, marker.size(), marker) == 0;
  };
  while (taken()) marker += '\x01';
  std::string swapped;
  std::vector<std::string> kept;
  // Where each swap stands in the text as written and in the text parsed: [begin, end) of each.
  struct Swap {
    size_t written_begin, written_end, parsed_begin, parsed_end;
  };
  std::vector<Swap> swaps;
  size_t at = 0;
  for (const auto& [t, key] : to_keep) {
    swapped.append(text.substr(at, t.begin - at));
    const size_t parsed_begin = swapped.size();
    const std::string_view token = text.substr(t.begin, t.end - t.begin);
    if (key) {
      swapped += json(kept_key(token)).dump();
    } else {
      swapped += json(marker + std::to_string(kept.size())).dump();
      kept.emplace_back(token);
    }
    swaps.push_back({t.begin, t.end, parsed_begin, swapped.size()});
    at = t.end;
  }
  swapped.append(text.substr(at));
  const PlaceOf place_of = [&](size_t offset) {
    // After the last swap that begins at or before it; within a swap, at its beginning.
    size_t written = offset;
    for (const auto& s : swaps) {
      if (s.parsed_begin > offset) break;
      written = offset < s.parsed_end ? s.written_begin : s.written_end + (offset - s.parsed_end);
    }
    return place_in(text, written);
  };
  if (auto problem = json_text_problem(swapped, place_of)) return std::unexpected(*problem);
  // A key twice in one object would keep only its last value.
  if (auto twice = key_twice(text))
    return std::unexpected("the key " + twice->first + " appears twice in one object, the second time at " +
                           place_words(place_in(text, twice->second)) +
                           " (which of its values is meant cannot be told)");
  try {
    json j = json::parse(swapped);
    if (!kept.empty()) replace_markers(j, marker, kept);
    return j;
  } catch (const json::exception&) {
    return std::unexpected(std::string("it cannot be read as JSON"));
  }
}

std::string dump_keeping_text(const json& j) {
  std::string out;
  dump_to(out, j, 0);
  return out;
}

}  // namespace sidecar
