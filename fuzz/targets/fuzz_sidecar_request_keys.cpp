// The search service's scope, option and filter keys, from a JSON body and from a
// query string (key=value lines of the input).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "file_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto body = nlohmann::json::parse(text, nullptr, false);
  if (!body.is_discarded() && body.is_object()) (void)sidecar::parse_file_query(body);

  std::multimap<std::string, std::string> params;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const size_t eq = line.find('=');
    params.emplace(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
    at = end + 1;
  }
  if (auto j = sidecar::query_params_to_json(params)) (void)sidecar::parse_file_query(*j);
  (void)sidecar::normalize_folder_path(text);
  return 0;
}
