/*
 * Walks a FLAC byte stream as a small state machine, from the magic through block headers and
 * STREAMINFO to the frames, and hands on just the parts worth keeping. Pieces may be cut anywhere:
 * feed gathers each fixed-size unit in held_ across calls, and header_read picks the state that
 * follows a block header.
 */
#include "native_audio/loading/flac_frame_keeper.h"

#include <algorithm>
#include <cstring>

namespace native_audio {
namespace {

constexpr std::size_t kBlockHeaderBytes = 4;
constexpr std::size_t kStreamInfoBytes = 34;

}  // namespace

std::optional<std::uint64_t> FlacFrameKeeper::wanted() const {
  if (refusal_) return 0;
  switch (part_) {
    case Part::Magic:
    case Part::BlockHeader: return kBlockHeaderBytes - held_n_;
    case Part::StreamInfo: return kStreamInfoBytes - held_n_;
    case Part::Skip: return 0;
    case Part::Rest: return std::nullopt;
  }
  return std::nullopt;
}

void FlacFrameKeeper::header_read(const KeptBytes& keep) {
  ++blocks_;
  last_ = (held_[0] & 0x80) != 0;
  const unsigned type = held_[0] & 0x7F;
  // The length is 24 bits, big-endian: the bytes 84 00 01 00 give last_ true, type 4 and size 256.
  const std::uint32_t size = (std::uint32_t(held_[1]) << 16) | (std::uint32_t(held_[2]) << 8) | held_[3];
  if (blocks_ == 1) {
    if (type != 0 || size < kStreamInfoBytes) {
      // No STREAMINFO first: not a stream the decoder reads; it is kept as it is, for it to judge.
      keep(std::span(held_.data(), kBlockHeaderBytes));
      part_ = Part::Rest;
      return;
    }
    // The length is rewritten to 34 and the last-block bit set, because the blocks after this one
    // are dropped and the frames must follow directly.
    static constexpr std::uint8_t kLastStreamInfo[kBlockHeaderBytes] = {0x80, 0, 0, kStreamInfoBytes};
    keep(kLastStreamInfo);
    block_size_ = size;
    part_ = Part::StreamInfo;
    return;
  }
  if (blocks_ > kMaxFlacMetadataBlocks) {
    refusal_ = "the FLAC stream holds more than " + std::to_string(kMaxFlacMetadataBlocks) + " metadata blocks";
    return;
  }
  part_ = Part::Skip;
  skip_left_ = size;
  // An empty block leaves Skip at once, for the next header or, when last_ is set, for the frames.
  after_skip();
}

void FlacFrameKeeper::feed(std::span<const std::uint8_t> piece, const KeptBytes& keep) {
  while (!piece.empty() && !refusal_) {
    if (part_ == Part::Rest) {
      keep(piece);
      offset_ += piece.size();
      return;
    }
    if (part_ == Part::Skip) {
      pass_over(skip_left_, piece, offset_);
      after_skip();
      continue;
    }
    const std::size_t need = part_ == Part::StreamInfo ? kStreamInfoBytes : kBlockHeaderBytes;
    if (!hold_bytes(held_, held_n_, need, piece, offset_)) return;
    held_n_ = 0;
    if (part_ == Part::Magic) {
      keep(std::span(held_.data(), kBlockHeaderBytes));
      part_ = std::memcmp(held_.data(), "fLaC", 4) == 0 ? Part::BlockHeader : Part::Rest;
    } else if (part_ == Part::BlockHeader) {
      header_read(keep);
    } else {
      keep(std::span(held_.data(), kStreamInfoBytes));
      part_ = Part::Skip;
      // Cannot wrap, since header_read lets only a size of at least 34 through; a size of 40
      // leaves 6 bytes to pass over.
      skip_left_ = block_size_ - kStreamInfoBytes;
      after_skip();
    }
  }
}

}  // namespace native_audio
