/*
 * Finds where a request's head ends, then cuts the method, path and Authorization value out of it.
 * The views stay inside the caller's bytes while parsing, and the result holds its own copies.
 */
#include "request_head.h"

#include <cctype>

namespace sidecar {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

std::optional<size_t> head_length(std::string_view bytes, size_t searched) {
  // Up to three bytes of the blank line may lie at the end of the searched part, so the search
  // backs up by three. With searched = 10 it starts at 7 and still finds a blank line at bytes 7
  // to 10, giving length 11.
  const size_t from = searched >= 3 ? searched - 3 : 0;
  const size_t at = bytes.find("\r\n\r\n", from);
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

std::optional<RequestHead> parse_request_head(std::string_view head) {
  const size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  if (sp1 == 0 || sp1 == std::string_view::npos) return std::nullopt;
  const size_t sp2 = line.find(' ', sp1 + 1);
  // Both spaces are required: "GET /ping" has no second one and "GET  /ping" has an empty target,
  // so both yield nothing.
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return std::nullopt;
  RequestHead out;
  out.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.path = std::string(target.substr(0, target.find('?')));
  if (line_end == std::string_view::npos) return out;
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view field = head.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    if (same_name(field.substr(0, colon), "authorization")) {
      out.authorization = std::string(trim(field.substr(colon + 1)));
      break;
    }
  }
  return out;
}

}  // namespace sidecar
