#include "stream_validators.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace sidecar {
namespace {

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// A byte position as sent: 1*DIGIT, leading zeros allowed, any length. Values
// past 64 bits saturate; `digits` keeps the exact order of two such values.
struct Position {
  uint64_t value = 0;
  std::string digits;  // without leading zeros
};

std::optional<Position> parse_position(std::string_view s) {
  if (s.empty()) return std::nullopt;
  Position p;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (p.digits.empty() && c == '0') continue;
    p.digits.push_back(c);
  }
  if (p.digits.size() > 20) {
    p.value = UINT64_MAX;
  } else {
    for (char c : p.digits) {
      const uint64_t d = uint64_t(c - '0');
      if (p.value > (UINT64_MAX - d) / 10) {
        p.value = UINT64_MAX;
        break;
      }
      p.value = p.value * 10 + d;
    }
  }
  return p;
}

bool less_than(const Position& a, const Position& b) {
  if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size();
  return a.digits < b.digits;
}

// One range-spec: "first-last", "first-" or "-suffix".
struct RangeSpec {
  std::optional<Position> first, last;
};

std::optional<RangeSpec> parse_spec(std::string_view s) {
  auto dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = s.substr(0, dash), b = s.substr(dash + 1);
  RangeSpec r;
  if (!a.empty() && !(r.first = parse_position(a))) return std::nullopt;
  if (!b.empty() && !(r.last = parse_position(b))) return std::nullopt;
  if (!r.first && !r.last) return std::nullopt;
  if (r.first && r.last && less_than(*r.last, *r.first)) return std::nullopt;
  return r;
}

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

}  // namespace

RangeDecision decide_range(const std::string& header_in, uint64_t size) {
  std::string header = trim(header_in);
  if (header.empty()) return {};
  const auto eq = header.find('=');
  if (eq == std::string::npos || eq == 0) return {RangeVerdict::Ignored, {}};
  const std::string unit = header.substr(0, eq);
  if (!std::all_of(unit.begin(), unit.end(), is_token_char)) return {RangeVerdict::Ignored, {}};
  // Units are case-insensitive; one we do not serve is ignored as a whole.
  if (unit.size() != 5 || strncasecmp(unit.c_str(), "bytes", 5) != 0) return {RangeVerdict::Ignored, {}};
  // A list: elements apart by commas with optional white space, empty ones skipped.
  std::vector<RangeSpec> specs;
  std::string_view rest = std::string_view(header).substr(eq + 1);
  for (;;) {
    const auto comma = rest.find(',');
    std::string element = trim(std::string(rest.substr(0, comma)));
    if (!element.empty()) {
      auto spec = parse_spec(element);
      if (!spec) return {RangeVerdict::Ignored, {}};
      specs.push_back(*spec);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // No range at all is not a valid header; several are served as the whole body.
  if (specs.size() != 1) return {RangeVerdict::Ignored, {}};
  const RangeSpec& r = specs.front();
  if (!r.first) {  // suffix: the last n bytes
    const uint64_t n = r.last->value;
    if (n == 0 || size == 0) return {RangeVerdict::Unsatisfiable, {}};
    const uint64_t len = n > size ? size : n;
    return {RangeVerdict::Satisfiable, {size - len, size - 1}};
  }
  const uint64_t first = r.first->value;
  if (first >= size) return {RangeVerdict::Unsatisfiable, {}};
  uint64_t last = size - 1;  // an end past the body is clamped to it
  if (r.last && r.last->value < last) last = r.last->value;
  return {RangeVerdict::Satisfiable, {first, last}};
}

std::string make_etag(const FileVersion& v) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx-%llx\"", (unsigned long long)v.device,
                (unsigned long long)v.inode, (unsigned long long)v.size, (unsigned long long)v.mtime_ns);
  return buf;
}

std::string http_date(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool if_range_allows(const std::string& if_range_in, const std::string& etag, const std::string& last_modified) {
  std::string v = trim(if_range_in);
  if (v.empty()) return true;
  if (v.rfind("W/", 0) == 0) return false;  // weak tags never validate a range
  if (v.front() == '"') return v == etag;
  return v == last_modified;
}

}  // namespace sidecar
