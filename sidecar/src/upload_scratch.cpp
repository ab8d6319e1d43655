/*
 * Creates scratch files under a fixed name prefix and clears leftovers by that same prefix. A
 * folder or file that cannot be made shows only as a negative descriptor, which append and the
 * destructor check. The sweep cannot tell a file in use from a leftover, so it has to run before
 * any ScratchFile is made.
 */
#include "upload_scratch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <system_error>

namespace sidecar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "upload-";

fs::path scratch_dir(const std::string& data_dir) { return fs::path(data_dir) / "tmp"; }

}  // namespace

ScratchFile::ScratchFile(const std::string& data_dir)
    : path_((scratch_dir(data_dir) / (std::string(kPrefix) + "XXXXXX")).string()) {
  std::error_code ec;
  fs::create_directories(scratch_dir(data_dir), ec);
  // Overwrites the six X's inside path_ itself, so path() gives the real name only from here on.
  fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
}

ScratchFile::~ScratchFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

bool ScratchFile::append(const char* data, size_t n) {
  // write may take fewer bytes than asked, so the loop resumes after those taken; a failure leaves
  // the earlier part in the file.
  while (n > 0 && fd_ >= 0) {
    const ssize_t w = ::write(fd_, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= size_t(w);
  }
  return n == 0;
}

size_t sweep_upload_scratch(const std::string& data_dir) {
  size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(scratch_dir(data_dir), ec), end; !ec && it != end; it.increment(ec)) {
    // Only what bears the name we give them; a link goes, never what it leads to.
    if (it->path().filename().string().rfind(kPrefix, 0) != 0) continue;
    std::error_code gone;
    const auto type = it->symlink_status(gone).type();
    if ((type == fs::file_type::regular || type == fs::file_type::symlink) && fs::remove(it->path(), gone)) ++removed;
  }
  return removed;
}

}  // namespace sidecar
