#include "diagnostics/private_dir.h"

#include <sys/stat.h>

#include <cerrno>

namespace diagnostics {

std::error_code create_private_dir(const std::filesystem::path& dir) {
    std::filesystem::path built;
    for (const auto& part : dir) {
        built /= part;
        if (built.empty() || built == built.root_path()) continue;
        if (::mkdir(built.c_str(), built == dir ? 0700 : 0777) != 0 && errno != EEXIST)
            return {errno, std::generic_category()};
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

}  // namespace diagnostics
