#include "native_audio/loading/flac_decode.h"

#include <FLAC/stream_decoder.h>

#include <cstring>
#include <memory>
#include <optional>

namespace native_audio {
namespace {

struct Ctx {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
  std::uint32_t expected_rate = 0;
  FlacDecoded out;
  bool have_channels = false;
  std::optional<FlacFailure> failure;
  // An error met once every byte was handed over: the data stops inside a frame, unless a frame
  // still decodes after it.
  std::optional<std::string> error_at_end;
  std::uint64_t declared_frames = 0;  // STREAMINFO's total; 0 when the header does not say
};

FLAC__StreamDecoderReadStatus on_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* user) {
  auto* c = static_cast<Ctx*>(user);
  const std::size_t left = c->bytes.size() - c->pos;
  if (left == 0) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  const std::size_t n = std::min(left, *bytes);
  std::memcpy(buffer, c->bytes.data() + c->pos, n);
  c->pos += n;
  *bytes = n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus on_seek(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* user) {
  auto* c = static_cast<Ctx*>(user);
  if (offset > c->bytes.size()) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
  c->pos = static_cast<std::size_t>(offset);
  return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus on_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* user) {
  *offset = static_cast<Ctx*>(user)->pos;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus on_length(const FLAC__StreamDecoder*, FLAC__uint64* len, void* user) {
  *len = static_cast<Ctx*>(user)->bytes.size();
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool on_eof(const FLAC__StreamDecoder*, void* user) {
  auto* c = static_cast<Ctx*>(user);
  return c->pos >= c->bytes.size();
}

FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                        const FLAC__int32* const buffer[], void* user) {
  auto* c = static_cast<Ctx*>(user);
  if (c->error_at_end) {
    // Audio after the error: the damage lies inside the stream, and no frame is skipped.
    c->failure = FlacFailure{FlacFailure::Kind::DecodeFailed, *c->error_at_end, 0, 0};
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  const auto& h = frame->header;
  if (h.sample_rate != c->expected_rate) {
    c->failure = FlacFailure{FlacFailure::Kind::RateChanged, {}, h.sample_rate, c->expected_rate};
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  if (!c->have_channels) {
    c->out.channels.resize(h.channels);
    c->have_channels = true;
  } else if (h.channels != c->out.channels.size()) {
    c->failure = FlacFailure{FlacFailure::Kind::ChannelsChanged, {}, h.channels, c->out.channels.size()};
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // Signed integers of n bits scale by 2^-(n-1), computed in double so 32-bit samples stay exact.
  const double scale = 1.0 / static_cast<double>(std::uint64_t{1} << (h.bits_per_sample - 1));
  for (unsigned ch = 0; ch < h.channels; ++ch) {
    auto& v = c->out.channels[ch];
    const std::size_t base = v.size();
    v.resize(base + h.blocksize);
    for (unsigned i = 0; i < h.blocksize; ++i) v[base + i] = static_cast<float>(buffer[ch][i] * scale);
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* user) {
  if (m->type == FLAC__METADATA_TYPE_STREAMINFO)
    static_cast<Ctx*>(user)->declared_frames = m->data.stream_info.total_samples;
}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* user) {
  auto* c = static_cast<Ctx*>(user);
  if (c->failure || c->error_at_end) return;
  // The data running out inside a frame is the end of the stream, as for a reader meeting the end
  // of a file; any other error is fatal, since no frame is skipped as damaged.
  if (c->pos >= c->bytes.size())
    c->error_at_end = FLAC__StreamDecoderErrorStatusString[status];
  else
    c->failure = FlacFailure{FlacFailure::Kind::DecodeFailed, FLAC__StreamDecoderErrorStatusString[status], 0, 0};
}

// What was lost of a stream whose data stopped early, or none when it is whole.
std::optional<std::string> cut_short(const Ctx& c) {
  const std::uint64_t decoded = c.out.channels.empty() ? 0 : c.out.channels.front().size();
  const bool short_of_header = c.declared_frames > decoded;
  if (!c.error_at_end && !short_of_header) return std::nullopt;
  std::string text = "the FLAC data stops after " + std::to_string(decoded);
  text += short_of_header ? " of the " + std::to_string(c.declared_frames) + " sample frames its header declares"
                          : " sample frames";
  if (c.error_at_end) text += ", inside a frame (" + *c.error_at_end + ")";
  return text;
}

struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};

}  // namespace

std::expected<FlacDecoded, FlacFailure> decode_flac(std::span<const std::uint8_t> bytes, std::uint32_t expected_rate) {
  std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> dec(FLAC__stream_decoder_new());
  if (!dec) return std::unexpected(FlacFailure{FlacFailure::Kind::NoDecoder, "could not allocate a FLAC decoder", 0, 0});
  FLAC__stream_decoder_set_md5_checking(dec.get(), false);
  Ctx ctx;
  ctx.bytes = bytes;
  ctx.expected_rate = expected_rate;
  ctx.out.rate = expected_rate;
  const auto init = FLAC__stream_decoder_init_stream(dec.get(), on_read, on_seek, on_tell, on_length, on_eof, on_write,
                                                     on_metadata, on_error, &ctx);
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return std::unexpected(FlacFailure{FlacFailure::Kind::NoDecoder, FLAC__StreamDecoderInitStatusString[init], 0, 0});
  const bool ok = FLAC__stream_decoder_process_until_end_of_stream(dec.get());
  if (ctx.failure) return std::unexpected(std::move(*ctx.failure));
  if (!ok) {
    const auto state = FLAC__stream_decoder_get_state(dec.get());
    // Running out of bytes mid-frame ends the stream; what was decoded before stays.
    if (state != FLAC__STREAM_DECODER_END_OF_STREAM)
      return std::unexpected(
          FlacFailure{FlacFailure::Kind::DecodeFailed, FLAC__StreamDecoderStateString[state], 0, 0});
  }
  FLAC__stream_decoder_finish(dec.get());
  ctx.out.cut_short = cut_short(ctx);
  return std::move(ctx.out);
}

}  // namespace native_audio
