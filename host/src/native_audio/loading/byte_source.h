// How the streamed fill and the waveform sweep read a source's bytes. A failure text beginning
// "source changed: " is permanent for the source; every other failure is transient.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace native_audio {

inline constexpr std::string_view kSourceChanged = "source changed: ";

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Exactly `length` bytes from `offset`, or an error text.
  virtual std::expected<std::vector<std::uint8_t>, std::string> read_range(std::uint64_t offset,
                                                                           std::uint64_t length) = 0;
};

inline bool is_source_changed(std::string_view error) { return error.find("source changed") != std::string_view::npos; }

}  // namespace native_audio
