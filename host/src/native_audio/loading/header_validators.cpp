/*
 * Reads the headers of the service's answers by strict byte rules and gives none rather than a
 * guess when a text does not fit. Callers take a value through header_text and pass it on to the
 * tag or range check; unavailable_from_headers turns the error headers into a load error. The
 * functions share no state.
 */
#include "native_audio/loading/header_validators.h"

#include <cstdio>

#include "native_audio/loading/load_error.h"

namespace native_audio {
namespace {

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only, so the result does not depend on the locale.
    auto lo = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so v never wraps: 18446744073709551615 is accepted and
    // 18446744073709551616 gives none.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

bool is_header_text(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::optional<std::string> header_text(const std::vector<sidecar::Header>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (!ieq(k, name)) continue;
    // An unfit first match ends the search; a later header of the same name does not stand in for
    // it.
    if (!is_header_text(v)) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

bool etag_is_strong(std::string_view value) {
  const auto t = trim(value);
  // Three characters at least, so that the empty tag "" is refused and a lone quote cannot serve
  // as both ends.
  return t.size() >= 3 && t.front() == '"' && t.back() == '"';
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  auto s = trim(value);
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  const auto slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto before = s.substr(0, slash);
  const auto dash = before.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = parse_u64(before.substr(0, dash));
  const auto end = parse_u64(before.substr(dash + 1));
  const auto total = parse_u64(s.substr(slash + 1));
  if (!start || !end || !total) return std::nullopt;
  // The end is inclusive and must lie below the total, which also rules out a total of 0.
  if (*start > *end || *end >= *total) return std::nullopt;
  return ContentRange{*start, *end, *total};
}

bool layout_refused_from_headers(const std::vector<sidecar::Header>& headers) {
  const auto v = header_text(headers, "x-sonvex-layout");
  return v && ieq(*v, "refused");
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, because where char is signed the bytes from 0x80 up would be negative and pass for
  // control characters; they are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string debug_option(const std::optional<std::string>& s) {
  return s ? "Some(" + debug_quoted(*s) + ")" : std::string("None");
}

std::optional<NativeLoadError> NativeLoadError::unavailable_from_headers(std::string_view command,
                                                                         std::int64_t file_id,
                                                                         const std::vector<sidecar::Header>& headers) {
  const auto err = header_text(headers, "x-sonvex-error");
  if (!err || *err != "file_unavailable") return std::nullopt;
  const auto reason = header_text(headers, "x-sonvex-error-reason");
  // Only the exact reason "missing" gives file_missing; an absent, unreadable or different reason
  // leaves the general code.
  const bool missing = reason && *reason == "missing";
  const std::string code = missing ? "file_missing" : "file_unavailable";
  return NativeLoadError{code, std::string(command) + ": " + code + " for file " + std::to_string(file_id)};
}

}  // namespace native_audio
