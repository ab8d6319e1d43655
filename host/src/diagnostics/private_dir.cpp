#include "diagnostics/private_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace diagnostics {

std::error_code create_private_dir(const std::filesystem::path& dir) {
    // "a/b/", "a/b/." and "a/b" all name b: the last part that names a directory is the private one.
    std::vector<std::filesystem::path> parts;
    for (const auto& part : dir)
        if (!part.empty() && part != ".") parts.push_back(part);
    std::filesystem::path built;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        built /= parts[i];
        if (built == built.root_path()) continue;
        if (::mkdir(built.c_str(), i + 1 == parts.size() ? 0700 : 0777) != 0 && errno != EEXIST)
            return {errno, std::generic_category()};
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

}  // namespace diagnostics
