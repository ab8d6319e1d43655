// Where the next RIFF chunk begins after one of odd size, for every reader of RIFF/WAVE bytes in
// the host and the search service alike, so that they all find the same chunks in a file.
//
// RIFF pads an odd-sized chunk (and an odd-sized entry of a LIST/INFO chunk) with one byte, yet
// some writers leave the byte out. The next chunk then begins either at the body's end (no pad)
// or one byte later (the pad), and a reader tells which from the nine bytes at the body's end
// (the header of the unpadded place and the last byte of the padded one's) and the end of the
// enclosing container as declared (the RIFF chunk's for a top-level chunk, the LIST's for an
// INFO entry). Evidence, strongest first:
//   1. a place whose header holds no plausible chunk id loses;
//   2. a place holding a well-known id wins over one that does not;
//   3. a place whose chunk fits inside the container wins over one whose chunk runs past it,
//      when the container declares a usable end;
//   4. else the padded place, as the format has it.
// A writer that pads almost always writes a zero there, which holds no id: padded files read as
// padded by the first rule alone. An id read one byte off is never a well-known one, whereas a
// chunk that runs past its container is common (a data chunk whose size was never set right), so
// a well-known id counts before the sizes. A size read one byte off is about 256 times the right
// one, so it runs past the container unless the chunk is tiny: among ids no list knows, the
// place whose chunk fits is the right one.
//
// The decision looks at bytes and declared ends only, never at a file's size, so that a reader
// with the whole file and one fed it piece by piece, which does not know its size, decide alike.
// Fewer than nine bytes are there only at the end of the file (or of a reader's window of its
// start): the padded place then holds no complete header, and the unpadded one is taken when it
// holds a complete header with a plausible id.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

namespace riff {

// Bytes a reader looks at from the end of an odd-sized body.
inline constexpr std::size_t kNextChunkEvidenceBytes = 9;

inline std::uint32_t le32_at(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// Four bytes that can be a chunk id: printable ASCII, the first no space.
inline bool plausible_chunk_id(const std::uint8_t* id) {
  for (int i = 0; i < 4; ++i)
    if (id[i] < 0x20 || id[i] > 0x7E) return false;
  return id[0] != ' ';
}

// Ids writers put in WAV files (top-level chunks) and in INFO lists.
inline bool well_known_chunk_id(const std::uint8_t* id) {
  static constexpr std::string_view kIds[] = {
      // top-level chunks
      "fmt ", "data", "LIST", "fact", "cue ", "bext", "smpl", "inst", "JUNK", "junk", "PAD ", "FLLR", "iXML", "id3 ",
      "ID3 ", "PEAK", "acid", "cart", "plst", "levl", "axml", "umid", "ds64", "DISP", "wavl", "slnt", "MD5 ", "afsp",
      "strc", "SyLp", "labl", "note", "ltxt",
      // INFO entries
      "IARL", "IART", "ICMS", "ICMT", "ICOP", "ICRD", "ICRP", "IDIM", "IDPI", "IENG", "IGNR", "IKEY", "ILGT", "IMED",
      "INAM", "IPLT", "IPRD", "ISBJ", "ISFT", "ISHP", "ISRC", "ISRF", "ITCH", "ITRK", "IPRT", "ITOC", "ILNG", "ICNT",
      "IBPM", "IDIT"};
  return std::any_of(std::begin(kIds), std::end(kIds), [&](std::string_view k) { return std::memcmp(id, k.data(), 4) == 0; });
}

// The end of a RIFF chunk whose header declares `riff_size` (it begins at 0): none when the
// writer left a placeholder there (0, or all ones as streaming writers do), which says nothing.
inline std::optional<std::uint64_t> declared_riff_end(std::uint32_t riff_size) {
  if (riff_size == 0 || riff_size == 0xFFFFFFFFu) return std::nullopt;
  return std::uint64_t(8) + riff_size;
}
// The same of the RIFF header at the start of `file`.
inline std::optional<std::uint64_t> declared_riff_end(std::span<const std::uint8_t> file) {
  return file.size() >= 8 ? declared_riff_end(le32_at(file.data() + 4)) : std::nullopt;
}

// Where the chunk after one whose body of `size` bytes ends at `end` begins: `end`, or `end + 1`
// past the pad byte of an odd-sized body. `after` holds the bytes from `end` on that the reader
// has (the first nine count); `container_end` is where the enclosing chunk ends as declared.
inline std::uint64_t next_chunk(std::span<const std::uint8_t> after, std::uint64_t end, std::uint64_t size,
                                std::optional<std::uint64_t> container_end) {
  if ((size & 1) == 0) return end;
  const std::uint64_t unpadded = end, padded = end + 1;
  if (after.size() < 8) return padded;  // neither place holds a header in reach: the walk ends
  const std::uint8_t* u = after.data();
  if (after.size() < kNextChunkEvidenceBytes) return plausible_chunk_id(u) ? unpadded : padded;
  const std::uint8_t* p = u + 1;

  const bool u_id = plausible_chunk_id(u), p_id = plausible_chunk_id(p);
  if (u_id != p_id) return u_id ? unpadded : padded;
  if (!u_id) return padded;

  const bool u_known = well_known_chunk_id(u), p_known = well_known_chunk_id(p);
  if (u_known != p_known) return u_known ? unpadded : padded;

  if (container_end) {
    const bool u_fits = unpadded + 8 + le32_at(u + 4) <= *container_end;
    const bool p_fits = padded + 8 + le32_at(p + 4) <= *container_end;
    if (u_fits != p_fits) return u_fits ? unpadded : padded;
  }
  return padded;
}

// The same over a reader's bytes `b` (the whole file or a window of its start).
inline std::uint64_t next_chunk_in(std::span<const std::uint8_t> b, std::uint64_t end, std::uint64_t size,
                                   std::optional<std::uint64_t> container_end) {
  const auto after = end < b.size() ? b.subspan(static_cast<std::size_t>(end),
                                                std::min<std::size_t>(kNextChunkEvidenceBytes, b.size() - end))
                                    : std::span<const std::uint8_t>{};
  return next_chunk(after, end, size, container_end);
}

}  // namespace riff
