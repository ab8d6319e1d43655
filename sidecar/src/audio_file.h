// Reading the audio files the service indexes: WAV (PCM 16/24/32-bit, float,
// extensible) through our own RIFF reader, FLAC through libFLAC (flac_stream).
#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace sidecar {

// What the reader accepts at most; a header past these is refused with its reason.
inline constexpr uint16_t kMaxChannels = 64;
inline constexpr uint32_t kMaxSampleRate = 768000;

struct AudioInfo {
  std::string format;           // "wav" or "flac"
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  uint16_t bits = 0;
  bool is_float = false;
  uint32_t channel_mask = 0;    // WAVE_FORMAT_EXTENSIBLE mask, 0 when absent
  bool layout_refused = false;  // declared layout contradicts the channel count
  uint64_t frames = 0;
  double duration_seconds = 0;
  std::string description;      // BWF description or FLAC DESCRIPTION/COMMENT
  std::string info;             // RIFF INFO texts or other FLAC tags, space separated
  // WAV only: where the sample data lives.
  uint64_t data_offset = 0;
  uint64_t data_bytes = 0;
  uint16_t block_align = 0;

  void set_frames(uint64_t n) {
    frames = n;
    duration_seconds = sample_rate ? double(n) / sample_rate : 0;
  }
};

struct DecodedAudio {
  AudioInfo info;
  uint64_t frames_read = 0;
  std::vector<std::vector<float>> channels;  // per channel, frames_read samples
};

// Reads header and metadata only; cheap. Refusals say what in the header is wrong.
std::expected<AudioInfo, std::string> probe_audio_file(const std::string& path);

// Decodes at most max_frames frames (0 = all) as float in [-1, 1].
std::expected<DecodedAudio, std::string> decode_audio_file(const std::string& path,
                                                           uint64_t max_frames = 0);

// Feeds the file to `sink` block by block (per-channel pointers, frame count),
// so long files never have to fit in memory at once; at most `max_frames`
// frames (0 = all). The info is the header's; `frames` what was handed on.
using AudioBlockSink = std::function<void(const std::vector<const float*>& channels, size_t frames)>;
struct StreamedAudio {
  AudioInfo info;
  uint64_t frames = 0;
  bool reached_end = false;  // the stream ended before max_frames
};
std::expected<StreamedAudio, std::string> stream_audio_file(const std::string& path, const AudioBlockSink& sink,
                                                            uint64_t max_frames = 0);

// How many frames the file really holds, whatever its header declares: a WAV's
// data as far as the file has it; a FLAC stream's declared length when a frame
// holding its last sample is there, else the frames that decode (a header may
// declare 0, "unknown", or far more than the file holds), counted by the frames'
// headers without decoding them. 0 when nothing decodes. A stream whose frames
// hold more than `budget` samples over all channels is refused with that reason:
// its length is not counted, never told short.
inline constexpr uint64_t kCountBudgetSamples = 20'000'000'000;  // 57 hours of 48 kHz stereo
std::expected<uint64_t, std::string> decodable_frames(const std::string& path, const AudioInfo& info,
                                                      uint64_t budget = kCountBudgetSamples);

// Decodes the first `seconds` of the file (the rate is read from its header first).
std::expected<DecodedAudio, std::string> decode_audio_seconds(const std::string& path, double seconds);

// Mono mix of the decoded channels.
std::vector<float> mono_mix(const DecodedAudio& audio);

bool has_audio_extension(const std::string& path);

}  // namespace sidecar
