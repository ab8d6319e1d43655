// Pure checks of the search service's file-stream answers, shared by the header fetch and the range
// reads: header text, strong entity tags, Content-Range, and the layout refusal header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "sidecar/http_client.h"

namespace native_audio {

struct ContentRange {
  std::uint64_t start = 0, end = 0, total = 0;
  bool operator==(const ContentRange&) const = default;
};

// A header value counts only when every byte is a tab or visible ASCII (0x20..0x7E).
bool is_header_text(std::string_view value);
// The first occurrence of `name` (ASCII case ignored), when it is header text.
std::optional<std::string> header_text(const std::vector<sidecar::Header>& headers, std::string_view name);

bool etag_is_strong(std::string_view value);
std::optional<ContentRange> parse_content_range(std::string_view value);
bool layout_refused_from_headers(const std::vector<sidecar::Header>& headers);

// The quoted, escaped form used when a received value is shown in a message: "\"a\"" or None.
std::string debug_quoted(std::string_view s);
std::string debug_option(const std::optional<std::string>& s);

}  // namespace native_audio
