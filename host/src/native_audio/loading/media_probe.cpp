/*
 * Reads the headers at the front of an audio buffer and reports the container and, for RIFF/WAVE
 * and FLAC, the rate, channels, frame count and sample shape they state. probe_container tries the
 * signatures in a fixed order and hands the bytes to probe_riff or probe_flac; AIFF and MPEG get
 * just a container and a codec name. For a WAV, parse_wav_fmt fills a WavFmt, and wav_codec_name
 * and wav_encoding both classify it through effective_tag. A rate or channel count of zero is left
 * unset, so callers test for presence.
 */
#include "native_audio/loading/media_probe.h"

#include "wire/id3v2_tag.h"
#include "wire/riff_chunks.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace native_audio {
namespace {

constexpr std::uint16_t kTagPcm = 0x0001;
constexpr std::uint16_t kTagAdpcm = 0x0002;
constexpr std::uint16_t kTagFloat = 0x0003;
constexpr std::uint16_t kTagAlaw = 0x0006;
constexpr std::uint16_t kTagMulaw = 0x0007;
constexpr std::uint16_t kTagImaAdpcm = 0x0011;
constexpr std::uint16_t kTagMp3 = 0x0055;
constexpr std::uint16_t kTagExtensible = 0xFFFE;

// Bytes 2..15 of every standard sub-format GUID (00000000-0000-0010-8000-00aa00389b71 after the tag).
constexpr std::uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The length check comes first, so a pattern that would run past the end gives false and memcmp
// stays inside the buffer.
bool starts_with(std::span<const std::uint8_t> b, std::size_t at, const char* s) {
  const std::size_t n = std::strlen(s);
  return b.size() >= at + n && std::memcmp(b.data() + at, s, n) == 0;
}

// Expects the signature to have been checked, and walks the chunks from offset 12 to the first
// data chunk. The first fmt wins; later ones are skipped. A data chunk met before any fmt ends the
// walk with no track.
std::expected<ProbeOutcome, std::string> probe_riff(std::span<const std::uint8_t> b) {
  std::optional<WavFmt> fmt;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> data;
  const auto riff_end = riff::declared_riff_end(b);
  std::uint64_t pos = 12;
  while (pos + 8 <= b.size()) {
    const std::uint8_t* head = b.data() + pos;
    const std::uint64_t size = rd_le32(head + 4);
    const std::uint64_t body = pos + 8;
    if (std::memcmp(head, "fmt ", 4) == 0 && !fmt) {
      if (body + size > b.size()) return std::unexpected(std::string("fmt chunk is truncated"));
      fmt = parse_wav_fmt(b.subspan(body, size));
      if (!fmt) return std::unexpected(std::string("fmt chunk too short"));
    } else if (std::memcmp(head, "data", 4) == 0) {
      // Only the chunk's header has to lie in b. The size is kept as declared and can reach past
      // the buffer, so whoever reads the samples must clamp it, as decode_checked does.
      data = std::make_pair(body, size);
      break;
    }
    pos = riff::next_chunk_in(b, body + size, size, riff_end);
  }
  if (!fmt) return ProbeOutcome{};  // recognised, but no track to speak of
  if (!data) return std::unexpected(std::string("RIFF/WAVE stream has no data chunk in reach"));
  ProbedTrack t;
  t.container = Container::RiffWave;
  t.codec = wav_codec_name(*fmt);
  t.encoding = wav_encoding(*fmt);
  if (fmt->rate != 0) t.rate = fmt->rate;
  std::size_t channels = fmt->channels;
  // A non-zero speaker mask sets the reported count by its set bits: 0x3F gives 6. The header's
  // own count stays in t.fmt, and decode_checked lays out frames by that one.
  if (fmt->extensible && fmt->channel_mask != 0) channels = static_cast<std::size_t>(std::popcount(fmt->channel_mask));
  if (channels != 0) t.channels = channels;
  if (fmt->block_align != 0) t.frames = data->second / fmt->block_align;
  t.fmt = fmt;
  t.data_offset = data->first;
  t.data_len = data->second;
  return ProbeOutcome{t};
}

std::expected<ProbeOutcome, std::string> probe_flac(std::span<const std::uint8_t> b) {
  // The first metadata block must be STREAMINFO (type 0, 34 bytes).
  if (b.size() < 8 + 34 || (b[4] & 0x7F) != 0)
    return std::unexpected(std::string("FLAC stream without a readable STREAMINFO block"));
  const std::uint8_t* si = b.data() + 8;
  ProbedTrack t;
  t.container = Container::Flac;
  t.codec = "flac";
  // The rate is 20 bits, then come 3 bits of channels minus one, 5 bits of sample size minus one
  // and 36 bits of total samples. Bytes 0A C4 42 F0 from si[10] give 40960 + 3136 + 4 = 44100 Hz,
  // 2 channels and 16 bits.
  const std::uint32_t rate = (std::uint32_t(si[10]) << 12) | (std::uint32_t(si[11]) << 4) | (si[12] >> 4);
  if (rate != 0) t.rate = rate;
  t.channels = static_cast<std::size_t>(((si[12] >> 1) & 0x7) + 1);
  t.flac_bits = static_cast<std::uint16_t>((((si[12] & 1) << 4) | (si[13] >> 4)) + 1);
  const std::uint64_t total = (std::uint64_t(si[13] & 0x0F) << 32) | (std::uint64_t(si[14]) << 24) |
                              (std::uint64_t(si[15]) << 16) | (std::uint64_t(si[16]) << 8) | si[17];
  // A total of 0 means the encoder did not know the length, so frames stays unset rather than
  // claiming an empty stream.
  if (total != 0) t.frames = total;
  return ProbeOutcome{t};
}

bool looks_like_mpeg(std::span<const std::uint8_t> b) {
  if (starts_with(b, 0, "ID3")) return true;
  // A frame sync (11 set bits) with a valid layer and bitrate index.
  return b.size() >= 4 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0 && (b[1] & 0x06) != 0 && (b[2] & 0xF0) != 0xF0;
}

}  // namespace

// Empty for an extensible fmt whose body was under 40 bytes or whose GUID lacks the standard tail;
// such a stream gets no encoding.
std::optional<std::uint16_t> WavFmt::effective_tag() const {
  if (format_tag == kTagExtensible) return sub_format;
  return format_tag;
}

std::optional<WavFmt> parse_wav_fmt(std::span<const std::uint8_t> body) {
  if (body.size() < 16) return std::nullopt;
  const std::uint8_t* p = body.data();
  WavFmt f;
  f.format_tag = rd_le16(p);
  f.channels = rd_le16(p + 2);
  f.rate = rd_le32(p + 4);
  f.byte_rate = rd_le32(p + 8);
  f.block_align = rd_le16(p + 12);
  f.bits = rd_le16(p + 14);
  // The extension is 24 bytes after the plain 16: its size at 16, valid bits at 18, the mask at 20
  // and the GUID at 24. The valid bits are not read, so bits remains the container width.
  if (f.format_tag == kTagExtensible && body.size() >= 40) {
    f.extensible = true;
    f.channel_mask = rd_le32(p + 20);
    if (std::memcmp(p + 26, kGuidTail, sizeof kGuidTail) == 0) f.sub_format = rd_le16(p + 24);
  }
  return f;
}

std::string wav_codec_name(const WavFmt& fmt) {
  const auto tag = fmt.effective_tag();
  char buf[48];
  if (!tag) return "wav_extensible_unknown";
  switch (*tag) {
    case kTagPcm:
      if (fmt.bits == 8) return "pcm_u8";
      std::snprintf(buf, sizeof buf, "pcm_s%ule", unsigned(fmt.bits));
      return buf;
    case kTagFloat:
      std::snprintf(buf, sizeof buf, "pcm_f%ule", unsigned(fmt.bits));
      return buf;
    case kTagAlaw: return "pcm_alaw";
    case kTagMulaw: return "pcm_mulaw";
    case kTagAdpcm: return "adpcm_ms";
    case kTagImaAdpcm: return "adpcm_ima_wav";
    case kTagMp3: return "mp3";
    default:
      std::snprintf(buf, sizeof buf, "wav_format_0x%04x", unsigned(*tag));
      return buf;
  }
}

// Narrower than wav_codec_name: 8-bit PCM, A-law and the like have a name but no encoding, and
// decode_checked refuses a WAV without one.
std::optional<SampleEncoding> wav_encoding(const WavFmt& fmt) {
  const auto tag = fmt.effective_tag();
  if (!tag) return std::nullopt;
  if (*tag == kTagPcm) {
    if (fmt.bits == 16) return SampleEncoding::I16;
    if (fmt.bits == 24) return SampleEncoding::I24;
    if (fmt.bits == 32) return SampleEncoding::I32;
  } else if (*tag == kTagFloat) {
    if (fmt.bits == 32) return SampleEncoding::F32;
    if (fmt.bits == 64) return SampleEncoding::F64;
  }
  return std::nullopt;
}

bool has_riff_wave_signature(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 12 && starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WAVE");
}

std::optional<std::size_t> flac_stream_start(std::span<const std::uint8_t> bytes) {
  constexpr unsigned kMaxId3Tags = 16;
  std::size_t at = 0;
  for (unsigned tags = 0; tags <= kMaxId3Tags; ++tags) {
    if (starts_with(bytes, at, "fLaC")) return at;
    // Also ends the search when a tag's stated size carried the position beyond the buffer, before
    // tag_bytes is given a pointer there.
    if (bytes.size() < at + id3v2::kHeaderBytes) return std::nullopt;
    const auto tag = id3v2::tag_bytes(bytes.data() + at);
    if (!tag) return std::nullopt;
    at += static_cast<std::size_t>(*tag);
  }
  return std::nullopt;
}

std::expected<ProbeOutcome, std::string> probe_container(std::span<const std::uint8_t> bytes) {
  if (has_riff_wave_signature(bytes)) return probe_riff(bytes);
  // Must precede the MPEG test, because looks_like_mpeg accepts anything that starts with "ID3"
  // and would claim a FLAC with tags in front.
  if (const auto flac = flac_stream_start(bytes)) return probe_flac(bytes.subspan(*flac));
  if (starts_with(bytes, 0, "FORM") && (starts_with(bytes, 8, "AIFF") || starts_with(bytes, 8, "AIFC"))) {
    ProbedTrack t;
    t.container = Container::Aiff;
    t.codec = "pcm_be_aiff";
    return ProbeOutcome{t};
  }
  if (looks_like_mpeg(bytes)) {
    ProbedTrack t;
    t.container = Container::Mpeg;
    t.codec = "mp3";
    return ProbeOutcome{t};
  }
  return std::unexpected(std::string("unrecognised container"));
}

}  // namespace native_audio
