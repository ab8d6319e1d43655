#include "settings_text.h"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace sidecar {
namespace {

using nlohmann::json;

// Kept text is a binary value, which no JSON text parses into, so no value of the file is taken for one.
constexpr std::uint8_t kKeptTextSubtype = 0x4b;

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
      out += json(it.key()).dump();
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

std::expected<json, std::string> parse_keeping_text(std::string_view text) {
  // Each value to keep is put in the parser's way as a string no value of the file is, then swapped
  // for its text.
  std::vector<Token> to_keep;
  std::set<std::string> strings;
  for (const auto& t : tokens_of(text)) {
    const std::string_view token = text.substr(t.begin, t.end - t.begin);
    if (held_as_written(token, t.string)) {
      if (t.string) strings.insert(json::parse(token).get<std::string>());
      continue;
    }
    // Misspelt tokens, and strings that name a key, stay for the parser to refuse.
    const bool keepable = t.string ? json_string_spelling(token) && !is_key(text, t) : json_number_spelling(token);
    if (keepable) to_keep.push_back(t);
  }
  std::string marker = "\x01kept text ";
  auto taken = [&] {
    auto it = strings.lower_bound(marker);
    return it != strings.end() && it->compare(0, marker.size(), marker) == 0;
  };
  while (taken()) marker += '\x01';
  std::string swapped;
  std::vector<std::string> kept;
  size_t at = 0;
  for (const auto& t : to_keep) {
    swapped.append(text.substr(at, t.begin - at));
    swapped += json(marker + std::to_string(kept.size())).dump();
    kept.emplace_back(text.substr(t.begin, t.end - t.begin));
    at = t.end;
  }
  swapped.append(text.substr(at));
  // A key twice in one object would keep only its last value.
  std::vector<std::set<std::string>> keys;
  std::optional<std::string> twice;
  auto no_key_twice = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    else if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    else if (event == json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
             !twice)
      twice = parsed.get<std::string>();
    return true;
  };
  try {
    json j = json::parse(swapped, no_key_twice);
    if (twice) return std::unexpected("the key " + json(*twice).dump() + " appears twice in one object");
    if (!kept.empty()) replace_markers(j, marker, kept);
    return j;
  } catch (const json::exception&) {
    // Told in the parser's words about the text as it is.
    try {
      [[maybe_unused]] const json whole = json::parse(text);
    } catch (const json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return std::unexpected(std::string("it cannot be read"));
  }
}

std::string dump_keeping_text(const json& j) {
  std::string out;
  dump_to(out, j, 0);
  return out;
}

}  // namespace sidecar
