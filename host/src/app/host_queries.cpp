#include "app/host_queries.h"

#include <sys/stat.h>

namespace app {

std::vector<std::string> missing_source_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> missing;
    for (const auto& p : paths) {
        struct stat st{};
        // stat follows links; anything it cannot confirm as a regular file counts as missing.
        if (p.empty() || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) missing.push_back(p);
    }
    return missing;
}

}  // namespace app
