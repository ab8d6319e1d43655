// Where a RIFF chunk ends. RIFF pads an odd-sized chunk (and an odd-sized INFO
// entry) with one byte, yet some writers leave the byte out; a reader that always
// skips it loses every chunk after such a one. Pure logic on the bytes that
// follow the chunk's body.
#pragma once
#include <cstdint>

namespace sidecar {

// Four bytes that can be a chunk id: printable ASCII, the first no space.
inline bool plausible_chunk_id(const unsigned char* id) {
  for (int i = 0; i < 4; ++i)
    if (id[i] < 0x20 || id[i] > 0x7E) return false;
  return id[0] != ' ';
}

// The offset of the chunk after an odd-sized body that ends at `end`, given the
// five bytes from `end` on: the padded place (end + 1) unless it holds no chunk
// id and the unpadded one (end) does.
inline uint64_t next_chunk_after(const unsigned char* five, uint64_t end) {
  return plausible_chunk_id(five) && !plausible_chunk_id(five + 1) ? end : end + 1;
}

}  // namespace sidecar
