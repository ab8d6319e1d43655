/*
 * Reads a header window twice, once through probe_container and once by walking the RIFF chunks,
 * and builds a StreamSpec only where both readings and the declared rate agree. A failed check
 * returns its reason at once, and later steps lean on earlier ones, so their order matters. The
 * result places frame n at data_offset + n * block_align: with offset 44 and align 6, frame 100
 * starts at byte 644.
 */
#include "native_audio/loading/stream_probe.h"

#include <cstdio>
#include <cstring>

#include "native_audio/loading/media_probe.h"
#include "wire/riff_chunks.h"

namespace native_audio::streamsrc {
namespace {

// Messages are cut at 511 characters. The arguments go straight to snprintf, so each must match
// its specifier; 64-bit counts are cast to ull for %llu.
std::string fmt(const char* f, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

using ull = unsigned long long;

}  // namespace

std::expected<RiffWalk, std::string> walk_riff_chunks(std::span<const std::uint8_t> w) {
  std::optional<std::vector<std::uint8_t>> fmt_body;
  const auto riff_end = riff::declared_riff_end(w);
  std::uint64_t pos = 12;
  while (pos + 8 <= w.size()) {
    const std::uint8_t* head = w.data() + pos;
    // Held in 64 bits so that body + size cannot wrap for a chunk near 4 GiB.
    const std::uint64_t size = rd_le32(head + 4);
    const std::uint64_t body = pos + 8;
    if (std::memcmp(head, "fmt ", 4) == 0 && !fmt_body) {  // a second fmt chunk is no format of the data
      // The body is copied out, so unlike the data chunk's it must lie whole inside the window.
      if (body + size > w.size()) return std::unexpected(std::string("fmt chunk extends past the fetched header window"));
      fmt_body.emplace(w.begin() + static_cast<std::ptrdiff_t>(body), w.begin() + static_cast<std::ptrdiff_t>(body + size));
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!fmt_body) return std::unexpected(std::string("data chunk appears before fmt chunk"));
      return RiffWalk{std::move(*fmt_body), body, size};
    }
    // An odd-sized body may or may not be followed by a pad byte, so this step takes the size and
    // the declared RIFF end as well as the body's end.
    pos = riff::next_chunk_in(w, body + size, size, riff_end);
  }
  // Also reached when a large chunk before the data pushes the data header out of the window.
  return std::unexpected(std::string("no data chunk inside the fetched header window"));
}

std::expected<StreamSpec, std::string> probe_stream_header(std::span<const std::uint8_t> window,
                                                           std::uint64_t served_length, std::uint32_t declared_rate) {
  auto probed = probe_container(window);
  if (!probed) return std::unexpected("header carries no container this build can verify (" + probed.error() + ")");
  if (!probed->track) return std::unexpected(std::string("no audio track in the header"));
  const ProbedTrack& t = *probed->track;

  // Without a sample encoding there is no fixed sample width to map frames to bytes with; FLAC is
  // split off only for its message.
  if (!has_riff_wave_signature(window) || t.container != Container::RiffWave || !t.encoding) {
    if (t.container == Container::Flac)
      return std::unexpected("codec " + t.codec +
                             " is Monitoring-admitted but has no linear frame-to-byte map; refusing the native "
                             "stream so the whole-file fallback serves this file");
    return std::unexpected("codec " + t.codec +
                           " is not admitted by the Monitoring decode scope; refusing the native stream (streaming "
                           "never admits beyond its own fallback)");
  }
  const SampleEncoding enc = *t.encoding;
  if (!t.rate) return std::unexpected(std::string("header carries no readable sample rate"));
  if (*t.rate != declared_rate)
    return std::unexpected(fmt("stream declared %u Hz but the header bytes read %u Hz; refusing a disputed rate",
                               declared_rate, *t.rate));
  if (!t.channels) return std::unexpected(std::string("header carries no readable channel count"));
  const std::size_t probe_channels = *t.channels;

  auto walk = walk_riff_chunks(window);
  if (!walk) return std::unexpected(walk.error());
  // f is dereferenced below without a test of its own, so this length check has to come before the
  // parse.
  if (walk->fmt_body.size() < 16) return std::unexpected(fmt("fmt chunk too short (%zu bytes)", walk->fmt_body.size()));
  const auto f = parse_wav_fmt(walk->fmt_body);
  if (f->channels != probe_channels)
    return std::unexpected(
        fmt("channel count disagrees (fmt %u vs probe %zu); refusing", unsigned(f->channels), probe_channels));
  if (f->rate != declared_rate)
    return std::unexpected(fmt("fmt rate %u Hz disagrees with the declared %u Hz; refusing", f->rate, declared_rate));
  if (f->bits != encoding_bits(enc))
    return std::unexpected(fmt("fmt bits %u disagree with the probed codec (%u); refusing", unsigned(f->bits),
                               unsigned(encoding_bits(enc))));
  const std::size_t width = encoding_bytes(enc);
  if (f->block_align != probe_channels * width)
    return std::unexpected(fmt("block align %u disagrees with %zu ch x %zu B/sample; refusing",
                               unsigned(f->block_align), probe_channels, width));
  // Has to stay ahead of the modulo: zero channels pass the align check with a block_align of 0,
  // which would then be the divisor.
  if (probe_channels == 0 || declared_rate == 0) return std::unexpected(std::string("zero channels or zero rate; refusing"));
  if (walk->data_len == 0) return std::unexpected(std::string("empty data chunk; refusing"));
  // With align 6, 996 bytes are 166 frames, while 1000 leave 4 over and are refused.
  if (walk->data_len % f->block_align != 0)
    return std::unexpected(fmt("data length %llu is not whole frames (align %u); refusing", ull(walk->data_len),
                               unsigned(f->block_align)));
  const std::uint64_t frames = walk->data_len / f->block_align;
  // Measured against the whole file, since the data body need not lie in the window. Offset 44
  // plus 1000 bytes needs at least 1044 served; a longer file passes.
  if (walk->data_offset + walk->data_len > served_length)
    return std::unexpected(fmt("data chunk (%llu+%llu) extends past the served length %llu; refusing a truncated source",
                               ull(walk->data_offset), ull(walk->data_len), ull(served_length)));
  // The probe may give no frame count; the chunk walk's then stands alone.
  if (t.frames && *t.frames != frames)
    return std::unexpected(
        fmt("frame count disagrees (probe %llu vs chunk walk %llu); refusing", ull(*t.frames), ull(frames)));

  StreamSpec spec;
  spec.layout = layout::classify_wav_fmt(walk->fmt_body, probe_channels);
  spec.channels = probe_channels;
  spec.data_offset = walk->data_offset;
  spec.data_len = walk->data_len;
  spec.frames = frames;
  spec.rate = declared_rate;
  spec.block_align = f->block_align;
  spec.encoding = enc;
  return spec;
}

}  // namespace native_audio::streamsrc
