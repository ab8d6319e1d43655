// Admission of served audio (RIFF/WAVE PCM and float, FLAC through libFLAC) for the whole-file
// load and the region render, and the service's headers the load reads. The first four bytes
// choose the declared rate; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "native_audio/loading/header_validators.h"
#include "native_audio/loading/served_audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)native_export::parse_declared_rate(text);
  (void)native_audio::parse_content_range(text);
  (void)native_audio::etag_is_strong(text);
  (void)native_audio::is_header_text(text);
  if (size < 4) return 0;
  uint32_t rate = 0;
  std::memcpy(&rate, data, 4);
  const std::span<const uint8_t> bytes(data + 4, size - 4);
  for (bool monitoring : {true, false}) {
    auto decoded = native_export::verify_and_decode_scoped(bytes, rate, monitoring);
    if (!decoded) continue;
    for (const auto& ch : decoded->channels)
      if (ch.size() != decoded->channels.front().size()) __builtin_trap();
  }
  return 0;
}
