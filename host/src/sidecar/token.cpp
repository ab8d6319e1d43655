/*
 * Draws bytes from the kernel's random source, spells them as hex, and keeps two such strings for
 * the life of the process. Each is a function-local static, so concurrent first calls still
 * produce one value and later calls return the same string.
 */
#include "sidecar/token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace sidecar {

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        // getrandom may deliver fewer bytes than asked, so each round continues at got. A request
        // for 0 bytes skips the loop and gives an empty string.
        ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // No weaker fallback: a predictable token would let any local process talk to the
            // search service.
            std::fprintf(stderr, "random source failed (errno %d)\n", errno);
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (unsigned char b : raw) {
        // High half first: the byte 0xAF becomes "af".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

namespace sidecar_token {
const std::string& TOKEN() {
    static const std::string token = random_hex(32);
    return token;
}
}  // namespace sidecar_token

namespace sidecar_identity::run_id {
const std::string& RUN() {
    static const std::string run = random_hex(16);
    return run;
}
}  // namespace sidecar_identity::run_id

}  // namespace sidecar
