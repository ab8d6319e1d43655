// Blocks of client ids for the page's audio load requests and command sequence numbers. Each
// page takes one block of 2^32 ids; the highest block ends at 2^53 - 1 so every id survives the
// trip through a JavaScript number.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

namespace app {

class DiagPort;

inline constexpr std::uint64_t kLastClientIdBlock = 2'097'151;  // (2^53 - 1) >> 32

// Handed-out blocks of this process; 0 until the first page asks.
extern std::atomic<std::uint64_t> NEXT_CLIENT_ID_BLOCK;

// The base of a fresh block, or the exhausted error (recorded once per refused call).
std::expected<std::uint64_t, std::string> next_client_id_base(std::atomic<std::uint64_t>& counter,
                                                             DiagPort& diag);

// True when `id` lies in a block that was handed out.
bool client_id_issued(std::uint64_t id, const std::atomic<std::uint64_t>& counter);

}  // namespace app
