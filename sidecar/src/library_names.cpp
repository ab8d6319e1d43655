#include "library_names.h"

#include "service_config.h"

#include <algorithm>
#include <climits>
#include <string_view>

namespace sidecar {
namespace {

constexpr const char* kWhite = " \t\n\r\v\f";

void add_once(std::vector<std::string>& list, const std::string& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

}  // namespace

WhiteSpaceReadings white_space_readings(const std::string& given) {
  WhiteSpaceReadings out;
  const size_t first = given.find_first_not_of(kWhite);
  if (first == std::string::npos) return out;
  const size_t last = given.find_last_not_of(kWhite) + 1;
  // White space before a path is never part of it: a path starts with "/".
  const size_t slash = given.rfind('/', last - 1);
  if (slash == std::string::npos || slash < first) return out;
  auto written = normalize_root_path(given);
  // Only the last name takes the white space after the path, and a name holds at most NAME_MAX
  // bytes: so few readings are tried, however much white space follows.
  const size_t end = std::min(given.size(), slash + 1 + NAME_MAX);
  for (size_t stop = last; stop <= end; ++stop) {
    if (first == 0 && stop == given.size()) continue;  // the path as written
    const std::string reading = given.substr(first, stop - first);
    auto path = normalize_root_path(reading);
    if (!path || (written && *path == *written)) continue;
    const std::string_view name = std::string_view(reading).substr(slash + 1 - first);
    const bool keeps_names = !name.empty() && name != "." && name != "..";
    add_once(keeps_names ? out.kept : out.blocked, *path);
  }
  return out;
}

std::expected<LibraryPathReading, std::string> read_library_path(const std::string& given,
                                                                 const std::function<bool(const std::string&)>& there) {
  auto written = normalize_root_path(given);
  if (written && there(*written)) return LibraryPathReading{*written, {}};
  const WhiteSpaceReadings readings = white_space_readings(given);
  std::vector<std::string> found;
  for (const auto& path : readings.kept)
    if (there(path)) found.push_back(path);
  if (found.size() == 1) return LibraryPathReading{found.front(), {}};
  // None, or more than one: nothing is taken, and what is there is named.
  for (const auto& path : readings.blocked)
    if (there(path)) add_once(found, path);
  if (!written) return std::unexpected(written.error() + near_paths_text(found));
  return LibraryPathReading{*written, found};
}

std::string shown_with_white_space(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (u < 0x20 || u == 0x7F) out += "\\x" + std::string(1, "0123456789ABCDEF"[u >> 4]) + "0123456789ABCDEF"[u & 15];
    else out += c;
  }
  return out + "\"";
}

std::string near_paths_text(const std::vector<std::string>& near) {
  if (near.empty()) return "";
  std::string list;
  for (size_t i = 0; i < near.size(); ++i) {
    if (i > 0) list += i + 1 == near.size() ? " and " : ", ";
    list += "\"" + near[i] + "\"";
  }
  return " Without the white space around it, it could be " + list + ": name " +
         (near.size() == 1 ? "it" : "one") + " exactly as it is written.";
}

}  // namespace sidecar
