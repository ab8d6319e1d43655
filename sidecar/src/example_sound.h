// Sound examples for similarity search: a clip the front end uploads, or a
// file named by its path, turned into a descriptor with the current model.
#pragma once
#include "library_service.h"
#include "service_error.h"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace sidecar {

struct Example {
  std::vector<float> descriptor;
  int64_t self_id = -1;  // the indexed file the example is, left out of its own results
};

// Decodes an uploaded WAV or FLAC, as written to its scratch file `path`
// (422 "unsupported_audio" when it is neither). Needs a loaded model.
std::expected<Example, ServiceError> example_from_upload(LibraryService& lib, const std::string& path);

// An indexed file's stored descriptor when the current model made it; otherwise
// the file is decoded now. Only sounds inside a configured library are read
// (404 "unknown_file"). Needs a loaded model.
std::expected<Example, ServiceError> example_from_path(LibraryService& lib, const std::string& path);

}  // namespace sidecar
