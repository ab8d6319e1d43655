// Whether a file can be streamed as byte ranges: only uncompressed RIFF/WAVE whose header window
// proves the data chunk's place, its frame geometry and a rate equal to the declared one. Anything
// else is refused with a reason, and the load falls back to decoding the whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native_audio/engine/layout.h"
#include "native_audio/loading/pcm_decode.h"

namespace native_audio {

class ByteSource;
// A new reader of the streamed file on every call.
using ByteSourceFactory = std::function<std::unique_ptr<ByteSource>()>;

// The description of a streamable source. The probe fills layout..encoding; the load adds the
// rest. Shared unchanged once built.
struct StreamSpec {
  std::optional<std::string> etag;
  std::int64_t file_id = 0;
  std::uint64_t total_length = 0;
  SourceLayout layout;
  std::size_t channels = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_len = 0;
  std::uint64_t frames = 0;
  std::uint32_t rate = 0;
  std::uint32_t block_align = 0;
  SampleEncoding encoding = SampleEncoding::I16;
  ByteSourceFactory reader_factory;
};
using SharedStreamSpec = std::shared_ptr<const StreamSpec>;

namespace streamsrc {

struct RiffWalk {
  std::vector<std::uint8_t> fmt_body;  // copy of the last fmt chunk before data
  std::uint64_t data_offset = 0;
  std::uint64_t data_len = 0;
};

// Walks the chunks of a header window from byte 12 until the data chunk.
std::expected<RiffWalk, std::string> walk_riff_chunks(std::span<const std::uint8_t> window);

// `served_length` is the file's total length; `declared_rate` the service's rate for it.
std::expected<StreamSpec, std::string> probe_stream_header(std::span<const std::uint8_t> window,
                                                           std::uint64_t served_length, std::uint32_t declared_rate);

}  // namespace streamsrc
}  // namespace native_audio
