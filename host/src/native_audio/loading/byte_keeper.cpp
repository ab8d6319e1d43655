/*
 * Drives a ByteKeeper through a served file by range reads, and gives keepers two helpers for
 * consuming a piece. One loop serves both entry points: it asks the keeper where it stands, jumps
 * a part or reads and feeds the next range, then asks again. The position lives in the keeper, so
 * read_kept_rest can go on where read_kept_head stopped.
 */
#include "native_audio/loading/byte_keeper.h"

#include <algorithm>
#include <cstring>

namespace native_audio {
namespace {

// A header past what was read is fetched with this much after it, so that runs of small parts
// cost one read, not one each.
constexpr std::uint64_t kHeaderReadBytes = 4096;

enum class Until { Body, End };

std::expected<void, KeptRestFailure> read_kept(ByteKeeper& keeper, std::uint64_t total, const RangeRead& read,
                                               const KeptBytes& keep,
                                               std::optional<std::chrono::steady_clock::time_point> deadline,
                                               Until until) {
  using Kind = KeptRestFailure::Kind;
  for (;;) {
    if (keeper.refusal()) return std::unexpected(KeptRestFailure{Kind::Refused, *keeper.refusal()});
    const std::uint64_t at = keeper.offset();
    if (keeper.skip_left() > 0) {
      // A part that runs past the end of the file ends the stream inside it.
      if (keeper.skip_left() > total - std::min(at, total)) break;
      keeper.skip_block();
      continue;
    }
    if (at >= total || keeper.done()) break;
    const auto wanted = keeper.wanted();
    if (!wanted && until == Until::Body) return {};
    // Checked before each read only: a read under way is not cut short, and jumps cost no time
    // check.
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      return std::unexpected(KeptRestFailure{Kind::TimedOut, "timed out"});
    // A header wanting 10 bytes is read as 4096, a body of 20 MiB as 8, 8 and 4; neither goes past
    // the end of the file.
    const std::uint64_t n = std::min({wanted ? std::max(*wanted, kHeaderReadBytes) : keeper.body_left(),
                                      kFramePieceBytes, total - at});
    auto bytes = read(at, n);
    if (!bytes) return std::unexpected(KeptRestFailure{Kind::ReadFailed, bytes.error()});
    keeper.feed(*bytes, keep);
  }
  // A head read leaves the keeper unfinished even if the stream ended before a body.
  if (until == Until::End) keeper.finish(keep);
  return {};
}

}  // namespace

// Needs held_n <= need <= held.size(), or the subtraction wraps. With need 10, 6 held and a piece
// of 7, it takes 4, leaves 3 in `piece` and answers true.
bool hold_bytes(std::span<std::uint8_t> held, std::size_t& held_n, std::size_t need,
                std::span<const std::uint8_t>& piece, std::uint64_t& offset) {
  const std::size_t n = std::min(need - held_n, piece.size());
  std::memcpy(held.data() + held_n, piece.data(), n);
  held_n += n;
  offset += n;
  piece = piece.subspan(n);
  return held_n == need;
}

// With 5000 left and a piece of 4096, 904 stay for the next piece.
void pass_over(std::uint64_t& left, std::span<const std::uint8_t>& piece, std::uint64_t& offset) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
  offset += n;
  left -= n;
  piece = piece.subspan(n);
}

std::expected<void, KeptRestFailure> read_kept_head(ByteKeeper& keeper, std::uint64_t total, const RangeRead& read,
                                                    const KeptBytes& keep,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  return read_kept(keeper, total, read, keep, deadline, Until::Body);
}

std::expected<void, KeptRestFailure> read_kept_rest(ByteKeeper& keeper, std::uint64_t total, const RangeRead& read,
                                                    const KeptBytes& keep,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline) {
  return read_kept(keeper, total, read, keep, deadline, Until::End);
}

}  // namespace native_audio
