/*
 * Feeds encoded streams to a FlacFrameKeeper and checks that what comes out is the marker,
 * STREAMINFO and the frames, and that it decodes to the same samples as the input. kept_of drives
 * one keeper through feed and finish and returns the collected bytes or the refusal text, while
 * frames_only cuts the expected bytes straight from the encoder's output. Input that is not FLAC
 * must come out unchanged. The last test hands a keeper that has seen only the first window to
 * read_kept_rest, which carries on with range reads.
 */
#include "native_audio/loading/flac_frame_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "native_audio/audio_fixtures.h"
#include "native_audio/loading/flac_decode.h"

namespace native_audio {
namespace {

using loading_test::Bytes;

Bytes test_flac() { return loading_test::make_flac(48000, 2, 16, loading_test::sine(9600, 2, 48000, 300, 0.4)); }

// What a decoder needs of `flac`: "fLaC", its STREAMINFO as the last block, its frames.
Bytes frames_only(const Bytes& flac) {
  // 0x80 is the last-block flag over type 0, STREAMINFO; 0, 0, 34 is the body's length in 24
  // big-endian bits.
  Bytes out = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
  // Bytes 8 to 41 are the 34-byte body. The source's own block header is left out because its
  // last-block flag may be clear.
  out.insert(out.end(), flac.begin() + 8, flac.begin() + 42);
  out.insert(out.end(), flac.begin() + static_cast<std::ptrdiff_t>(loading_test::flac_frames_at(flac)), flac.end());
  return out;
}

// Feeds `stream` to a keeper in pieces of `piece` bytes; what it kept, or its refusal.
std::expected<Bytes, std::string> kept_of(const Bytes& stream, std::size_t piece) {
  FlacFrameKeeper keeper;
  Bytes kept;
  const KeptBytes keep = [&](std::span<const std::uint8_t> b) { kept.insert(kept.end(), b.begin(), b.end()); };
  for (std::size_t at = 0; at < stream.size() && !keeper.refusal(); at += piece)
    keeper.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)), keep);
  if (keeper.refusal()) return std::unexpected(*keeper.refusal());
  // Reached only without a refusal. It tells the keeper that no more bytes come, which matters for
  // input such as "fL" that ends inside the marker.
  keeper.finish(keep);
  return kept;
}

std::vector<std::vector<float>> decoded(const Bytes& flac) {
  auto d = decode_flac(flac, 48000);
  EXPECT_TRUE(d) << (d ? "" : d.error().text);
  return d ? d->channels : std::vector<std::vector<float>>{};
}

// 1 and 3 split the four-byte marker and block headers across calls, 4 ends exactly on the marker,
// 37 drifts against the block boundaries, and the last passes the whole stream in one call.
const std::size_t kPieces[] = {1, 3, 4, 37, 4096, 1u << 30};

TEST(FlacFrameKeeper, KeepsStreamInfoAndTheFramesWhateverThePieces) {
  const Bytes flac = test_flac();
  // 4 marker bytes + 4 header bytes + 34 body bytes = 42. Frames starting there would leave the
  // "as encoded" case nothing to drop.
  ASSERT_GT(loading_test::flac_frames_at(flac), 42u) << "the encoder wrote no block after STREAMINFO";
  const auto want_samples = decoded(flac);
  struct Case {
    const char* what;
    Bytes stream;
  };
  const Case cases[] = {
      {"as encoded", flac},
      {"with padding, application data and an unknown block", loading_test::with_zero_blocks(flac, 3, 1000)},
      {"with empty blocks", loading_test::with_zero_blocks(flac, 5, 0)},
      {"STREAMINFO alone", frames_only(flac)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      const auto kept = kept_of(c.stream, piece);
      EXPECT_TRUE(kept) << (kept ? "" : kept.error());
      if (!kept) continue;
      EXPECT_EQ(*kept, frames_only(flac));
      EXPECT_EQ(decoded(*kept), want_samples);
    }
  }
}

TEST(FlacFrameKeeper, KeepsBytesThatAreNoFlacStreamAsTheyCome) {
  const Bytes wav = loading_test::make_wav({}, Bytes(400, 0x11));
  // The marker is right, but 0x84 makes the first block type 4 with the last-block flag, so a
  // stream that does not open with STREAMINFO must also pass through whole.
  Bytes no_streaminfo = {'f', 'L', 'a', 'C', 0x84, 0, 0, 8};
  no_streaminfo.insert(no_streaminfo.end(), 40, 0x22);
  const Bytes cases[] = {wav, Bytes{'a', 'b'}, Bytes{'f', 'L'}, Bytes{'f', 'L', 'a', 'X', 1, 2, 3}, no_streaminfo};
  for (const auto& stream : cases) {
    SCOPED_TRACE(std::string(stream.begin(), stream.begin() + std::min<std::size_t>(stream.size(), 8)));
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      const auto kept = kept_of(stream, piece);
      EXPECT_EQ(kept, stream);
    }
  }
}

TEST(FlacFrameKeeper, AStreamOfMoreMetadataBlocksThanItWalksIsRefused) {
  const Bytes flac = test_flac();  // STREAMINFO and the encoder's tags: two blocks
  struct Case {
    unsigned added;
    bool refused;
  };
  // With two blocks of its own, the first stream lands exactly on the limit and passes; one more
  // block goes over it.
  const Case cases[] = {{kMaxFlacMetadataBlocks - 2, false}, {kMaxFlacMetadataBlocks - 1, true}, {5000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.added) + " blocks added");
    const auto kept = kept_of(loading_test::with_zero_blocks(flac, c.added, 0), 4096);
    EXPECT_EQ(!kept, c.refused);
    if (kept) {
      EXPECT_EQ(*kept, frames_only(flac));
    } else {
      EXPECT_EQ(kept.error(), "the FLAC stream holds more than 1024 metadata blocks");
    }
  }
}

TEST(FlacFrameKeeper, RangeReadsJumpTheBlocksItPassesOver) {
  const Bytes flac = test_flac();
  const std::size_t frames = loading_test::flac_frames_at(flac);
  // The encoder's metadata, then 64 blocks of 16 MiB, then the frames: a gibibyte of holes that
  // the reads must never need.
  loading_test::HollowFile file;
  Bytes lead(flac.begin(), flac.begin() + static_cast<std::ptrdiff_t>(frames));
  // Walks the block headers from just after the marker: a 34-byte STREAMINFO at 4 leads to 4 + 4 +
  // 34 = 42. It stops at the block flagged last, whose flag is then cleared so that the added
  // blocks still count as metadata.
  std::size_t last = 4;
  while (!(lead[last] & 0x80)) last += 4 + ((std::size_t(lead[last + 1]) << 16) | (std::size_t(lead[last + 2]) << 8) | lead[last + 3]);
  lead[last] &= 0x7F;
  file.parts[0] = lead;
  std::uint64_t at = lead.size();
  // Only the four header bytes of each block are stored; the body, at the greatest 24-bit length,
  // is a gap between parts. Types alternate between padding (1) and application (2), and block 63
  // carries the last-block flag.
  for (unsigned i = 0; i < 64; ++i, at += 4 + 0xFFFFFFull)
    file.parts[at] = {static_cast<std::uint8_t>((i % 2 ? 2 : 1) | (i == 63 ? 0x80 : 0)), 0xFF, 0xFF, 0xFF};
  file.parts[at] = Bytes(flac.begin() + static_cast<std::ptrdiff_t>(frames), flac.end());
  file.size = at + (flac.size() - frames);

  FlacFrameKeeper keeper;
  Bytes kept;
  const KeptBytes keep = [&](std::span<const std::uint8_t> b) { kept.insert(kept.end(), b.begin(), b.end()); };
  auto window = file.read(0, 65536);
  ASSERT_TRUE(window);
  keeper.feed(*window, keep);
  auto done = read_kept_rest(
      keeper, file.size, [&](std::uint64_t o, std::uint64_t n) { return file.read(o, n); }, keep, std::nullopt);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(kept, frames_only(flac));
  EXPECT_EQ(decoded(kept), decoded(flac));
  // The window, a small read at each block header, the frames: never the holes.
  EXPECT_LT(file.bytes_read, 65536 + 64 * 8192 + flac.size()) << file.reads << " reads";
  EXPECT_LE(file.largest_read, kFramePieceBytes);
}

}  // namespace
}  // namespace native_audio
