// The refusal of a load: a fixed code text and a message. The front end receives it as a JSON
// object and retries only "stream_not_open".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sidecar/http_client.h"

namespace native_audio {

struct NativeLoadError {
  std::string code;
  std::string message;

  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j;
    j["code"] = code;
    j["message"] = message;
    return j;
  }
  bool operator==(const NativeLoadError&) const = default;

  // The service's own verdict on a file it cannot serve ("file_missing" / "file_unavailable"),
  // whatever the status; none when the error headers do not say so.
  static std::optional<NativeLoadError> unavailable_from_headers(std::string_view command, std::int64_t file_id,
                                                                 const std::vector<sidecar::Header>& headers);
};

}  // namespace native_audio
