// The host's container probe over served bytes: RIFF/WAVE with its fmt chunk, FLAC,
// and the AIFF and MPEG recognisers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "native_audio/loading/media_probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)native_audio::has_riff_wave_signature(bytes);
  auto probed = native_audio::probe_container(bytes);
  if (probed && probed->track) {
    const auto& t = *probed->track;
    if (t.container == native_audio::Container::RiffWave && t.data_offset > size) __builtin_trap();
    if (t.fmt) {
      (void)native_audio::wav_codec_name(*t.fmt);
      (void)native_audio::wav_encoding(*t.fmt);
    }
  }
  if (auto fmt = native_audio::parse_wav_fmt(bytes)) {
    (void)fmt->effective_tag();
    (void)native_audio::wav_encoding(*fmt);
  }
  return 0;
}
