/*
 * Finds where a FLAC file's metadata ends and decodes the audio with libFLAC without showing it
 * the rest of that metadata. read_flac_layout walks the block headers; FlacFrameDecoder then
 * presents a made-up stream, a short head with the marker and stream info followed straight by the
 * file's bytes from the first frame. pos_ counts in that made-up stream, and the read, seek, tell
 * and length callbacks must agree on it. Reads use pread at explicit offsets, so the descriptor's
 * own position is neither used nor moved.
 */
#include "flac_stream.h"

#include "wire/id3v2_tag.h"

#include <FLAC/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sidecar {
namespace {

constexpr size_t kBlockHeaderBytes = 4;

struct BlockHeader {
  bool last = false;
  unsigned type = 0;
  uint32_t size = 0;
};
// The top bit of the first byte marks the last block, the other seven hold the type, and the size
// is 24 bits, high byte first: 84 00 01 00 is a last block of type 4 with 256 bytes.
BlockHeader parse_block_header(const unsigned char* h) {
  return {(h[0] & 0x80) != 0, unsigned(h[0] & 0x7F), (uint32_t(h[1]) << 16) | (uint32_t(h[2]) << 8) | h[3]};
}

// Reads up to `n` bytes at `offset`; the count read, or -1.
ssize_t read_at(int fd, void* into, size_t n, uint64_t offset) {
  for (;;) {
    const ssize_t got = ::pread(fd, into, n, off_t(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

// A short read is continued where it stopped. End of file and a read error both give false, with
// the buffer perhaps partly filled.
bool read_exactly(int fd, void* into, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = read_at(fd, static_cast<unsigned char*>(into) + done, n - done, offset + done);
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

// A failed fstat gives 0, as an empty file does, and read_flac_layout then refuses the file.
uint64_t file_size(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

const std::string kPastTheEnd = "FLAC header: a metadata block runs past the end of the file";

}  // namespace

std::optional<uint64_t> flac_stream_start(int fd) {
  const uint64_t size = file_size(fd);
  uint64_t pos = 0;
  // Up to kMaxId3Tags tags are skipped; the extra round looks for the marker after the last of
  // them.
  for (unsigned tags = 0; tags <= kMaxId3Tags; ++tags) {
    unsigned char h[id3v2::kHeaderBytes];
    if (!read_exactly(fd, h, 4, pos)) return std::nullopt;
    if (std::memcmp(h, "fLaC", 4) == 0) return pos;
    if (std::memcmp(h, "ID3", 3) != 0 || !read_exactly(fd, h, sizeof h, pos)) return std::nullopt;
    const auto tag = id3v2::tag_bytes(h);
    if (!tag) return std::nullopt;
    pos += *tag;
    if (pos > size) return std::nullopt;
  }
  return std::nullopt;
}

std::expected<FlacLayout, std::string> read_flac_layout(int fd) {
  const uint64_t size = file_size(fd);
  const auto start = flac_stream_start(fd);
  if (!start) return std::unexpected("not a FLAC file");
  unsigned char head[4 + kBlockHeaderBytes + kFlacStreamInfoBytes];
  if (!read_exactly(fd, head, sizeof head, *start)) return std::unexpected("FLAC header: unreadable stream info");
  BlockHeader block = parse_block_header(head + 4);
  // A longer stream info block is accepted: the known part is copied and the walk goes on from the
  // size it declares.
  if (block.type != FLAC__METADATA_TYPE_STREAMINFO || block.size < kFlacStreamInfoBytes)
    return std::unexpected("FLAC header: unreadable stream info");
  FlacLayout layout;
  std::copy_n(head + 8, kFlacStreamInfoBytes, layout.streaminfo.begin());
  uint64_t pos = *start + 8 + uint64_t(block.size);
  // The count starts at 1 for the stream info block, so exactly kMaxFlacMetadataBlocks blocks pass
  // and one more is refused.
  for (unsigned walked = 1; !block.last; ++walked) {
    if (walked == kMaxFlacMetadataBlocks)
      return std::unexpected("FLAC header: more than " + std::to_string(kMaxFlacMetadataBlocks) + " metadata blocks");
    unsigned char h[kBlockHeaderBytes];
    if (!read_exactly(fd, h, sizeof h, pos)) return std::unexpected(kPastTheEnd);
    block = parse_block_header(h);
    // The first comment block wins, and its offset is that of the body, past the block header.
    if (block.type == FLAC__METADATA_TYPE_VORBIS_COMMENT && !layout.tags)
      layout.tags = FlacLayout::Block{pos + kBlockHeaderBytes, block.size};
    pos += kBlockHeaderBytes + block.size;
  }
  // The walk reads headers, not bodies, so a last block cut short shows only here. Ending exactly
  // at the file's end is accepted.
  if (pos > size) return std::unexpected(kPastTheEnd);
  layout.first_frame = pos;
  return layout;
}

FlacFrameDecoder::FlacFrameDecoder(int fd, const FlacLayout& layout, FLAC__StreamDecoderWriteCallback write, void* data)
    : fd_(fd),
      first_frame_(layout.first_frame),
      write_(write),
      data_(data),
      decoder_(FLAC__stream_decoder_new(), FLAC__stream_decoder_delete) {
  // The last-block flag is set whatever the file had, so libFLAC expects frames right after the
  // stream info.
  const unsigned char marker[8] = {'f', 'L', 'a', 'C', 0x80 | FLAC__METADATA_TYPE_STREAMINFO, 0, 0, kFlacStreamInfoBytes};
  std::copy(std::begin(marker), std::end(marker), head_.begin());
  std::copy(layout.streaminfo.begin(), layout.streaminfo.end(), head_.begin() + 8);
}

std::expected<std::unique_ptr<FlacFrameDecoder>, std::string> FlacFrameDecoder::open(
    int fd, FLAC__StreamDecoderWriteCallback write, void* data) {
  auto layout = read_flac_layout(fd);
  if (!layout) return std::unexpected(layout.error());
  std::unique_ptr<FlacFrameDecoder> d(new FlacFrameDecoder(fd, *layout, write, data));
  // libFLAC hands this object's address back to the callbacks, so the object must stay where it
  // is; moving the unique_ptr does not disturb that.
  if (!d->decoder_ ||
      FLAC__stream_decoder_init_stream(d->decoder_.get(), on_read, on_seek, on_tell, on_length, on_eof, on_write,
                                       on_metadata, on_error, d.get()) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return std::unexpected("FLAC decoder init failed");
  return d;
}

FLAC__StreamDecoderReadStatus FlacFrameDecoder::on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                                        void* self) {
  auto* s = static_cast<FlacFrameDecoder*>(self);
  // A zero-byte pread returns 0, which below would pass for the end of the stream.
  if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  if (s->pos_ < s->head_.size()) {
    const size_t n = std::min(*bytes, size_t(s->head_.size() - s->pos_));
    std::memcpy(buffer, s->head_.data() + s->pos_, n);
    s->pos_ += n;
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
  // With a 42-byte head, pos_ 142 reads at first_frame_ + 100.
  const ssize_t got = read_at(s->fd_, buffer, *bytes, s->first_frame_ + (s->pos_ - s->head_.size()));
  if (got < 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  *bytes = size_t(got);
  s->pos_ += uint64_t(got);
  s->ended_ = got == 0;
  return s->ended_ ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus FlacFrameDecoder::on_seek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* self) {
  auto* s = static_cast<FlacFrameDecoder*>(self);
  // Any offset is accepted; one past the end shows up as an empty read, which sets ended_ again.
  s->pos_ = offset;
  s->ended_ = false;
  return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus FlacFrameDecoder::on_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* self) {
  *offset = static_cast<FlacFrameDecoder*>(self)->pos_;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus FlacFrameDecoder::on_length(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                                            void* self) {
  auto* s = static_cast<FlacFrameDecoder*>(self);
  // The length is that of the made-up stream: a 42-byte head, a first frame at 5000 and 105000
  // bytes on disk give 100042.
  const uint64_t size = file_size(s->fd_);
  *length = s->head_.size() + (size > s->first_frame_ ? size - s->first_frame_ : 0);
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

// True only once a read has found nothing more, not on merely reaching the last byte.
FLAC__bool FlacFrameDecoder::on_eof(const FLAC__StreamDecoder*, void* self) {
  return static_cast<FlacFrameDecoder*>(self)->ended_;
}

FLAC__StreamDecoderWriteStatus FlacFrameDecoder::on_write(const FLAC__StreamDecoder* decoder, const FLAC__Frame* frame,
                                                          const FLAC__int32* const buffer[], void* self) {
  auto* s = static_cast<FlacFrameDecoder*>(self);
  // The caller's function gets its own data pointer, not this object, and its status goes back to
  // libFLAC unchanged.
  return s->write_(decoder, frame, buffer, s->data_);
}

}  // namespace sidecar
