#include "app/host_queries.h"

#include <sys/stat.h>

#include "wire/wire_names.h"

namespace app {

std::vector<std::string> missing_source_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> missing;
    for (const auto& p : paths) {
        struct stat st{};
        // stat follows links; anything it cannot confirm as a regular file counts as missing.
        const std::string bytes = wire_names::from_wire(p);
        if (bytes.empty() || ::stat(bytes.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) missing.push_back(p);
    }
    return missing;
}

}  // namespace app
