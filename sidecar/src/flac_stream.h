// A FLAC file as libFLAC is handed it: "fLaC", the STREAMINFO block, then the
// frames. The other metadata blocks (padding, seek tables, pictures, tags,
// application data) are passed over by their 4-byte headers and never read:
// the format allows any number of them, of up to 16 MiB each, and libFLAC,
// given the file itself, reads through every one before the first frame. Our
// readers want nothing from them but the tags, which the probe reads itself.
#pragma once
#include <FLAC/stream_decoder.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace sidecar {

// Metadata blocks walked before a file is refused; real files have a handful.
inline constexpr unsigned kMaxFlacMetadataBlocks = 1024;

inline constexpr size_t kFlacStreamInfoBytes = 34;

// ID3v2 tags passed over before "fLaC" (taggers put one there; libFLAC passes over them too).
inline constexpr unsigned kMaxId3Tags = 16;

// Where "fLaC" begins in the file open at `fd`: at its start or just after the
// ID3v2 tags before it; nothing when it is no FLAC file.
std::optional<uint64_t> flac_stream_start(int fd);

// Where a FLAC file's parts lie, from the headers of its metadata blocks.
struct FlacLayout {
  std::array<unsigned char, kFlacStreamInfoBytes> streaminfo{};
  struct Block {
    uint64_t body = 0;  // offset of its first byte
    uint32_t size = 0;
  };
  std::optional<Block> tags;  // the first VORBIS_COMMENT block
  uint64_t first_frame = 0;   // just past the last metadata block
};

// Walks the metadata of the FLAC file open at `fd` (from its "fLaC" on, past any ID3v2 tags),
// reading 4 bytes per block and STREAMINFO's 34. Refuses, with the reason, a
// file whose first block is no STREAMINFO, whose metadata runs past its end or
// does not end within kMaxFlacMetadataBlocks.
std::expected<FlacLayout, std::string> read_flac_layout(int fd);

// A libFLAC decoder handed the file at `fd` as "fLaC", STREAMINFO (marked the
// last block) and the frames from the layout's first frame on: offsets, seeks
// and the length it sees are those of that stream.
class FlacFrameDecoder {
 public:
  // Walks the file's metadata (read_flac_layout) and initialises the decoder;
  // `write` is called with `data` for each frame.
  static std::expected<std::unique_ptr<FlacFrameDecoder>, std::string> open(int fd, FLAC__StreamDecoderWriteCallback write,
                                                                          void* data);
  FlacFrameDecoder(const FlacFrameDecoder&) = delete;
  FlacFrameDecoder& operator=(const FlacFrameDecoder&) = delete;

  FLAC__StreamDecoder* get() const { return decoder_.get(); }

 private:
  FlacFrameDecoder(int fd, const FlacLayout& layout, FLAC__StreamDecoderWriteCallback write, void* data);

  static FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* self);
  static FLAC__StreamDecoderSeekStatus on_seek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* self);
  static FLAC__StreamDecoderTellStatus on_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* self);
  static FLAC__StreamDecoderLengthStatus on_length(const FLAC__StreamDecoder*, FLAC__uint64* length, void* self);
  static FLAC__bool on_eof(const FLAC__StreamDecoder*, void* self);
  static FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const buffer[], void* self);
  static void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata*, void*) {}
  static void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

  int fd_;
  uint64_t first_frame_;
  std::array<unsigned char, 4 + 4 + kFlacStreamInfoBytes> head_{};  // what the decoder reads before the frames
  uint64_t pos_ = 0;    // in the stream the decoder sees
  bool ended_ = false;  // the last read met the end of the file
  FLAC__StreamDecoderWriteCallback write_;
  void* data_;
  // Last, so that it goes first: deleting it may still call back.
  std::unique_ptr<FLAC__StreamDecoder, void (*)(FLAC__StreamDecoder*)> decoder_;
};

}  // namespace sidecar
