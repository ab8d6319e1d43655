#include "analysis_audio.h"

#include "decimator.h"

#include <algorithm>

namespace sidecar {
namespace {

unsigned decimation_factor(unsigned sample_rate) {
  return std::max(1u, (sample_rate + kMaxAnalysisRate - 1) / kMaxAnalysisRate);
}

}  // namespace

std::expected<AnalysisAudio, std::string> read_analysis_audio(const std::string& path, double seconds) {
  auto probed = probe_audio_file(path);
  if (!probed) return std::unexpected(probed.error());
  const uint64_t max_frames = std::max<uint64_t>(1, uint64_t(seconds * probed->sample_rate));
  Decimator decimator(decimation_factor(probed->sample_rate));
  const uint64_t factor = decimator.factor();
  // Never more than the seconds asked for, whatever the header declares or leaves out.
  const size_t max_out = size_t((max_frames + factor - 1) / factor);
  AnalysisAudio out;
  out.mono.reserve(std::min<size_t>(max_out, size_t((probed->frames + factor - 1) / factor)));
  std::vector<float> folded;
  auto streamed = stream_audio_file(
      path,
      [&](const std::vector<const float*>& ch, size_t frames) {
        // At most what this block adds, so a header that left the length out costs no more.
        const size_t need = out.mono.size() + (factor == 1 ? frames : frames / factor + 1);
        if (need > out.mono.capacity())
          out.mono.reserve(std::min(max_out + 1, std::max(need, 2 * out.mono.capacity())));
        // Summed in channel order from zero, as a mix of the whole decoded file would be.
        auto fold = [&](float* into) {
          const float g = 1.0f / float(ch.size());
          for (const float* c : ch)
            for (size_t i = 0; i < frames; ++i) into[i] += c[i] * g;
        };
        if (factor == 1) {
          const size_t at = out.mono.size();
          out.mono.resize(at + frames);
          fold(out.mono.data() + at);
        } else {
          folded.assign(frames, 0.0f);
          fold(folded.data());
          decimator.push(folded.data(), frames, out.mono);
        }
      },
      max_frames);
  if (!streamed) return std::unexpected(streamed.error());
  decimator.finish(out.mono);
  out.info = streamed->info;
  out.rate = out.info.sample_rate / decimator.factor();
  out.frames_read = streamed->frames;
  out.reached_end = streamed->reached_end;
  return out;
}

std::expected<uint64_t, std::string> decoded_length(const std::string& path, const AnalysisAudio& audio) {
  // A stream cut at the seconds asked for says nothing of its length.
  if (audio.reached_end) return audio.frames_read;
  auto counted = decodable_frames(path, audio.info);
  if (!counted) return counted;
  return std::max(audio.frames_read, *counted);
}

}  // namespace sidecar
