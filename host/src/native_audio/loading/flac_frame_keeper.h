// What the host keeps of a served FLAC: "fLaC", STREAMINFO (marked the last metadata block) and
// the frames, all its decoder needs. The other metadata blocks (padding, seek tables, pictures,
// tags, application data) are passed over: the format allows any number of them of up to 16 MiB
// each, and a file can leave them as holes that read as gigabytes of zeros. Bytes that are no
// FLAC stream are kept as they come, for the decoders to judge. Pure logic: the fetches feed it,
// and jump over a block's body by a range request instead of fetching it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "native_audio/loading/byte_keeper.h"

namespace native_audio {

// Metadata blocks walked before a stream is refused; real files have a handful.
inline constexpr unsigned kMaxFlacMetadataBlocks = 1024;

class FlacFrameKeeper final : public ByteKeeper {
 public:
  void feed(std::span<const std::uint8_t> piece, const KeptBytes& keep) override;
  // A start too short to be judged a FLAC stream is kept as it is.
  void finish(const KeptBytes& keep) override {
    if (part_ == Part::Magic && held_n_ > 0) keep(std::span(held_.data(), held_n_));
    held_n_ = 0;
  }
  // Passes over what is left of the metadata block being passed over.
  void skip_block() override {
    offset_ += skip_left_;
    skip_left_ = 0;
    after_skip();
  }

  std::uint64_t offset() const override { return offset_; }
  std::uint64_t skip_left() const override { return skip_left_; }
  // None for the frames and the rest of a stream that is kept whole.
  std::optional<std::uint64_t> wanted() const override;
  // More metadata blocks than kMaxFlacMetadataBlocks.
  const std::optional<std::string>& refusal() const override { return refusal_; }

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

}  // namespace native_audio
