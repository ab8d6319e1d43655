// How many bytes an ID3v2 tag takes up, for the readers of the host and the search service that
// pass over the tags some taggers put before a FLAC stream (libFLAC passes over them too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace id3v2 {

inline constexpr std::size_t kHeaderBytes = 10;

// The length of the tag whose 10-byte header is at `h`: the header, the body and the footer of 10
// bytes its flags announce. None when the bytes are no ID3v2 header: no "ID3", or a byte of the
// size with its top bit set (the size is 28 bits, 7 to a byte).
inline std::optional<std::uint64_t> tag_bytes(const std::uint8_t* h) {
  if (std::memcmp(h, "ID3", 3) != 0 || ((h[6] | h[7] | h[8] | h[9]) & 0x80)) return std::nullopt;
  const std::uint64_t body =
      (std::uint64_t(h[6]) << 21) | (std::uint64_t(h[7]) << 14) | (std::uint64_t(h[8]) << 7) | h[9];
  return kHeaderBytes + body + ((h[5] & 0x10) ? kHeaderBytes : 0);
}

}  // namespace id3v2
