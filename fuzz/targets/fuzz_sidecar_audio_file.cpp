// The search service's audio reader on arbitrary file bytes: probe, bounded decode,
// the streamed read the waveform uses, and what the analysis reads with the length
// measured beyond it. The bytes live in a memory file reached by path,
// as the reader opens files by path.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "analysis_audio.h"
#include "audio_file.h"
#include "embedded_text.h"

namespace {

int memory_file() {
  static int fd = ::memfd_create("fuzz-audio", 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memory_file();
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && ::pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  auto info = sidecar::probe_audio_file(path);
  if (!info) return 0;
  // Whatever the header claims, reads stay within what the file holds.
  if (info->format == "wav" && info->data_offset + info->data_bytes > size) __builtin_trap();
  if (info->channels == 0 || info->channels > sidecar::kMaxChannels) __builtin_trap();
  // The texts a file carries are kept within their bounds.
  if (info->description.size() > sidecar::kMaxEmbeddedTextBytes || info->info.size() > sidecar::kMaxEmbeddedTextBytes)
    __builtin_trap();

  if (auto decoded = sidecar::decode_audio_file(path, 1 << 16)) {
    if (decoded->channels.size() != info->channels) __builtin_trap();
    (void)sidecar::mono_mix(*decoded);
  }
  uint64_t frames = 0;
  (void)sidecar::stream_audio_file(path, [&](const std::vector<const float*>& ch, size_t n) {
    if (ch.size() != info->channels) __builtin_trap();
    frames += n;
  });
  // At most the seconds asked for, at 192 kHz or less, whatever the header declares.
  if (auto read = sidecar::read_analysis_audio(path, 0.5)) {
    if (read->rate > sidecar::kMaxAnalysisRate || read->mono.size() > size_t(0.5 * read->rate) + 2) __builtin_trap();
    (void)sidecar::decoded_length(path, *read);
  }
  return 0;
}
