// Where the chunk after an odd-sized one begins, decided from the bytes at its end and the
// enclosing container's declared end: the one decision every reader of the host and the service
// makes (wire/riff_chunks.h).
#include "wire/riff_chunks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A chunk header, then `more` bytes (the first of its body).
Bytes header(const char* id, std::uint32_t size, Bytes more = {}) {
  Bytes b(id, id + 4);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  b.insert(b.end(), more.begin(), more.end());
  return b;
}
Bytes after_pad(std::uint8_t pad, const Bytes& next) {
  Bytes b{pad};
  b.insert(b.end(), next.begin(), next.end());
  return b;
}

TEST(RiffChunks, TheChunkAfterAnOddOneIsWhereTheEvidencePoints) {
  constexpr std::uint64_t kEnd = 1001;  // where the odd-sized body ends
  // A container that ends far enough ahead for every right chunk of the table.
  const std::optional<std::uint64_t> roomy = kEnd + 1 + 8 + 20000;
  enum Place { Unpadded, Padded };
  struct Row {
    const char* what;
    Bytes after;  // the bytes from the body's end on that the reader has
    std::optional<std::uint64_t> container_end;
    Place want;
  };
  const Row rows[] = {
      // Padded, as nearly every writer pads: with a zero.
      {"a zero pad, then fmt", after_pad(0, header("fmt ", 16)), roomy, Padded},
      {"a zero pad, then an extensible fmt", after_pad(0, header("fmt ", 40)), roomy, Padded},
      {"a zero pad, then data of 13,120 bytes", after_pad(0, header("data", 13120)), roomy, Padded},
      {"a zero pad, then LIST", after_pad(0, header("LIST", 76)), roomy, Padded},
      {"a zero pad, then an INFO comment of 43 bytes", after_pad(0, header("ICMT", 43)), kEnd + 1 + 8 + 44, Padded},
      {"a zero pad, then a chunk no list knows", after_pad(0, header("zyxw", 0x41)), roomy, Padded},
      {"a zero pad, then data, in a RIFF of size 0", after_pad(0, header("data", 13120)), riff::declared_riff_end(0),
       Padded},
      {"a zero pad last in the file", Bytes{0}, roomy, Padded},
      {"the odd chunk last in the file, without its pad", Bytes{}, roomy, Padded},
      // Padded with a byte that is itself printable: both places hold what can be an id.
      {"a printable pad, then LIST", after_pad('X', header("LIST", 26)), roomy, Padded},
      {"a printable pad, then an INFO name", after_pad('X', header("INAM", 5)), kEnd + 1 + 8 + 6, Padded},
      {"a printable pad, then a chunk no list knows whose size fits", after_pad('X', header("abcd", 0x400)),
       kEnd + 1 + 8 + 0x400, Padded},
      // The size read one byte off is 97 and fits; the data chunk's own runs past the RIFF end.
      {"a printable pad, then a data chunk that runs past the RIFF end", after_pad('X', header("data", 0x01000000)),
       kEnd + 1 + 8 + 200, Padded},
      {"a printable pad, then a chunk no list knows, in a RIFF of size 0xFFFFFFFF",
       after_pad('X', header("abcd", 0x41)), riff::declared_riff_end(0xFFFFFFFFu), Padded},

      // No pad byte; the next size's low byte is printable, so both places hold what can be an id.
      {"no pad, then an extensible fmt", header("fmt ", 40, {0xFE}), roomy, Unpadded},
      {"no pad, then an extensible fmt, in a RIFF of size 0", header("fmt ", 40, {0xFE}), riff::declared_riff_end(0),
       Unpadded},
      {"no pad, then data of 13,120 bytes whose first byte is 0", header("data", 13120, {0}), roomy, Unpadded},
      {"no pad, then data of 13,120 bytes whose first byte is 0xC0", header("data", 13120, {0xC0}), roomy, Unpadded},
      {"no pad, then an INFO comment of 32 bytes", header("ICMT", 32, {'a'}), kEnd + 8 + 32, Unpadded},
      {"no pad, then an INFO comment of 126 bytes", header("ICMT", 126, {'a'}), kEnd + 8 + 126, Unpadded},
      {"no pad, then an INFO entry no list knows", header("IXYZ", 43, {'a'}), kEnd + 8 + 44, Unpadded},
      // A recording cut short: its data chunk declares more than the file holds, all inside the RIFF
      // chunk as declared.
      {"no pad, then a data chunk the file cuts short", header("data", 0x00100040, {0}), kEnd + 8 + 0x00100040,
       Unpadded},
      // Its data size never set right: past the RIFF end, while the size read one byte off fits.
      {"no pad, then a data chunk that runs past the RIFF end", header("data", 0x00100040, {0}), kEnd + 8 + 0x8000,
       Unpadded},
      {"no pad, then a chunk no list knows", header("abcd", 0x41, {'z'}), roomy, Unpadded},
      // With no usable RIFF end nothing tells a chunk no list knows from its neighbour: the standard.
      {"no pad, then a chunk no list knows, in a RIFF of size 0", header("abcd", 0x41, {'z'}), riff::declared_riff_end(0),
       Padded},
      {"no pad, then a chunk no list knows, in a RIFF of size 0xFFFFFFFF", header("abcd", 0x41, {'z'}),
       riff::declared_riff_end(0xFFFFFFFFu), Padded},
      {"no pad, then fmt of 16 bytes", header("fmt ", 16, {1}), roomy, Unpadded},
      // The file ends 8 bytes on: only the unpadded place can hold a chunk's header.
      {"no pad, then a data header that ends the file", header("data", 0x41), roomy, Unpadded},
      {"8 bytes that end the file and hold no id", Bytes{0, 1, 2, 3, 4, 5, 6, 7}, roomy, Padded},
      {"no pad, then part of a header", Bytes{'d', 'a', 't', 'a', 0x41}, roomy, Padded},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::uint64_t want = r.want == Unpadded ? kEnd : kEnd + 1;
    EXPECT_EQ(riff::next_chunk(r.after, kEnd, 13, r.container_end), want);
    // A reader of the file's bytes, which may hold more after them, decides alike.
    Bytes file(kEnd, 0);
    file.insert(file.end(), r.after.begin(), r.after.end());
    EXPECT_EQ(riff::next_chunk_in(file, kEnd, 13, r.container_end), want);
    if (r.after.size() == riff::kNextChunkEvidenceBytes) {
      file.insert(file.end(), 100, 0xEE);
      EXPECT_EQ(riff::next_chunk_in(file, kEnd, 13, r.container_end), want);
    }
    // After an even-sized body there is no pad to guess at.
    EXPECT_EQ(riff::next_chunk(r.after, kEnd, 12, r.container_end), kEnd);
  }
}

TEST(RiffChunks, ARiffSizeOfZeroOrAllOnesDeclaresNoEnd) {
  EXPECT_EQ(riff::declared_riff_end(0), std::nullopt);
  EXPECT_EQ(riff::declared_riff_end(0xFFFFFFFFu), std::nullopt);
  EXPECT_EQ(riff::declared_riff_end(36), std::optional<std::uint64_t>(44));
  EXPECT_EQ(riff::declared_riff_end(0xFFFFFFFEu), std::optional<std::uint64_t>(0x100000006ull));
  const Bytes head = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E'};
  EXPECT_EQ(riff::declared_riff_end(head), std::optional<std::uint64_t>(44));
  EXPECT_EQ(riff::declared_riff_end(Bytes(head.begin(), head.begin() + 7)), std::nullopt);
}

}  // namespace
