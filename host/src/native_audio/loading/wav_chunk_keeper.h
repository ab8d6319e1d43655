// What the host keeps of a served RIFF/WAVE: its 12-byte RIFF header, the start of each fmt chunk
// (every reader looks at its first 40 bytes at most) and the data chunk, all its decoder and
// probes need. Other chunks (LIST, JUNK, cue points, ones no reader knows) are passed over, and
// nothing after the data chunk is wanted: a file may hold thousands of chunks of up to 4 GiB on
// either side of its data and leave them as holes that read as gigabytes of zeros. Bytes that are
// no RIFF/WAVE stream are kept as they come, for the decoders to judge. Pure logic: the fetches
// feed it, and jump over a chunk's body by a range request instead of fetching it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native_audio/loading/byte_keeper.h"

namespace native_audio {

// Chunks walked before the data chunk's before a stream is refused: as many as the search service
// walks before it refuses to index a file. Real files have a handful.
inline constexpr unsigned kMaxWavChunks = 16384;
// Bytes of a fmt chunk's body kept; a longer one is kept as a chunk of this size.
inline constexpr std::uint32_t kFmtKeptBytes = 64;

class WavChunkKeeper final : public ByteKeeper {
 public:
  void feed(std::span<const std::uint8_t> piece, const KeptBytes& keep) override;
  // What is held is kept as it came: a start too short to be judged, a chunk header or a fmt
  // chunk the stream ended inside (with its own size, as the file has it).
  void finish(const KeptBytes& keep) override;
  void skip_block() override;

  std::uint64_t offset() const override { return offset_; }
  std::uint64_t skip_left() const override { return skip_left_; }
  // None for the data and for a stream that is no RIFF/WAVE.
  std::optional<std::uint64_t> wanted() const override;
  std::uint64_t body_left() const override;
  // The data chunk has been kept to its end.
  bool done() const override { return part_ == Part::Done; }
  // More chunks before the data than kMaxWavChunks.
  const std::optional<std::string>& refusal() const override { return refusal_; }

  // The stream is a RIFF/WAVE one (known once its first 12 bytes are read).
  bool is_wave() const { return part_ != Part::Riff && part_ != Part::Rest; }
  // Where the data chunk's body begins in the file, once its header has been read.
  std::optional<std::uint64_t> data_at() const { return data_at_; }
  // Where it begins in the kept bytes.
  std::uint64_t data_kept_at() const { return data_kept_at_; }

 private:
  enum class Part { Riff, ChunkHeader, Fmt, Skip, Data, Done, Rest };
  void emit(std::span<const std::uint8_t> bytes, const KeptBytes& keep) {
    kept_ += bytes.size();
    if (holding_head_)
      head_.insert(head_.end(), bytes.begin(), bytes.end());
    else
      keep(bytes);
  }
  // Hands over the held head; `passed_over` bytes of the file before what follows it are not kept.
  void release_head(std::uint64_t passed_over, const KeptBytes& keep);
  void header_read(const KeptBytes& keep);
  void after_skip() {
    if (part_ == Part::Skip && skip_left_ == 0) part_ = Part::ChunkHeader;
  }
  // Bytes held for a chunk header: after an odd-sized chunk, one more, to tell whether its pad
  // byte is there (some writers leave it out; riff::next_chunk).
  std::size_t header_bytes() const { return after_odd_ ? 9 : 8; }
  // Hands over the held fmt chunk: as a chunk of the kept size once its end was reached, else as
  // the file has it.
  void flush_fmt(const KeptBytes& keep);

  Part part_ = Part::Riff;
  std::uint64_t offset_ = 0, skip_left_ = 0, data_left_ = 0, kept_ = 0;
  std::array<std::uint8_t, 12> held_{};  // the RIFF header or a chunk header, as it arrives
  std::size_t held_n_ = 0;
  std::array<std::uint8_t, 8 + kFmtKeptBytes> fmt_{};  // a fmt chunk's header and kept body
  std::size_t fmt_n_ = 0, fmt_want_ = 0;
  bool fmt_pending_ = false;  // the held fmt chunk waits for its end (or the stream's)
  bool after_odd_ = false;    // the chunk passed over last was of odd size
  bool fmt_pad_owed_ = false;  // the kept fmt chunk is of odd size and its pad byte is not yet kept
  unsigned chunks_ = 0;
  std::optional<std::uint64_t> riff_end_;  // as the RIFF header declares it
  // What is kept of a RIFF/WAVE stream before its data (its RIFF header and fmt chunks, a few
  // bytes each) is held until the keeper knows whether it meets the data or keeps the rest as it
  // comes; in the second case the RIFF size it hands over is the file's less what it passed over.
  std::vector<std::uint8_t> head_;
  bool holding_head_ = false;
  std::optional<std::uint64_t> data_at_;
  std::uint64_t data_kept_at_ = 0;
  std::optional<std::string> refusal_;
};

}  // namespace native_audio
