// Our own container probe over served bytes: RIFF/WAVE (with the extensible fmt), native FLAC, and
// recognition of AIFF and MPEG audio so that they can be refused by name. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native_audio/loading/pcm_decode.h"

namespace native_audio {

// The fields of a fmt chunk body (little-endian; at least 16 bytes for the plain part).
struct WavFmt {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits = 0;
  // WAVE_FORMAT_EXTENSIBLE only.
  bool extensible = false;
  std::uint32_t channel_mask = 0;
  std::optional<std::uint16_t> sub_format;  // the sub-format's tag when its GUID has the standard tail

  // The format tag that decides the codec: the sub-format's for an extensible fmt.
  std::optional<std::uint16_t> effective_tag() const;
};

std::optional<WavFmt> parse_wav_fmt(std::span<const std::uint8_t> body);

// Codec name of a fmt ("pcm_s16le", "pcm_u8", "pcm_alaw", ...) and its encoding when it is one of
// the five plain shapes we can map frames to bytes for.
std::string wav_codec_name(const WavFmt& fmt);
std::optional<SampleEncoding> wav_encoding(const WavFmt& fmt);

enum class Container : std::uint8_t { RiffWave, Flac, Aiff, Mpeg };

// What the probe reports of the default track.
struct ProbedTrack {
  Container container = Container::RiffWave;
  std::string codec;                        // stable codec identifier for refusal texts
  std::optional<SampleEncoding> encoding;   // RIFF/WAVE plain PCM/float only
  std::optional<std::uint32_t> rate;        // absent when the container says 0 or nothing
  std::optional<std::size_t> channels;      // absent when 0
  std::optional<std::uint64_t> frames;      // when the container states it
  std::uint16_t flac_bits = 0;              // FLAC only
  // RIFF/WAVE only.
  std::optional<WavFmt> fmt;
  std::uint64_t data_offset = 0, data_len = 0;
};

struct ProbeOutcome {
  // None: the container was recognised but carries no audio track.
  std::optional<ProbedTrack> track;
};

// Recognises the container from the bytes alone (no file name). An error is the probe's text.
std::expected<ProbeOutcome, std::string> probe_container(std::span<const std::uint8_t> bytes);

// The RIFF/WAVE signature: at least 12 bytes, "RIFF" at 0 and "WAVE" at 8.
bool has_riff_wave_signature(std::span<const std::uint8_t> bytes);

inline std::uint16_t rd_le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t rd_le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// Where "fLaC" begins: at 0, or past the ID3v2 tags some taggers put before it (libFLAC passes
// over them itself); nothing when the bytes hold no FLAC stream there.
std::optional<std::size_t> flac_stream_start(std::span<const std::uint8_t> bytes);

}  // namespace native_audio
