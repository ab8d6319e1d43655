#include "stream_validators.h"

#include <cctype>
#include <cstdio>

namespace sidecar {
namespace {

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::optional<uint64_t> parse_u64(const std::string& s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

}  // namespace

RangeDecision decide_range(const std::string& header_in, uint64_t size) {
  std::string header = trim(header_in);
  if (header.empty()) return {};
  if (header.rfind("bytes=", 0) != 0) return {RangeVerdict::Ignored, {}};
  std::string ranges = trim(header.substr(6));
  if (ranges.find(',') != std::string::npos) return {RangeVerdict::Ignored, {}};
  auto dash = ranges.find('-');
  if (dash == std::string::npos) return {RangeVerdict::Ignored, {}};
  std::string a = trim(ranges.substr(0, dash)), b = trim(ranges.substr(dash + 1));
  if (a.empty()) {  // suffix: the last n bytes
    auto n = parse_u64(b);
    if (!n) return {RangeVerdict::Ignored, {}};
    if (*n == 0 || size == 0) return {RangeVerdict::Unsatisfiable, {}};
    uint64_t len = *n > size ? size : *n;
    return {RangeVerdict::Satisfiable, {size - len, size - 1}};
  }
  auto first = parse_u64(a);
  if (!first) return {RangeVerdict::Ignored, {}};
  uint64_t last = size ? size - 1 : 0;
  if (!b.empty()) {
    auto l = parse_u64(b);
    if (!l || *l < *first) return {RangeVerdict::Ignored, {}};
    if (*l < last) last = *l;
  }
  if (*first >= size) return {RangeVerdict::Unsatisfiable, {}};
  return {RangeVerdict::Satisfiable, {*first, last}};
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
