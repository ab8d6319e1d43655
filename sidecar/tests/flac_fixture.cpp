/*
 * Builds FLAC files as byte strings and writes padded variants to disk. constant_flac lays down
 * the stream header, then frames whose numbers come from coded_number and whose check values come
 * from crc8 and crc16. write_hollow_flac works on such finished bytes: it finds where the metadata
 * ends, splices in block headers and hands the pieces with their offsets to write_sparse. No state
 * is kept between calls.
 */
#include "flac_fixture.h"

#include "service_harness.h"

#include <utility>
#include <vector>

namespace sidecar_test {
namespace {

uint8_t crc8(const std::string& bytes) {
  uint8_t crc = 0;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = uint8_t(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// Most significant bit first, starting from zero, so each byte enters at the top of the register.
uint16_t crc16(const std::string& bytes) {
  uint16_t crc = 0;
  for (unsigned char b : bytes) {
    crc ^= uint16_t(b << 8);
    for (int i = 0; i < 8; ++i) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

// A frame number in FLAC's UTF-8-like coding.
std::string coded_number(uint32_t n) {
  if (n < 0x80) return std::string(1, char(n));
  std::vector<uint8_t> tail;
  unsigned lead_bits = 6;  // payload bits the first byte can hold with k continuation bytes
  // Each round moves six low bits into a continuation byte and costs the first byte one payload
  // bit. For 1000: the tail gets 0xA8, n becomes 15, which fits in 5 bits, and the result is CF
  // A8.
  while (n >= (1u << lead_bits)) {
    tail.insert(tail.begin(), uint8_t(0x80 | (n & 0x3F)));
    n >>= 6;
    --lead_bits;
  }
  const uint8_t marker = uint8_t(0xFF << (lead_bits + 1));
  std::string out(1, char(marker | n));
  for (uint8_t b : tail) out.push_back(char(b));
  return out;
}

std::string le32(uint32_t n) { return {char(n & 0xFF), char((n >> 8) & 0xFF), char((n >> 16) & 0xFF), char(n >> 24)}; }

// A VORBIS_COMMENT block, the last metadata block.
std::string tags_block(const std::vector<std::string>& tags) {
  const std::string vendor = "sonvex test";
  std::string body = le32(uint32_t(vendor.size())) + vendor + le32(uint32_t(tags.size()));
  for (const auto& t : tags) body += le32(uint32_t(t.size())) + t;
  const auto n = uint32_t(body.size());
  // The block length is big-endian, unlike the little-endian lengths inside the body.
  return std::string{char(0x80 | 4), char((n >> 16) & 0xFF), char((n >> 8) & 0xFF), char(n & 0xFF)} + body;
}

}  // namespace

std::string constant_flac(const ConstantFlac& spec) {
  std::string s = "fLaC";
  // STREAMINFO, 34 bytes; the last metadata block unless tags follow.
  s += {char(spec.tags.empty() ? 0x80 : 0), 0, 0, 34};
  for (uint16_t b : {spec.block, spec.block}) s += {char(b >> 8), char(b & 0xFF)};
  s += std::string(6, '\0');  // frame sizes unknown
  // Rate, channels less one, depth less one and total share 64 bits; the mask keeps the total out
  // of the depth bits.
  const uint64_t packed = (uint64_t(spec.rate) << 44) | (uint64_t(spec.channels - 1) << 41) | (uint64_t(16 - 1) << 36) |
                          (spec.declared_frames & 0xFFFFFFFFFull);
  for (int i = 7; i >= 0; --i) s.push_back(char((packed >> (8 * i)) & 0xFF));
  s += std::string(16, '\0');  // no MD5
  if (!spec.tags.empty()) s += tags_block(spec.tags);
  for (unsigned f = 0; f < spec.frames; ++f) {
    // Fixed block size; block size from the 16 bits after the number; rate and depth from STREAMINFO.
    std::string frame = {char(0xFF), char(0xF8), char(0x70), char((spec.channels - 1) << 4)};
    frame += coded_number(f);
    const uint16_t last = uint16_t(spec.block - 1);
    frame += {char(last >> 8), char(last & 0xFF)};
    // Covers the header bytes so far, so it must come after the number and block size.
    frame.push_back(char(crc8(frame)));
    for (unsigned c = 0; c < spec.channels; ++c) {
      frame.push_back('\0');  // CONSTANT sub-frame, no wasted bits
      frame += {char(uint16_t(spec.value) >> 8), char(uint16_t(spec.value) & 0xFF)};
    }
    // Taken over the whole frame, the header's CRC-8 included.
    const uint16_t crc = crc16(frame);
    frame += {char(crc >> 8), char(crc & 0xFF)};
    s += frame;
  }
  return s;
}

ConstantFlac eight_channels_at_768k() {
  // 352 frames of 65535 samples give exactly the declared 23068320, about 30.04 s.
  return {768000, 8, 23068320, 65535, 352, 1000, {}};
}

bool write_hollow_flac(const std::filesystem::path& path, const std::string& flac, unsigned blocks,
                       uint32_t block_bytes) {
  if (flac.compare(0, 4, "fLaC") != 0 || block_bytes > 0xFFFFFF) return false;
  // Where the metadata ends: after the block marked last.
  size_t pos = 4, last_header = 0;
  for (bool last = false; !last;) {
    if (pos + 4 > flac.size()) return false;
    last = (flac[pos] & 0x80) != 0;
    last_header = pos;
    pos += 4 + ((size_t(uint8_t(flac[pos + 1])) << 16) | (size_t(uint8_t(flac[pos + 2])) << 8) | uint8_t(flac[pos + 3]));
  }
  std::string head = flac.substr(0, pos);
  // The last-block flag moves to the final added block; left here, a decoder would take the added
  // headers for audio.
  if (blocks > 0) head[last_header] = char(head[last_header] & 0x7F);
  std::vector<std::pair<uint64_t, std::string>> parts = {{0, head}};
  const char kinds[] = {1, 2, 99};  // PADDING, APPLICATION, unknown
  uint64_t at = head.size();
  // With a 42-byte head and two blocks of 1000 bytes, headers land at 42 and 1046 and the audio at
  // 2050.
  for (unsigned i = 0; i < blocks; ++i, at += 4 + uint64_t(block_bytes)) {
    const char type = char(kinds[i % 3] | (i + 1 == blocks ? 0x80 : 0));
    parts.push_back({at, {type, char(block_bytes >> 16), char((block_bytes >> 8) & 0xFF), char(block_bytes & 0xFF)}});
  }
  parts.push_back({at, flac.substr(pos)});
  return write_sparse(path, parts, at + (flac.size() - pos));
}

}  // namespace sidecar_test
