/*
 * Decodes served audio to planar float, but only once the bytes themselves prove a lossless shape
 * and the sample rate the server declared. parse_declared_rate turns the header text into that
 * rate, and verify_and_decode_scoped takes it with the bytes. decode_checked then probes, checks
 * the shape, compares the rates, decodes and rejects an empty result, in that order; the first
 * check to fail picks the error code. Loss that still leaves samples is reported as damage beside
 * them, not as an error.
 */
#include "native_audio/loading/served_audio.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "native_audio/loading/flac_decode.h"
#include "native_audio/loading/media_probe.h"
#include "native_audio/loading/pcm_decode.h"

namespace native_export {
namespace {

using native_audio::Container;

// Output beyond 511 characters is cut off by snprintf, so this is for short texts with numbers in
// them.
std::string fmt(const char* f, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

// Messages embed library texts, so they are built with string concatenation, not a fixed buffer.
NativeExportError err(ExportCode code, std::string message) { return {code, std::move(message)}; }

// The monitoring flag changes nothing but the code and wording of the shape refusal; the same
// files are admitted either way.
std::expected<DecodedAudio, NativeExportError> decode_checked(std::span<const std::uint8_t> bytes,
                                                               std::uint32_t declared, bool monitoring) {
  // Probe the container from the bytes alone.
  auto probed = native_audio::probe_container(bytes);
  if (!probed)
    return std::unexpected(err(ExportCode::probe_unreadable,
                               "the served bytes carry no container this build can verify a sample rate from (" +
                                   probed.error() + "); refusing to export at an unverified rate"));
  // A recognised container can still have no track: probe_riff reports that for a WAV with no fmt
  // chunk ahead of its data.
  if (!probed->track)
    return std::unexpected(err(ExportCode::no_audio_track, "no audio track in the served bytes; refusing to export"));
  const native_audio::ProbedTrack& t = *probed->track;

  // Shape: plain LE PCM/float inside RIFF/WAVE, or FLAC.
  const bool riff = native_audio::has_riff_wave_signature(bytes);
  // Requiring an encoding is what keeps out WAVs that hold compressed or 8-bit audio, and it is
  // what allows t.encoding to be dereferenced in the RIFF branch below.
  const bool admitted = t.container == Container::Flac || (riff && t.container == Container::RiffWave && t.encoding);
  if (!admitted) {
    const std::string shape = std::string("riff_wave=") + (riff ? "true" : "false") + ", codec=" + t.codec;
    if (monitoring)
      return std::unexpected(err(ExportCode::monitoring_unadmitted,
                                 "the served bytes are not admitted for native monitoring - lossless "
                                 "sample-exact-timeline formats only (" +
                                     shape + "); refusing rather than playing a timeline this decoder cannot prove"));
    return std::unexpected(err(ExportCode::timeline_unproven,
                               "the served bytes are not a shape with proven preview-timeline parity (" + shape +
                                   "); refusing rather than cutting this region on a timeline the user never "
                                   "auditioned"));
  }

  // Rate proof. The probe never reports a rate of 0, so a declared 0 (a header below 0.5 Hz) is
  // disputed by the stream's own rate and never reaches a division.
  if (!t.rate)
    return std::unexpected(err(ExportCode::rate_unreadable,
                               fmt("the served bytes carry no readable sample rate to verify the declared %u Hz "
                                   "against; refusing to export at an unverified rate",
                                   declared)));
  // The match is exact, with no tolerance: 44100 declared against 48000 in the bytes is refused.
  // From here on declared is the proven rate, which is why it can be given to the output and the
  // FLAC decoder.
  if (*t.rate != declared)
    return std::unexpected(err(ExportCode::rate_disputed, fmt("the stream declared %u Hz but the served bytes are %u "
                                                              "Hz; refusing to export at a disputed rate",
                                                              declared, *t.rate)));

  DecodedAudio out;
  out.rate = declared;
  if (t.container == Container::Flac) {
    // From its "fLaC" on: the ID3v2 tags before it, footers and all, are passed over here.
    auto dec = native_audio::decode_flac(bytes.subspan(native_audio::flac_stream_start(bytes).value_or(0)), declared);
    if (!dec) {
      // Each case returns its own code, so callers can tell a missing decoder from bad data. The
      // first two carry the decoder's text, the mid-stream changes the got and want values.
      const auto& f = dec.error();
      switch (f.kind) {
        case native_audio::FlacFailure::Kind::NoDecoder:
          return std::unexpected(
              err(ExportCode::no_decoder, "no decoder for the served bytes (" + f.text + "); refusing to export"));
        case native_audio::FlacFailure::Kind::DecodeFailed:
          return std::unexpected(
              err(ExportCode::decode_failed, "could not decode the served bytes (" + f.text + "); refusing to export"));
        case native_audio::FlacFailure::Kind::RateChanged:
          return std::unexpected(err(ExportCode::rate_changed_midstream,
                                     fmt("the served bytes changed rate mid-stream (%llu Hz vs the verified %llu Hz); "
                                         "refusing to export",
                                         (unsigned long long)f.got, (unsigned long long)f.want)));
        case native_audio::FlacFailure::Kind::ChannelsChanged:
          return std::unexpected(err(ExportCode::channels_changed_midstream,
                                     fmt("the served bytes changed channel count mid-stream (%llu vs %llu); refusing "
                                         "to export",
                                         (unsigned long long)f.got, (unsigned long long)f.want)));
      }
    }
    out.channels = std::move(dec->channels);
    // A FLAC that was cut short is still accepted; the note travels with the samples and
    // prepare_whole passes it on.
    out.damage = std::move(dec->cut_short);
  } else {
    // RIFF/WAVE: the data chunk is one run of fixed-size frames. A chunk that claims more than was
    // served ends at the last whole frame present, as a reader meeting the end of the data would.
    const auto& f = *t.fmt;
    const std::size_t width = native_audio::encoding_bytes(*t.encoding);
    const std::size_t channels = f.channels;
    const std::size_t frame = width * channels;
    // The declared block align must equal the packed frame: 24-bit stereo needs 6, so a padded 8
    // is refused. A zero channel count stops here too, before the divisions by frame.
    if (frame == 0 || f.block_align != frame)
      return std::unexpected(err(ExportCode::no_decoder,
                                 fmt("no decoder for the served bytes (block align %u for %zu channels of %zu bytes); "
                                     "refusing to export",
                                     unsigned(f.block_align), channels, width)));
    // Clamping start first keeps bytes.size() - start from wrapping below zero when the data
    // offset lies past the end.
    const std::uint64_t start = std::min<std::uint64_t>(t.data_offset, bytes.size());
    const std::uint64_t avail = std::min<std::uint64_t>(t.data_len, bytes.size() - start);
    // Rounds down to whole frames, which decode_pcm_planar insists on. With 4-byte frames, 4000
    // bytes declared and 1002 served, whole is 1000 and the damage text says 250 of 1000 frames.
    const std::uint64_t whole = avail / frame * frame;
    auto planes = native_audio::streamsrc::decode_pcm_planar(bytes.subspan(start, whole), *t.encoding, channels);
    if (!planes)
      return std::unexpected(
          err(ExportCode::decode_failed, "could not decode the served bytes (" + planes.error() + "); refusing to export"));
    out.channels = std::move(*planes);
    // Compares with avail, not whole: a chunk that is fully present but ends in a partial frame
    // loses that remainder without being called damaged.
    if (avail < t.data_len)
      out.damage = "the WAV data stops after " + std::to_string(whole / frame) + " of the " +
                   std::to_string(t.data_len / frame) + " sample frames its data chunk declares";
  }
  // The order matters, as front() needs at least one channel. A file damaged so early that no
  // frame survived is refused here instead of being returned as silence.
  if (out.channels.empty() || out.channels.front().empty())
    return std::unexpected(err(ExportCode::empty_decode, "the served bytes decoded to no audio; refusing to export"));
  return out;
}

}  // namespace

// Missing and unusable text both give nothing. " 44100 " and "44100.0" give 44100, and "4.8e4"
// gives 48000.
std::optional<std::uint32_t> parse_declared_rate(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  // Only a plain decimal number: an optional sign, digits, a fraction, an exponent. This keeps out
  // what strtod would also take (hex floats, "inf", "nan").
  bool digits = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise, so the trimmed text is
  // copied.
  const std::string owned(s);
  char* end = nullptr;
  const double v = std::strtod(owned.c_str(), &end);
  // The character filter lets malformed mixes such as "1-2" or "1e" through; strtod stops early on
  // them, and this comparison rejects what it left unread.
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  // The range is checked before the cast because converting a double that does not fit uint32_t is
  // undefined. "1e999" overflows to infinity and is refused as not finite.
  if (!std::isfinite(v) || v <= 0.0 || v > 4294967295.0) return std::nullopt;
  // Halves round away from zero, so 44099.5 gives 44100. A value below 0.5 passes the test above
  // and rounds to 0, which decode_checked then disputes.
  const double r = std::round(v);
  if (r > 4294967295.0) return std::nullopt;
  return static_cast<std::uint32_t>(r);
}

// The bytes are only borrowed for the call and the result owns its samples, so prepare_whole can
// free the raw file before it resamples.
std::expected<DecodedAudio, NativeExportError> verify_and_decode_scoped(std::span<const std::uint8_t> bytes,
                                                                        std::uint32_t declared_rate, bool monitoring) {
  // A file too large to hold decoded is a refusal of this file, never the end of the program.
  try {
    return decode_checked(bytes, declared_rate, monitoring);
  } catch (const std::bad_alloc&) {
    return std::unexpected(
        err(ExportCode::decode_failed, "could not decode the served bytes (out of memory); refusing to export"));
  } catch (const std::length_error&) {
    // A vector throws length_error when asked for more elements than it can ever hold, and
    // bad_alloc when memory runs out; both come back as the same decode_failed.
    return std::unexpected(
        err(ExportCode::decode_failed, "could not decode the served bytes (out of memory); refusing to export"));
  }
}

}  // namespace native_export
