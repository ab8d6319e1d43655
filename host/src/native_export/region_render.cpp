/*
 * Cuts a region out of decoded audio and returns it as 24-bit WAV bytes, either copied sample for
 * sample or run through a stretch kit. The request is cleaned first, then the rate, the channels
 * and the resulting file size are checked before output is allocated, and the edges are faded
 * before encoding. takes_direct_path decides both the frame count and the renderer, so the two
 * paths must keep producing the length that output_frames announces. The stretched path works
 * through fixed blocks in order, feeding the kit adjoining input and seeking wherever there is a
 * gap.
 */
#include "native_export/region_render.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "native_audio/engine/stretch_kit.h"
#include "native_export/wav_writer.h"

namespace native_export {
namespace {

// The live voice renders 128-frame blocks and takes at most 2050 input frames per block.
constexpr std::size_t kBlock = 128;
// At rate 16 a block needs 128 * 16 = 2048 input frames, so this leaves room for rounding. It is
// also the size of the input buffer, which the clamp on k must respect.
constexpr std::int64_t kMaxBlockInput = 2050;
constexpr double kPreRollSeconds = 0.11;
constexpr double kTailSeconds = 0.4;
constexpr double kTonalityHz = 8000.0;
constexpr double kFadeSeconds = 0.005;
// The live voice seeks with rates in this range.
constexpr double kMinSeekRate = 1e-6;
constexpr double kMaxSeekRate = 16.0;

// Rounds down and limits the result to 0..total, so 1500 ms at 48000 Hz is frame 72000 if the
// audio is that long. The comparisons run on the double because converting an out-of-range value
// to an integer is undefined; infinity therefore lands on total.
std::size_t ms_to_frame(double ms, double sr, std::size_t total) {
  const double f = std::floor(ms / 1000.0 * sr);
  if (!(f > 0.0)) return 0;  // also NaN
  if (f >= static_cast<double>(total)) return total;
  return static_cast<std::size_t>(f);
}

// Copies region frames [first, first + count) of every channel into dst (zeros outside the region).
void fill_region(const PlanarAudio& audio, const RegionSpan& span, std::int64_t first, std::size_t count,
                 std::vector<std::vector<float>>& dst) {
  // A reversed region counts as empty and yields only zeros. Positions before or after the region
  // are expected, since the pre-roll and the tail read past both ends.
  const auto len = static_cast<std::int64_t>(span.end > span.start ? span.end - span.start : 0);
  for (std::size_t c = 0; c < dst.size(); ++c) {
    float* out = dst[c].data();
    const float* src = audio.channels[c].data() + span.start;
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t f = first + static_cast<std::int64_t>(i);
      out[i] = (f >= 0 && f < len) ? src[f] : 0.0f;
    }
  }
}

std::vector<std::vector<float>> render_direct(const PlanarAudio& audio, const RegionSpan& span) {
  std::vector<std::vector<float>> out(audio.channels.size());
  for (std::size_t c = 0; c < out.size(); ++c) {
    if (span.end > span.start) {
      out[c].assign(audio.channels[c].begin() + static_cast<std::ptrdiff_t>(span.start),
                    audio.channels[c].begin() + static_cast<std::ptrdiff_t>(span.end));
    } else {
      // An empty region still gives one silent frame, matching the minimum of one in
      // output_frames.
      out[c].assign(1, 0.0f);
    }
  }
  return out;
}

std::vector<std::vector<float>> render_stretched(const PlanarAudio& audio, const RegionSpan& span,
                                                 const RegionRequest& r, std::size_t out_frames,
                                                 StretchKitMaker make_kit) {
  const std::size_t ch = audio.channels.size();
  const double sr = static_cast<double>(audio.rate);
  const double rate = r.rate;
  // Without pitch preservation the pitch follows the speed, as on tape: rate 2 gives +12
  // semitones, rate 0.5 gives -12, and the requested pitch is ignored.
  const double semitones = r.preserve_pitch ? r.pitch_semitones : 12.0 * std::log2(rate);
  const auto pre_roll = static_cast<std::size_t>(std::ceil(kPreRollSeconds * sr));
  const std::size_t tail = std::max<std::size_t>(static_cast<std::size_t>(std::ceil(kTailSeconds * sr)), 1);
  const std::size_t to_render = tail + pre_roll + out_frames;
  // Rounds up to whole blocks. One second of output at 48000 Hz needs 19200 + 5280 + 48000 = 72480
  // frames, which is 567 blocks.
  const std::size_t blocks = (to_render + kBlock - 1) / kBlock;

  auto kit = make_kit(ch, audio.rate, native_audio::kStretchSeed);
  const double lin = static_cast<double>(kit->input_latency());
  const double lout = static_cast<double>(kit->output_latency());
  // Only the seek uses the limited rate; input positions below keep the requested one. seek_frames
  // and seek must get the same value so that the buffer length fits.
  const double seek_rate = std::clamp(rate, kMinSeekRate, kMaxSeekRate);
  const std::size_t seek_len = kit->seek_frames(seek_rate);

  // Only what survives the trim is kept: blocks are rendered into a scratch block and copied out.
  std::vector<std::vector<float>> out(ch, std::vector<float>(out_frames, 0.0f));
  std::vector<std::vector<float>> seek_buf(ch, std::vector<float>(seek_len, 0.0f));
  std::vector<std::vector<float>> in_buf(ch, std::vector<float>(kMaxBlockInput, 0.0f));
  std::vector<std::vector<float>> block(ch, std::vector<float>(kBlock, 0.0f));
  std::vector<const float*> seek_ptrs(ch), in_ptrs(ch);
  std::vector<float*> block_ptrs(ch);
  for (std::size_t c = 0; c < ch; ++c) {
    seek_ptrs[c] = seek_buf[c].data();
    in_ptrs[c] = in_buf[c].data();
    block_ptrs[c] = block[c].data();
  }

  // The input position that keeps the kit's output at source time rate * (block time - pre-roll),
  // exactly as the live voice positions its input.
  auto pos = [&](std::size_t i) {
    // Each position is computed from the block index, not summed up, so rounding cannot drift: at
    // rate 1.1 a block advances 140.8 frames, taken as 140 or 141. Early positions are usually
    // negative and read as silence.
    const double t = static_cast<double>(kBlock) * static_cast<double>(i) / sr - kPreRollSeconds;
    return static_cast<std::int64_t>(std::floor(sr * (lin / sr + rate * (lout / sr + t)) + 0.5));
  };

  std::int64_t expected = 0;
  for (std::size_t i = 0; i < blocks; ++i) {
    kit->set_transpose(static_cast<float>(semitones), static_cast<float>(kTonalityHz / sr));
    kit->set_formant(0.0, false);
    kit->set_formant_base(0.0);
    const std::int64_t p = pos(i);
    // As long as k covers the whole step, p equals expected and only the first block seeks. At
    // rate 20 a block wants 2560 frames but gets 2050, so each later block seeks again, fed with
    // the frames just before p.
    if (i == 0 || p != expected) {
      fill_region(audio, span, p - static_cast<std::int64_t>(seek_len), seek_len, seek_buf);
      kit->seek(seek_ptrs.data(), seek_len, seek_rate);
    }
    // k may be 0 at very low rates, where several blocks share one input position; the kit is
    // still asked for a full block.
    const auto k = static_cast<std::size_t>(std::clamp<std::int64_t>(pos(i + 1) - p, 0, kMaxBlockInput));
    fill_region(audio, span, p, k, in_buf);
    kit->process(in_ptrs.data(), k, block_ptrs.data(), kBlock);
    expected = p + static_cast<std::int64_t>(k);

    // Rendered frames [i*128, i*128+128) land at output index minus the pre-roll.
    const std::size_t first = i * kBlock;
    // At 48000 Hz the pre-roll is 5280 frames, so block 41, starting at 5248, supplies output
    // frame 0 from its frame 32. Blocks wholly in the pre-roll or the tail give an empty range and
    // copy nothing.
    const std::size_t lo = std::max(first, pre_roll);
    const std::size_t hi = std::min(first + kBlock, pre_roll + out_frames);
    for (std::size_t f = lo; f < hi; ++f)
      for (std::size_t c = 0; c < ch; ++c) out[c][f - pre_roll] = block[c][f - first];
  }
  return out;
}

}  // namespace

// Replaces values the arithmetic cannot use: a zero, negative or non-finite rate becomes 1.
// Infinite times are kept, because the frame conversion limits them to the ends of the audio.
RegionRequest clean_request(RegionRequest r) {
  if (!std::isfinite(r.rate) || !(r.rate > 0.0)) r.rate = 1.0;
  if (!std::isfinite(r.pitch_semitones)) r.pitch_semitones = 0.0;
  if (std::isnan(r.start_ms)) r.start_ms = 0.0;
  if (std::isnan(r.end_ms)) r.end_ms = 0.0;
  return r;
}

// Both ends round the same way, so a region ending at some time and another starting there meet
// without gap or overlap.
RegionSpan region_span(std::size_t total_frames, double rate_hz, double start_ms, double end_ms) {
  return RegionSpan{ms_to_frame(start_ms, rate_hz, total_frames), ms_to_frame(end_ms, rate_hz, total_frames)};
}

// When pitch is not preserved, pitch_semitones has no effect, so at rate 1 even a nonzero value
// still allows the plain copy.
bool takes_direct_path(const RegionRequest& r) {
  return r.rate == 1.0 && (!r.preserve_pitch || r.pitch_semitones == 0.0);
}

// Stays a double because a tiny rate can give a count no integer holds; the size check must see it
// before any cast. 1000 frames at rate 1.5 give 667.
double output_frames(const RegionRequest& r, std::size_t region_frames) {
  const double n = static_cast<double>(std::max<std::size_t>(region_frames, 1));
  if (takes_direct_path(r)) return n;
  return std::max(std::ceil(n / r.rate), 1.0);
}

void apply_edge_fades(std::vector<std::vector<float>>& channels, std::uint32_t rate) {
  if (channels.empty()) return;
  const std::size_t frames = channels[0].size();
  // Half the length is the limit, so the two ramps never overlap: 100 frames fade over 50 at each
  // end. A single frame gives f = 0, which skips the loop and its division. All channels must be
  // as long as the first.
  const std::size_t f = std::min(static_cast<std::size_t>(std::floor(kFadeSeconds * rate)), frames / 2);
  for (auto& ch : channels) {
    for (std::size_t k = 0; k < f; ++k) {
      const double g = static_cast<double>(k) / static_cast<double>(f);
      ch[k] = static_cast<float>(ch[k] * g);
      ch[frames - 1 - k] = static_cast<float>(ch[frames - 1 - k] * g);
    }
  }
}

std::expected<std::vector<std::vector<float>>, NativeExportError> render_region_planar(
    const PlanarAudio& audio, std::uint32_t declared_rate, const RegionRequest& r, StretchKitMaker make_kit) {
  if (audio.rate != declared_rate) {
    return std::unexpected(export_error(ExportCode::rendered_rate_mismatch,
                                        "export rendered at " + std::to_string(audio.rate) +
                                            " Hz but the source's verified rate is " +
                                            std::to_string(declared_rate) + " Hz; refusing to write"));
  }
  // The region is measured once from audio.frames() and then applied to every channel, so a
  // shorter channel would be read past its end.
  for (const auto& c : audio.channels) {
    if (c.size() != audio.frames())
      return std::unexpected(export_error(ExportCode::empty_decode, "the decoded channels differ in length; refusing to export"));
  }
  if (audio.channels.empty())
    return std::unexpected(export_error(ExportCode::empty_decode, "the served bytes decoded to no audio; refusing to export"));
  const double sr = static_cast<double>(audio.rate);
  const RegionSpan span = region_span(audio.frames(), sr, r.start_ms, r.end_ms);
  const double frames = output_frames(r, span.frames());
  // Judge the file before its output buffers exist: a tiny rate can ask for more memory than the
  // machine has, and such a file could not be described by its header anyway.
  if (auto ok = check_wav24_limits(frames, audio.channels.size(), declared_rate); !ok)
    return std::unexpected(ok.error());

  // The cast to size_t relies on the limit check above having accepted the frame count.
  auto out = takes_direct_path(r) ? render_direct(audio, span)
                                  : render_stretched(audio, span, r, static_cast<std::size_t>(frames), make_kit);
  apply_edge_fades(out, audio.rate);
  return out;
}

std::expected<std::vector<std::uint8_t>, NativeExportError> render_decoded_region_wav(
    const PlanarAudio& audio, std::uint32_t declared_rate, RegionRequest r, StretchKitMaker make_kit) {
  // render_region_planar uses its request as given, so cleaning has to come first; a zero rate
  // would otherwise reach the division in output_frames.
  auto planar = render_region_planar(audio, declared_rate, clean_request(r), make_kit);
  if (!planar) return std::unexpected(planar.error());
  return encode_wav24(*planar, declared_rate);
}

}  // namespace native_export
