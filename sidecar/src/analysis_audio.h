// What the sound analysis reads of a file: its first seconds, folded to one
// channel as they decode and, for rates above kMaxAnalysisRate, lowered by a
// whole factor on the way. So one file holds at most seconds x 192 kHz
// floats (23 MB for 30 s) whatever its header declares, for indexing and for
// examples alike. Files at 192 kHz and below are analysed as they are.
#pragma once
#include "audio_file.h"

#include <expected>
#include <string>
#include <vector>

namespace sidecar {

inline constexpr unsigned kMaxAnalysisRate = 192000;

struct AnalysisAudio {
  AudioInfo info;  // the header's
  std::vector<float> mono;
  unsigned rate = 0;  // of `mono`: the file's rate or a whole fraction of it
  uint64_t frames_read = 0;  // at the file's rate
  bool reached_end = false;  // the file ended within the seconds read
};

std::expected<AnalysisAudio, std::string> read_analysis_audio(const std::string& path, double seconds);

// The file's length in frames from what decodes: what was read when the file
// ended within it, else looked up beyond it (decodable_frames, whose refusal it passes on).
std::expected<uint64_t, std::string> decoded_length(const std::string& path, const AnalysisAudio& audio);

}  // namespace sidecar
