// The key under which a signed feed lists what this build may install: "linux-" followed by the
// architecture this program was compiled for (never the running machine's, which may differ
// under emulation).
#pragma once

#include <string_view>

namespace feed {

#if defined(__x86_64__)
inline constexpr std::string_view PLATFORM_KEY = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view PLATFORM_KEY = "linux-aarch64";
#else
#error "no feed platform key is defined for this target architecture"
#endif

}  // namespace feed
