// The tests' look at other processes through /proc, on the host's own reader (sidecar/identity.h):
// they scan every process while processes come and go, and one that ends between the open and the
// read of its file must count as gone (a stream would throw "No such process" there).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "sidecar/identity.h"

namespace proc_test {

using sidecar::sidecar_identity::read_proc_file;

// A NUL-separated environment block as its NAME=value entries.
inline std::vector<std::string_view> environ_entries(std::string_view block) {
    std::vector<std::string_view> out;
    while (!block.empty()) {
        const auto end = block.find('\0');
        if (end != 0) out.push_back(block.substr(0, end));
        if (end == std::string_view::npos) break;
        block.remove_prefix(end + 1);
    }
    return out;
}

// Whether the process runs: it is there and not a zombie.
inline bool running(std::uint32_t pid) {
    const auto info = sidecar::sidecar_identity::proc_info(pid);
    return info && !info->zombie;
}

}  // namespace proc_test
