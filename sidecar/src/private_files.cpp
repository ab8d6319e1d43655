#include "private_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace sidecar {
namespace {

namespace fs = std::filesystem;

void tighten(const fs::path& p, const fs::file_status& st) {
  const fs::perms open_to_others = fs::perms::group_all | fs::perms::others_all;
  if ((st.permissions() & open_to_others) == fs::perms::none) return;
  std::error_code ec;
  fs::permissions(p, open_to_others, fs::perm_options::remove, ec);
}

}  // namespace

void make_data_dir_private(const std::string& data_dir) {
  ::umask(077);
  std::error_code ec;
  const fs::path dir(data_dir);
  tighten(dir, fs::symlink_status(dir, ec));
  // The service's own files lie at the top and in tmp/; the host sees to its folders.
  for (const fs::path& d : {dir, dir / "tmp"}) {
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      auto st = it->symlink_status(ec);
      if (ec) break;
      if (fs::is_regular_file(st) || (d == dir && it->path().filename() == "tmp" && fs::is_directory(st)))
        tighten(it->path(), st);
    }
    ec.clear();
  }
}

}  // namespace sidecar
