// Serving an indexed file: opening it with the validators its replies carry
// (strong ETag, Last-Modified, declared sample rate and layout), telling why
// it cannot be served, and its coarse peaks, cached per file version.
#pragma once
#include "index_store.h"
#include "library_service.h"
#include "service_error.h"

#include <cstdint>
#include <expected>
#include <string>

namespace sidecar {

// Why a file cannot be served: 404 "missing" (gone from a reachable library),
// 503 "unreachable" (the library folder cannot be read) or 403 "unreadable".
struct Unavailable {
  int status;
  std::string reason;
};

struct OpenedFile {
  FileRecord record;
  int fd = -1;  // the caller closes it
  uint64_t size = 0;
  std::string etag, last_modified;
  int64_t sample_rate = 0;
  bool layout_refused = false;
};

// A file changed since it was indexed declares what it says now.
std::expected<OpenedFile, Unavailable> open_indexed(LibraryService& lib, const FileRecord& f);

// The binary coarse-peaks reply for a file at `version` (its ETag), computed on
// first request (422 "undecodable_audio" when it cannot be decoded).
std::expected<std::string, ServiceError> waveform_peaks(IndexStore& store, const FileRecord& f,
                                                        const std::string& version);

}  // namespace sidecar
