#include "query_text.h"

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

}  // namespace

ParsedQuery parse_query_exclusions(const std::string& text) {
  ParsedQuery out;
  auto tokens = query_tokens(text);
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] == "NOT") {
      if (i + 1 >= tokens.size()) break;  // a trailing NOT names nothing
      std::string term = tokens[++i];
      if (!term.empty() && term.front() == '"') term.erase(0, 1);
      if (!term.empty() && term.back() == '"') term.pop_back();
      if (!term.empty()) out.exclusions.push_back(term);
      continue;
    }
    out.positive += (out.positive.empty() ? "" : " ") + tokens[i];
  }
  return out;
}

std::vector<std::string> query_words(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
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
