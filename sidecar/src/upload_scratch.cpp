#include "upload_scratch.h"

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace sidecar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "upload-";

fs::path scratch_dir(const std::string& data_dir) { return fs::path(data_dir) / "tmp"; }

}  // namespace

ScratchFile make_upload_scratch(const std::string& data_dir) {
  std::error_code ec;
  fs::create_directories(scratch_dir(data_dir), ec);
  ScratchFile f{(scratch_dir(data_dir) / (std::string(kPrefix) + "XXXXXX")).string()};
  f.fd = ::mkostemp(f.path.data(), O_CLOEXEC);
  return f;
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
