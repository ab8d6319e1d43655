// Whether served bytes can be streamed as ranges: the chunk walk over a header window and
// the probe that proves the data chunk's place and frame geometry. The first eight bytes
// choose the served length and the declared rate.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "native_audio/loading/stream_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint32_t extra = 0, rate = 0;
  std::memcpy(&extra, data, 4);
  std::memcpy(&rate, data + 4, 4);
  const std::span<const uint8_t> window(data + 8, size - 8);
  (void)native_audio::streamsrc::walk_riff_chunks(window);
  auto spec = native_audio::streamsrc::probe_stream_header(window, window.size() + extra, rate);
  if (spec) {
    if (spec->block_align == 0 || spec->channels == 0) __builtin_trap();
    if (spec->data_offset + spec->data_len > window.size() + uint64_t(extra)) __builtin_trap();
  }
  return 0;
}
