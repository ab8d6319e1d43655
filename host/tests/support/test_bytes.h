// Reproducible incompressible bytes for test payloads (archives, downloads).
#pragma once

#include <random>
#include <string>

namespace feed_test {

inline std::string pseudo_random(std::size_t n, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

}  // namespace feed_test
