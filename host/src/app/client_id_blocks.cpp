/*
 * Hands out client id blocks from an atomic counter and tells whether an id's block was handed
 * out.
 */
#include "app/client_id_blocks.h"

#include "app/diag_port.h"

namespace app {

std::atomic<std::uint64_t> NEXT_CLIENT_ID_BLOCK{0};

std::expected<std::uint64_t, std::string> next_client_id_base(std::atomic<std::uint64_t>& counter,
                                                             DiagPort& diag) {
    std::uint64_t cur = counter.load();
    while (cur < kLastClientIdBlock) {
        // A failed exchange reloads cur, so the limit is checked again before the next try.
        // Counter 0 becomes 1 and gives base 4294967296.
        if (counter.compare_exchange_weak(cur, cur + 1)) return (cur + 1) << 32;
    }
    diag.emit(kLevelError, "native_audio.client_id_blocks_exhausted",
              "the client id block space is exhausted; native playback is refused for this page (SONVEX-204)", {});
    return std::unexpected(std::string("native_audio_client_id_base: the client id block space is exhausted"));
}

bool client_id_issued(std::uint64_t id, const std::atomic<std::uint64_t>& counter) {
    std::uint64_t block = id >> 32;
    // Block 0 is never issued, because the first base is already 1 << 32.
    return block != 0 && block <= counter.load();
}

}  // namespace app
