// The uploads scratch folder, DATA_DIR/tmp: an example upload is written there
// while it is decoded and removed at once. An upload cut short by the
// service's death would stay for good, so what is left is swept at start.
#pragma once
#include <cstddef>
#include <string>

namespace sidecar {

// A private new scratch file for an upload: its path, and its open descriptor
// (-1 when it cannot be made).
struct ScratchFile {
  std::string path;
  int fd = -1;
};
ScratchFile make_upload_scratch(const std::string& data_dir);

// Removes the upload scratch files a previous run left; answers how many.
size_t sweep_upload_scratch(const std::string& data_dir);

}  // namespace sidecar
