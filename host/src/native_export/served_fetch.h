// Fetching a whole library file from the search service for a region render: one GET on the
// file-stream path under one deadline, answering the body and the declared sample rate text. Of a
// FLAC or a WAV the body is what its decoder needs (served_file_keeper: "fLaC", STREAMINFO and the
// frames; a WAV's RIFF header, fmt and data chunks): a long metadata block or chunk ends the GET
// and the rest is read by ranges that prove the same version, and the GET ends after a WAV's data.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "native_audio/loading/http_byte_source.h"
#include "native_export/export_result.h"

namespace native_export {

struct ServedFile {
  std::string body;
  std::optional<std::string> declared_rate;  // the x-sonvex-sample-rate header, when visible ASCII
};

// "http://127.0.0.1:PORT/file/ID/stream"
std::string served_file_url(std::uint16_t port, std::int64_t file_id);

// `deadline` covers everything up to the last body byte; none means no deadline. A failure before
// the answer's head is the fetch's; once the head is in, it is the body's.
std::expected<ServedFile, NativeExportError> fetch_served_bytes(
    const std::string& url, std::int64_t file_id, std::optional<std::chrono::steady_clock::time_point> deadline,
    const native_audio::HttpClientMaker& make_client = sidecar::sidecar_http_client);

// "404 Not Found"; the number alone for a status without a standard reason phrase.
std::string status_text(long status);

// True when every byte is a tab or a printable ASCII character.
bool visible_ascii(std::string_view s);

}  // namespace native_export
