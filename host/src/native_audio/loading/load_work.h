// The load's preparation before the stream owner sees anything: fetch the file's head, probe it,
// and either describe a streamed source or fetch the whole file (of a FLAC or a WAV, what its
// decoder needs); then, for a whole file, admit, decode and (when the device rate is known) convert
// it, off the owner thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "native_audio/engine/layout.h"
#include "native_audio/engine/segment_table.h"
#include "native_audio/loading/header_fetch.h"
#include "native_audio/loading/http_byte_source.h"
#include "native_audio/loading/load_error.h"
#include "native_audio/loading/stream_probe.h"

namespace native_audio {

struct LoadTimeouts {
  std::chrono::milliseconds header{30'000};
  std::chrono::milliseconds whole{300'000};
};

namespace load_work {
struct WholeFile {
  std::vector<std::uint8_t> bytes;
  std::uint32_t declared_rate = 0;
  bool layout_refused = false;
};
struct Streamed {
  std::uint32_t declared_rate = 0;
  double duration_s = 0;
  std::size_t channels = 0;
  SharedStreamSpec spec;
};
}  // namespace load_work
using LoadWork = std::variant<load_work::WholeFile, load_work::Streamed>;

inline constexpr std::uint64_t kHeaderWindow = 65'536;

// "http://127.0.0.1:<port>/file/<id>/stream".
std::string file_stream_url(std::uint16_t port, std::int64_t file_id);

// Header fetch, probe, then the streamed description or the whole-file fallback. Every reason not
// to stream falls back, with a line on stderr; only what would defeat the whole-file path as well
// fails the load. Of a FLAC or a WAV whose head came with its validators only what the decoder
// needs is read, by range reads that prove that version (served_file_keeper): "fLaC", STREAMINFO
// and the frames; a WAV's head up to its data chunk (its other chunks jumped), which is probed for
// streaming, and its data when it is loaded whole.
// `current_url` (optional) lets a streamed source's readers follow the service to a new endpoint.
std::variant<LoadWork, NativeLoadError> fetch_load_work(const std::string& url, std::int64_t file_id,
                                                         sidecar::SidecarHttpClient& client,
                                                         const HttpClientMaker& reader_client,
                                                         const LoadTimeouts& timeouts = {},
                                                         const StreamUrlLookup& current_url = {});

// The layout of a whole file from its raw bytes (FLAC by channel count, WAV by its first fmt chunk).
SourceLayout whole_file_layout(std::span<const std::uint8_t> bytes, std::size_t channels, bool layout_refused);

struct PreparedWhole {
  SourceLayout layout;
  SharedBuffer buffer;     // at the source rate
  SharedBuffer resampled;  // at `device_rate` when it was known; may be null
  double duration_s = 0;
  std::optional<std::string> damage;  // a damaged file plays what decoded; what was lost
};
// Admits and decodes; a refusal is "load_failed" with the admission's text form. A file too large
// to hold decoded is "load_failed" too.
std::variant<PreparedWhole, NativeLoadError> prepare_whole(load_work::WholeFile work, std::uint32_t device_rate);

}  // namespace native_audio
