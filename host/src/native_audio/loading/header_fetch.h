// The load's look at a file before choosing how to play it: a range request for its first bytes
// (proving a version with a 206, a Content-Range from 0 and a strong entity tag), and the plain
// whole-file request the load falls back to.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "native_audio/loading/load_error.h"
#include "sidecar/http_client.h"

namespace native_audio {

inline constexpr const char* kLoadCommand = "native_audio_load";

struct FetchedHeader {
  std::vector<std::uint8_t> bytes;
  std::uint64_t total = 0;
  std::string etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> rate_text;
  bool layout_refused = false;
};

// Streaming is not possible for this file; the load fetches it whole instead.
struct StreamRefusal {
  std::string text;
};
// The caller's deadline passed; the caller words it (header fetch, refetch or whole fetch).
struct FetchTimedOut {};

using HeaderOutcome = std::variant<FetchedHeader, StreamRefusal, NativeLoadError, FetchTimedOut>;

struct WholeFile {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> rate_text;
  bool layout_refused = false;
};
using WholeOutcome = std::variant<WholeFile, NativeLoadError, FetchTimedOut>;

// "<status> <reason phrase>", e.g. "404 Not Found".
std::string status_text(long status);

HeaderOutcome fetch_stream_header(sidecar::SidecarHttpClient& client, const std::string& url, std::int64_t file_id,
                                  std::uint64_t count, std::chrono::steady_clock::time_point deadline);

WholeOutcome fetch_whole_file(sidecar::SidecarHttpClient& client, const std::string& url, std::int64_t file_id,
                              std::chrono::steady_clock::time_point deadline);

}  // namespace native_audio
