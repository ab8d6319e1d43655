// The uploads scratch folder, DATA_DIR/tmp: an example upload is written there
// as it arrives, decoded, and removed at once. An upload cut short by the
// service's death would stay for good, so what is left is swept at start.
#pragma once
#include <cstddef>
#include <string>

namespace sidecar {

// A private new scratch file for an upload, closed and removed when it goes.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& data_dir);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  bool ok() const { return fd_ >= 0; }  // false when it could not be made
  const std::string& path() const { return path_; }
  // Writes the next bytes; false when they cannot all be written.
  bool append(const char* data, size_t n);

 private:
  std::string path_;
  int fd_ = -1;
};

// Removes the upload scratch files a previous run left; answers how many.
size_t sweep_upload_scratch(const std::string& data_dir);

}  // namespace sidecar
