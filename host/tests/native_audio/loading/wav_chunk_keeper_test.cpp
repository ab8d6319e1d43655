#include "native_audio/loading/wav_chunk_keeper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "native_audio/audio_fixtures.h"
#include "native_audio/loading/load_work.h"
#include "native_audio/loading/served_audio.h"

namespace native_audio {
namespace {

using loading_test::Bytes;
using loading_test::WavShape;

const WavShape kShape{.tag = 1, .bits = 16, .channels = 2, .rate = 48000};

Bytes test_wav() {
  return loading_test::make_wav(kShape, loading_test::encode_samples(kShape, loading_test::sine(2400, 2, 48000, 440, 0.5)));
}

void set_le32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// `wav` with the RIFF size of `file`, which the keeper keeps as the file has it.
Bytes riff_size_of(Bytes wav, const Bytes& file) {
  std::copy(file.begin() + 4, file.begin() + 8, wav.begin() + 4);
  return wav;
}

// `wav` (whose 16-byte fmt body ends at 36) with `extra` bytes after the 16 of its fmt chunk's
// body, padded when odd unless `pad` is false (as some writers leave it out).
Bytes with_fmt_extra(const Bytes& wav, std::size_t extra, bool pad = true) {
  Bytes out(wav.begin(), wav.begin() + 36);
  set_le32(out, 16, static_cast<std::uint32_t>(16 + extra));
  out.insert(out.end(), extra, 0x33);
  if ((extra & 1) && pad) out.push_back(0);
  out.insert(out.end(), wav.begin() + 36, wav.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// `b` with the RIFF size that covers all of it.
Bytes riff_sized(Bytes b) {
  set_le32(b, 4, static_cast<std::uint32_t>(b.size() - 8));
  return b;
}
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
}

// Feeds `stream` to a keeper in pieces of `piece` bytes; what it kept, or its refusal.
std::expected<Bytes, std::string> kept_of(const Bytes& stream, std::size_t piece, bool* done = nullptr) {
  WavChunkKeeper keeper;
  Bytes kept;
  const KeptBytes keep = [&](std::span<const std::uint8_t> b) { kept.insert(kept.end(), b.begin(), b.end()); };
  for (std::size_t at = 0; at < stream.size() && !keeper.refusal() && !keeper.done(); at += piece)
    keeper.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)), keep);
  if (keeper.refusal()) return std::unexpected(*keeper.refusal());
  if (done) *done = keeper.done();
  keeper.finish(keep);
  return kept;
}

// What a whole-file load makes of the kept bytes is what it makes of the file: the same samples,
// damage and layout, or the same refusal.
void expect_read_alike(const Bytes& kept, const Bytes& file) {
  const auto a = native_export::verify_and_decode_scoped(kept, 48000, true);
  const auto b = native_export::verify_and_decode_scoped(file, 48000, true);
  EXPECT_EQ(a.has_value(), b.has_value()) << (a ? "" : a.error().text()) << " | " << (b ? "" : b.error().text());
  if (a && b) {
    EXPECT_EQ(a->channels, b->channels);
    EXPECT_EQ(a->damage, b->damage);
    EXPECT_EQ(whole_file_layout(kept, a->channels.size(), false), whole_file_layout(file, b->channels.size(), false));
  } else if (!a && !b) {
    EXPECT_EQ(a.error(), b.error());
  }
}

const std::size_t kPieces[] = {1, 3, 8, 13, 4096, 1u << 30};

TEST(WavChunkKeeper, KeepsItsHeaderFmtAndDataWhateverThePieces) {
  const Bytes w = test_wav();
  const Bytes riff = slice(w, 0, 12), fmt = slice(w, 12, 36), data = slice(w, 36, w.size());
  Bytes list = {'L', 'I', 'S', 'T'};
  list.resize(8 + 1000, 0);
  set_le32(list, 4, 1000);
  Bytes long_data = w;
  set_le32(long_data, 40, static_cast<std::uint32_t>(w.size() * 2));  // the file is cut short
  auto header = [](const char* id, std::uint32_t size) {
    Bytes b(id, id + 4);
    b.resize(8);
    set_le32(b, 4, size);
    return b;
  };
  // Where a chunk begins after an odd-sized one without its pad byte is read from the bytes there
  // and how far ahead the RIFF chunk's declared end lies. The kept bytes lead every reader to the
  // chunks it finds in the file although the keeper drops what it passes over: the pad after a
  // kept fmt chunk is a zero, and the RIFF chunk of bytes kept as they come from such a place on
  // ends as far ahead of them as the file's.
  //
  // The file has its odd fmt chunk padded with an 'X' and reads no data: past the chunk without
  // its pad comes one of 16 MiB. Were the 'X' kept before that chunk, a reader would take "Xwxy"
  // (of 122 bytes, which fit) for the chunk after the fmt chunk, and find the data chunk put 121
  // bytes into the big one's body.
  const Bytes fmt17 = cat({header("fmt ", 17), slice(w, 20, 36), Bytes{0x33}});  // its pad byte not yet written
  const Bytes past_abcd = cat({header("wxyz", 0x01000000), Bytes(121, 0x11), data});
  const Bytes printable_pad = riff_sized(cat({riff, fmt17, Bytes{'X'}, header("abcd", 3), Bytes{1, 2, 3}, past_abcd}));
  // Past the JUNK and two chunks of 3 bytes without their pads (the second one's place is sure:
  // its size's low byte is no id's), the file's RIFF chunk ends 10 bytes inside "wxyz" (of 0x41
  // bytes, its size's low byte 'A'). Neither it nor "xyzA" (of 16 MiB) fits, and the padded place
  // is taken: no data. Kept with the file's RIFF size, the 83 bytes passed over (the JUNK and the
  // first chunk of 3) would leave room for "wxyz", and a reader would take it and find the data
  // chunk after it.
  const Bytes past_abcd2 = cat({header("ijkl", 3), Bytes{4, 5, 6}, header("wxyz", 0x41), Bytes{1}, Bytes(0x40, 0x22), data});
  Bytes short_riff = cat({riff, header("JUNK", 64), Bytes(64, 0), fmt, header("abcd", 3), Bytes{1, 2, 3}, past_abcd2});
  constexpr std::uint32_t kShortRiffSize = 12 + 72 + 24 + 11 + 11 + 8 + 0x41 - 10 - 8;
  set_le32(short_riff, 4, kShortRiffSize);
  Bytes short_riff_kept = cat({riff, fmt, past_abcd2});
  set_le32(short_riff_kept, 4, kShortRiffSize - 83);
  struct Case {
    const char* what;
    Bytes file, want;
    // The RIFF size kept is the file's; else the want's own, which holds nothing that was passed
    // over before the place from which the rest is kept as it comes.
    bool riff_size_of_file = true;
  };
  const Case cases[] = {
      {"as written", w, w},
      {"odd chunks before and after its data", loading_test::with_zero_chunks(w, 3, 3, 999), w},
      {"a fmt chunk of 22 bytes", with_fmt_extra(w, 6), with_fmt_extra(w, 6)},
      {"a fmt chunk of 23 bytes and its pad", with_fmt_extra(w, 7), with_fmt_extra(w, 7)},
      {"a fmt chunk of 23 bytes without its pad", with_fmt_extra(w, 7, false), with_fmt_extra(w, 7, false)},
      // Whether the pad byte is there is told only by what follows; the file may end first.
      {"the file ending right after an odd fmt chunk without its pad", slice(with_fmt_extra(w, 7, false), 0, 43),
       slice(with_fmt_extra(w, 7, false), 0, 43)},
      {"the file ending inside the chunk header after an odd fmt chunk without its pad",
       slice(with_fmt_extra(w, 7, false), 0, 48), slice(with_fmt_extra(w, 7, false), 0, 48)},
      {"the file ending inside the chunk header after an odd fmt chunk and its pad", slice(with_fmt_extra(w, 7), 0, 48),
       slice(with_fmt_extra(w, 7), 0, 48)},
      {"an odd chunk without its pad before its data",
       riff_sized(cat({riff, fmt, Bytes{'L', 'I', 'S', 'T', 3, 0, 0, 0, 1, 2, 3}, data})), cat({riff, fmt, data}), false},
      {"a fmt chunk of 116 bytes, kept as 64", with_fmt_extra(w, 100), with_fmt_extra(w, 48)},
      {"a second fmt chunk after another chunk", cat({riff, fmt, list, fmt, data}), cat({riff, fmt, fmt, data})},
      {"its data before its fmt", cat({riff, data, fmt}), cat({riff, data})},
      {"no data chunk", cat({riff, fmt, list}), cat({riff, fmt})},
      {"a data chunk the file cuts short", long_data, long_data},
      {"the file ending inside its fmt chunk", slice(w, 0, 30), slice(w, 0, 30)},
      // A fmt chunk that claims 116 bytes keeps the size it claims and as much as is kept of it.
      {"the file ending inside a long fmt chunk's first 64 bytes", slice(with_fmt_extra(w, 100), 0, 50),
       slice(with_fmt_extra(w, 100), 0, 50)},
      {"the file ending inside a long fmt chunk past its first 64 bytes", slice(with_fmt_extra(w, 100), 0, 90),
       slice(with_fmt_extra(w, 100), 0, 84)},
      {"the file ending inside a chunk header", cat({riff, fmt, slice(list, 0, 5)}), cat({riff, fmt, slice(list, 0, 5)})},
      {"the file ending inside a chunk", cat({riff, fmt, slice(list, 0, 500)}), cat({riff, fmt})},
      {"a printable pad byte after an odd fmt chunk", printable_pad,
       riff_sized(cat({riff, fmt17, Bytes{0}, past_abcd})), false},
      {"chunks passed over before odd chunks without their pads", short_riff, short_riff_kept, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      const auto kept = kept_of(c.file, piece);
      EXPECT_TRUE(kept) << (kept ? "" : kept.error());
      if (!kept) continue;
      EXPECT_EQ(*kept, c.riff_size_of_file ? riff_size_of(c.want, c.file) : c.want);
      expect_read_alike(*kept, c.file);
    }
  }
}

TEST(WavChunkKeeper, NothingAfterItsDataIsWanted) {
  const Bytes w = test_wav();
  const Bytes file = loading_test::with_zero_chunks(w, 0, 3, 1000);
  for (std::size_t piece : kPieces) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    WavChunkKeeper keeper;
    Bytes kept;
    const KeptBytes keep = [&](std::span<const std::uint8_t> b) { kept.insert(kept.end(), b.begin(), b.end()); };
    std::size_t at = 0;
    for (; at < file.size() && !keeper.done(); at += piece)
      keeper.feed(std::span(file).subspan(at, std::min(piece, file.size() - at)), keep);
    EXPECT_TRUE(keeper.done());
    // The piece that held the data's last byte was the last one taken.
    EXPECT_LT(at - std::min(piece, at), w.size());
    EXPECT_EQ(keeper.data_at(), std::optional<std::uint64_t>(44));
    EXPECT_EQ(keeper.data_kept_at(), 44u);
    EXPECT_EQ(keeper.body_left(), 0u);
    EXPECT_EQ(kept, riff_size_of(w, file));
  }
}

TEST(WavChunkKeeper, KeepsBytesThatAreNoWavStreamAsTheyCome) {
  Bytes avi = {'R', 'I', 'F', 'F', 100, 0, 0, 0, 'A', 'V', 'I', ' ', 'L', 'I', 'S', 'T', 4, 0, 0, 0, 1, 2, 3, 4};
  const Bytes cases[] = {avi, Bytes{'R', 'I'}, Bytes{'R', 'I', 'F', 'F', 1, 2, 3, 4}, Bytes{'f', 'L', 'a', 'C', 0, 0, 0, 34},
                         Bytes(300, 0x41)};
  for (const auto& stream : cases) {
    SCOPED_TRACE(std::string(stream.begin(), stream.begin() + std::min<std::size_t>(stream.size(), 12)));
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      EXPECT_EQ(kept_of(stream, piece), stream);
    }
  }
}

TEST(WavChunkKeeper, AStreamOfMoreChunksBeforeItsDataThanItWalksIsRefused) {
  const Bytes w = test_wav();
  struct Case {
    unsigned before, after;  // empty chunks
    bool refused;
  };
  // The fmt chunk, the chunks before the data and the data chunk are walked.
  const Case cases[] = {{kMaxWavChunks - 2, 0, false}, {kMaxWavChunks - 1, 0, true}, {20000, 0, true}, {0, 20000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before) + " chunks before the data, " + std::to_string(c.after) + " after");
    const Bytes file = loading_test::with_zero_chunks(w, c.before, c.after, 0);
    const auto kept = kept_of(file, 4096);
    EXPECT_EQ(!kept, c.refused);
    if (kept) {
      EXPECT_EQ(*kept, riff_size_of(w, file));
    } else {
      EXPECT_EQ(kept.error(), "the WAV holds more than 16384 chunks before its data");
    }
  }
}

// The head and what is kept of the rest, read from `file` by range reads after a first window.
std::expected<Bytes, std::string> kept_by_ranges(loading_test::HollowFile& file, std::optional<std::uint64_t>* data_at) {
  WavChunkKeeper keeper;
  Bytes kept;
  const KeptBytes keep = [&](std::span<const std::uint8_t> b) { kept.insert(kept.end(), b.begin(), b.end()); };
  const RangeRead read = [&](std::uint64_t o, std::uint64_t n) { return file.read(o, n); };
  auto window = file.read(0, std::min<std::uint64_t>(65536, file.size));
  if (!window) return std::unexpected(window.error());
  keeper.feed(*window, keep);
  auto head = read_kept_head(keeper, file.size, read, keep, std::nullopt);
  if (!head) return std::unexpected(head.error().text);
  *data_at = keeper.data_at();
  auto rest = read_kept_rest(keeper, file.size, read, keep, std::nullopt);
  if (!rest) return std::unexpected(rest.error().text);
  return kept;
}

TEST(WavChunkKeeper, RangeReadsJumpTheChunksItPassesOverAndStopAfterItsData) {
  const Bytes w = test_wav();
  // 64 chunks of almost 4 GiB on either side of the data: a quarter of a tebibyte of holes that
  // the reads must never need.
  constexpr std::uint32_t kHole = 0xFFFFFFF0u;
  loading_test::HollowFile file;
  file.parts[0] = slice(w, 0, 36);
  std::uint64_t at = 36;
  auto holes = [&] {
    for (unsigned i = 0; i < 64; ++i, at += 8 + std::uint64_t(kHole)) {
      Bytes h = {'L', 'I', 'S', 'T', 0, 0, 0, 0};
      set_le32(h, 4, kHole);
      file.parts[at] = h;
    }
  };
  holes();
  const std::uint64_t data_at = at + 8;
  file.parts[at] = slice(w, 36, w.size());
  at += w.size() - 36;
  holes();
  file.size = at;

  std::optional<std::uint64_t> seen_data_at;
  const auto kept = kept_by_ranges(file, &seen_data_at);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, w);
  EXPECT_EQ(seen_data_at, std::optional<std::uint64_t>(data_at));
  expect_read_alike(*kept, w);
  // The window, a small read at each chunk header before the data, the data: never the holes,
  // nothing after the data.
  EXPECT_LT(file.bytes_read, 65536 + 65 * 4096 + w.size()) << file.reads << " reads";
  EXPECT_LE(file.furthest_read, data_at + (w.size() - 44) + 4096);
  EXPECT_LE(file.largest_read, kFramePieceBytes);
}

TEST(WavChunkKeeper, RangeReadsKeepAChunkTheFileEndsInsideAsItCame) {
  const Bytes w = test_wav();
  const Bytes long_fmt = with_fmt_extra(w, 100);
  Bytes list = {'L', 'I', 'S', 'T', 0xF0, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* what;
    Bytes head;  // at offset 0, the rest of the file a hole to its size
    std::uint64_t size;
    Bytes want;
  };
  const Case cases[] = {
      // The fmt chunk claims 116 bytes; the file ends after 70 of them, of which 64 are kept.
      {"a long fmt chunk", slice(long_fmt, 0, 90), 90, slice(long_fmt, 0, 84)},
      // The fmt chunk's 116 bytes are all there, then the file ends.
      {"a long fmt chunk, whole", slice(long_fmt, 0, 136), 136, slice(with_fmt_extra(w, 48), 0, 84)},
      {"a LIST chunk of 4 GiB", cat({slice(w, 0, 36), list}), 1u << 20, slice(w, 0, 36)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loading_test::HollowFile file;
    file.parts[0] = c.head;
    file.size = c.size;
    std::optional<std::uint64_t> data_at;
    const auto kept = kept_by_ranges(file, &data_at);
    EXPECT_TRUE(kept) << kept.error();
    if (!kept) continue;
    EXPECT_EQ(*kept, riff_size_of(c.want, c.head));
    EXPECT_FALSE(data_at);
    Bytes whole = c.head;
    whole.resize(c.size, 0);
    expect_read_alike(*kept, whole);
  }
}

}  // namespace
}  // namespace native_audio
