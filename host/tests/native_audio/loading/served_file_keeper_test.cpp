#include "native_audio/loading/served_file_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "native_audio/audio_fixtures.h"
#include "native_audio/loading/flac_frame_keeper.h"

namespace native_audio {
namespace {

using loading_test::Bytes;

// Feeds `stream` to `keeper` in pieces of `piece` bytes until it wants no more; what it kept.
Bytes kept_of(ByteKeeper& keeper, const Bytes& stream, std::size_t piece) {
  Bytes kept;
  const KeptBytes keep = [&](std::span<const std::uint8_t> b) { kept.insert(kept.end(), b.begin(), b.end()); };
  for (std::size_t at = 0; at < stream.size() && !keeper.refusal() && !keeper.done(); at += piece)
    keeper.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)), keep);
  keeper.finish(keep);
  return kept;
}

// A FLAC is kept as its keeper keeps it, a WAV as its own does, anything else as it comes; and
// only a RIFF/WAVE stream is told as one.
TEST(ServedFileKeeper, KeepsEachKindAsItsOwnKeeperDoes) {
  const loading_test::WavShape s{};
  const Bytes wav = loading_test::with_zero_chunks(
      loading_test::make_wav(s, loading_test::encode_samples(s, loading_test::sine(500, 2, 48000, 440, 0.5))), 2, 2, 333);
  const Bytes flac = loading_test::with_zero_blocks(
      loading_test::make_flac(48000, 2, 16, loading_test::sine(4800, 2, 48000, 300, 0.4)), 3, 1000);
  Bytes avi = {'R', 'I', 'F', 'F', 100, 0, 0, 0, 'A', 'V', 'I', ' ', 'L', 'I', 'S', 'T', 4, 0, 0, 0, 1, 2, 3, 4};
  enum class Own { Flac, Wav, AsItComes };
  struct Case {
    const char* what;
    Bytes stream;
    Own own;
  };
  const Case cases[] = {
      {"a FLAC", flac, Own::Flac},
      {"a WAV", wav, Own::Wav},
      {"a RIFF stream that is no WAVE", avi, Own::AsItComes},
      {"text", Bytes(5000, 'a'), Own::AsItComes},
      {"three bytes", Bytes{'f', 'L', 'a'}, Own::AsItComes},
      {"nothing", Bytes{}, Own::AsItComes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t piece : {1, 2, 5, 4096, 1 << 30}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      ServedFileKeeper keeper;
      const Bytes kept = kept_of(keeper, c.stream, piece);
      FlacFrameKeeper flac_keeper;
      WavChunkKeeper wav_keeper;
      const Bytes want = c.own == Own::Flac  ? kept_of(flac_keeper, c.stream, piece)
                         : c.own == Own::Wav ? kept_of(wav_keeper, c.stream, piece)
                                             : c.stream;
      EXPECT_EQ(kept, want);
      EXPECT_EQ(keeper.wav() != nullptr, c.own == Own::Wav);
      EXPECT_EQ(keeper.done(), c.own == Own::Wav);
      if (c.own == Own::Flac) {
        EXPECT_LT(kept.size(), c.stream.size());
      }
    }
  }
}

}  // namespace
}  // namespace native_audio
