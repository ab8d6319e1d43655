// The one byte source: each read is one HTTP range request to the search service, and every answer
// must prove that the file is still the version whose header the load probed (entity tag, range,
// length, declared rate, Last-Modified).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "native_audio/loading/byte_source.h"
#include "native_audio/loading/stream_probe.h"
#include "sidecar/http_client.h"

namespace native_audio {

// What a range read must see again; fixed when the load builds the source.
struct RangeValidators {
  std::string etag;
  std::optional<std::string> last_modified;
  std::uint64_t total_length = 0;
  std::uint32_t declared_rate = 0;
};

// The checks of one range answer's head, in order: status, entity tag, Content-Range, declared
// rate, Last-Modified. None when the head is the expected one.
std::optional<std::string> check_range_head(const RangeValidators& v, std::uint64_t offset, std::uint64_t last,
                                            long status, const std::vector<sidecar::Header>& headers);

using HttpClientMaker = std::function<std::expected<sidecar::SidecarHttpClient, std::string>()>;

// The file's stream URL at the search service's current endpoint, or none while no port is known
// (the service is being started again).
using StreamUrlLookup = std::function<std::optional<std::string>()>;

class HttpByteSource final : public ByteSource {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{15};
  // A service that took the request but sends no answer head (stopped, or stuck on its disk) is
  // given up on after this long, so the reader reports the stall while the user still waits.
  static constexpr std::chrono::seconds kNoAnswerTimeout{2};

  HttpByteSource(std::string url, RangeValidators validators, HttpClientMaker make_client,
                 std::optional<std::chrono::steady_clock::time_point> fault_until, StreamUrlLookup current_url = {});

  // When the connection fails, the source asks for the service's current endpoint: after a
  // respawn on a new port it reads from there at once, so streaming resumes without a reload.
  std::expected<std::vector<std::uint8_t>, std::string> read_range(std::uint64_t offset,
                                                                   std::uint64_t length) override;

  // The URL the next read goes to.
  std::string url() const;

 private:
  struct Attempt;
  Attempt fetch(std::uint64_t offset, std::uint64_t last, std::uint64_t length,
                std::chrono::steady_clock::time_point deadline);

  std::string url_;  // guarded by mu_
  RangeValidators v_;
  HttpClientMaker make_client_;
  std::optional<std::chrono::steady_clock::time_point> fault_until_;
  StreamUrlLookup current_url_;
  mutable std::mutex mu_;  // one transfer at a time on the owned client
  std::optional<sidecar::SidecarHttpClient> client_;
};

// The development fault injection: reads of a freshly built source fail for this long.
std::optional<std::chrono::steady_clock::time_point> fill_fault_until(std::chrono::steady_clock::time_point now);
// The parse behind it: an unsigned decimal count of milliseconds, blanks and a leading '+' allowed.
std::optional<std::uint64_t> parse_fault_ms(std::string_view text);

// A factory handing out a fresh HttpByteSource per call, each with its own fault deadline, each
// starting at the current endpoint when there is one.
ByteSourceFactory make_http_source_factory(std::string url, RangeValidators validators, HttpClientMaker make_client,
                                           StreamUrlLookup current_url = {});

}  // namespace native_audio
