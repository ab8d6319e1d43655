#include "native_audio/loading/wav_chunk_keeper.h"

#include "wire/riff_chunks.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace native_audio {
namespace {

constexpr std::size_t kRiffHeaderBytes = 12;
constexpr std::size_t kChunkHeaderBytes = 8;


}  // namespace

std::optional<std::uint64_t> WavChunkKeeper::wanted() const {
  if (refusal_) return 0;
  switch (part_) {
    case Part::Riff: return kRiffHeaderBytes - held_n_;
    case Part::ChunkHeader: return header_bytes() - held_n_;
    case Part::Fmt: return fmt_want_ - fmt_n_;
    case Part::Skip: return 0;
    case Part::Data:
    case Part::Done:
    case Part::Rest: return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t WavChunkKeeper::body_left() const {
  if (part_ == Part::Data) return data_left_;
  if (part_ == Part::Done) return 0;
  return ByteKeeper::body_left();
}

void WavChunkKeeper::skip_block() {
  offset_ += skip_left_;
  skip_left_ = 0;
  after_skip();
}

void WavChunkKeeper::release_head(std::uint64_t passed_over, const KeptBytes& keep) {
  if (!holding_head_) return;
  holding_head_ = false;
  // Where a reader finds a chunk after an odd-sized one without its pad byte depends on how far
  // the RIFF chunk's declared end lies ahead. The rest of the file is kept from a place that lies
  // `passed_over` bytes earlier in the kept bytes than in the file; the RIFF chunk ends that much
  // earlier too, so every reader meets in them the distances it meets in the file. (Nothing
  // fits where the file's RIFF chunk ends before that place; nothing fits in the kept bytes'
  // RIFF chunk of 4 bytes either.)
  if (passed_over > 0 && riff_end_) {
    const std::uint64_t size = *riff_end_ - 8;
    const auto kept_size = static_cast<std::uint32_t>(size > passed_over ? size - passed_over : 4);
    for (int i = 0; i < 4; ++i) head_[4 + i] = static_cast<std::uint8_t>(kept_size >> (8 * i));
  }
  keep(head_);
  std::vector<std::uint8_t>().swap(head_);
}

void WavChunkKeeper::flush_fmt(const KeptBytes& keep) {
  fmt_pending_ = false;
  if (part_ == Part::Fmt || skip_left_ > 0) {
    // The stream ended inside the chunk: as much of it as came, with the size the file gives it.
    emit(std::span(fmt_.data(), fmt_n_), keep);
    return;
  }
  const auto size = static_cast<std::uint32_t>(fmt_n_ - kChunkHeaderBytes);
  const std::uint8_t le[4] = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                              static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
  std::memcpy(fmt_.data() + 4, le, 4);
  emit(std::span(fmt_.data(), fmt_n_), keep);
  // Its pad byte goes with it only where the file has one, which the next chunk's header tells.
  fmt_pad_owed_ = (size & 1) != 0;
}

void WavChunkKeeper::header_read(const KeptBytes& keep) {
  held_n_ = 0;
  if (++chunks_ > kMaxWavChunks) {
    refusal_ = "the WAV holds more than " + std::to_string(kMaxWavChunks) + " chunks before its data";
    return;
  }
  const std::uint32_t size = riff::le32_at(held_.data() + 4);
  if (std::memcmp(held_.data(), "fmt ", 4) == 0) {
    std::memcpy(fmt_.data(), held_.data(), kChunkHeaderBytes);
    fmt_n_ = kChunkHeaderBytes;
    fmt_want_ = kChunkHeaderBytes + std::min(size, kFmtKeptBytes);
    fmt_pending_ = true;
    part_ = Part::Fmt;
    return;
  }
  if (std::memcmp(held_.data(), "data", 4) == 0) {
    release_head(0, keep);
    emit(std::span(held_.data(), kChunkHeaderBytes), keep);
    data_at_ = offset_;
    data_kept_at_ = kept_;
    data_left_ = size;
    part_ = size > 0 ? Part::Data : Part::Done;
    return;
  }
  part_ = Part::Skip;
  skip_left_ = size;  // and its pad byte, when an odd-sized chunk has one (header_bytes)
  after_odd_ = (size & 1) != 0;
  after_skip();
}

void WavChunkKeeper::feed(std::span<const std::uint8_t> piece, const KeptBytes& keep) {
  while (!piece.empty() && !refusal_) {
    // A fmt chunk passed over to its end is handed over before what follows it.
    if (fmt_pending_ && part_ == Part::ChunkHeader) flush_fmt(keep);
    switch (part_) {
      case Part::Done: offset_ += piece.size(); return;
      case Part::Rest:
      case Part::Data: {
        const std::size_t n = part_ == Part::Rest
                                  ? piece.size()
                                  : static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, piece.size()));
        emit(piece.first(n), keep);
        offset_ += n;
        piece = piece.subspan(n);
        if (part_ == Part::Data && (data_left_ -= n) == 0) part_ = Part::Done;
        continue;
      }
      case Part::Skip:
        pass_over(skip_left_, piece, offset_);
        after_skip();
        continue;
      case Part::Fmt: {
        if (!hold_bytes(fmt_, fmt_n_, fmt_want_, piece, offset_)) return;
        const std::uint32_t size = riff::le32_at(fmt_.data() + 4);
        part_ = Part::Skip;
        skip_left_ = std::uint64_t(size) - (fmt_n_ - kChunkHeaderBytes);
        after_odd_ = (size & 1) != 0;
        after_skip();
        continue;
      }
      case Part::Riff:
      case Part::ChunkHeader: break;
    }
    if (!hold_bytes(held_, held_n_, part_ == Part::Riff ? kRiffHeaderBytes : header_bytes(), piece, offset_)) return;
    if (part_ == Part::ChunkHeader) {
      if (!after_odd_) {
        header_read(keep);
        continue;
      }
      after_odd_ = false;
      const bool owed = std::exchange(fmt_pad_owed_, false);
      const std::uint64_t end = offset_ - held_n_;
      if (riff::next_chunk(std::span(held_.data(), held_n_), end, 1, riff_end_) == end + 1) {
        // The pad byte: kept after a kept fmt chunk, else passed over. Kept as a zero, which no
        // reader takes for the start of a chunk, whatever the file has there and whatever
        // follows it in the kept bytes.
        static constexpr std::uint8_t kZero[1] = {0};
        if (owed) emit(kZero, keep);
        std::memmove(held_.data(), held_.data() + 1, kChunkHeaderBytes);
        header_read(keep);
        continue;
      }
      // No pad byte. Where a chunk starts after such a chunk is a guess a reader makes from the
      // bytes around it and the RIFF chunk's end; kept as the file has them from here on (and the
      // RIFF size as far ahead as in the file), they lead every reader to the guess it makes of
      // the file. A file that leaves pads out is rare, and only it is fetched whole past that
      // point.
      release_head(end - kept_, keep);
      emit(std::span(held_.data(), held_n_), keep);
      held_n_ = 0;
      part_ = Part::Rest;
      continue;
    }
    const bool wave = std::memcmp(held_.data(), "RIFF", 4) == 0 && std::memcmp(held_.data() + 8, "WAVE", 4) == 0;
    if (wave) {
      riff_end_ = riff::declared_riff_end(riff::le32_at(held_.data() + 4));
      holding_head_ = true;
    }
    emit(std::span(held_.data(), kRiffHeaderBytes), keep);
    held_n_ = 0;
    part_ = wave ? Part::ChunkHeader : Part::Rest;
  }
}

void WavChunkKeeper::finish(const KeptBytes& keep) {
  if (fmt_pending_) flush_fmt(keep);
  release_head(0, keep);
  if (held_n_ > 0) emit(std::span(held_.data(), held_n_), keep);
  held_n_ = 0;
}

}  // namespace native_audio
