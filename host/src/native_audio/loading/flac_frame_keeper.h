// What the host keeps of a served FLAC: "fLaC", STREAMINFO (marked the last metadata block) and
// the frames, all its decoder needs. The other metadata blocks (padding, seek tables, pictures,
// tags, application data) are passed over: the format allows any number of them of up to 16 MiB
// each, and a file can leave them as holes that read as gigabytes of zeros. Bytes that are no
// FLAC stream are kept as they come, for the decoders to judge. Pure logic: the fetches feed it,
// and jump over a block's body by a range request instead of fetching it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace native_audio {

// Metadata blocks walked before a stream is refused; real files have a handful.
inline constexpr unsigned kMaxFlacMetadataBlocks = 1024;

using KeptBytes = std::function<void(std::span<const std::uint8_t>)>;

class FlacFrameKeeper {
 public:
  // Takes the stream's next bytes (those at offset()), handing what is kept to `keep`.
  void feed(std::span<const std::uint8_t> piece, const KeptBytes& keep);
  // The stream has ended: a start too short to be judged a FLAC stream is kept as it is.
  void finish(const KeptBytes& keep) {
    if (part_ == Part::Magic && held_n_ > 0) keep(std::span(held_.data(), held_n_));
    held_n_ = 0;
  }
  // Passes over what is left of the metadata block being passed over, without its bytes.
  void skip_block() {
    offset_ += skip_left_;
    skip_left_ = 0;
    after_skip();
  }

  std::uint64_t offset() const { return offset_; }
  // Bytes of the block being passed over that are still to come.
  std::uint64_t skip_left() const { return skip_left_; }
  // Bytes the keeper needs before it knows what comes next; none for the frames and the rest of
  // a stream that is kept whole.
  std::optional<std::uint64_t> wanted() const;
  // Why the stream is not read: more metadata blocks than kMaxFlacMetadataBlocks.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  enum class Part { Magic, BlockHeader, StreamInfo, Skip, Rest };
  void after_skip() {
    if (part_ == Part::Skip && skip_left_ == 0) part_ = last_ ? Part::Rest : Part::BlockHeader;
  }
  void header_read(const KeptBytes& keep);

  Part part_ = Part::Magic;
  std::uint64_t offset_ = 0, skip_left_ = 0;
  std::array<std::uint8_t, 34> held_{};  // the magic, a block header or STREAMINFO, as it arrives
  std::size_t held_n_ = 0;
  unsigned blocks_ = 0;
  bool last_ = false;      // the block being read or passed over ends the metadata
  std::uint32_t block_size_ = 0;
  std::optional<std::string> refusal_;
};

// A range read of the served file: exactly `length` bytes from `offset`, or why not.
using RangeRead = std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::uint64_t offset,
                                                                                      std::uint64_t length)>;

// Largest range read of the frames.
inline constexpr std::uint64_t kFramePieceBytes = 8u << 20;

struct KeptRestFailure {
  enum class Kind { Refused, ReadFailed, TimedOut };
  Kind kind = Kind::ReadFailed;
  std::string text;  // the keeper's refusal or the failed read's text
};

// Reads the rest of a served file of `total` bytes through `keeper` with range reads: a block it
// passes over is jumped, each further block header read alone, the frames in pieces of at most
// kFramePieceBytes, and the keeper finished. No read begins once `deadline` has passed.
std::expected<void, KeptRestFailure> read_kept_rest(FlacFrameKeeper& keeper, std::uint64_t total, const RangeRead& read,
                                                    const KeptBytes& keep,
                                                    std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace native_audio
