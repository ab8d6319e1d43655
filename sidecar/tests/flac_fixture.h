// Small FLAC streams written byte by byte, for headers that claim what an
// encoder would never write: a stream of CONSTANT sub-frames (16-bit), whose
// STREAMINFO may declare any length, rate and channel count, and whose tags
// may be of any size a metadata block holds.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sidecar_test {

struct ConstantFlac {
  uint32_t rate = 44100;
  unsigned channels = 1;
  uint64_t declared_frames = 0;  // STREAMINFO's total (0: unknown)
  uint16_t block = 4096;         // frames per FLAC frame
  unsigned frames = 1;           // how many FLAC frames follow
  int16_t value = 1000;          // every sample of every channel
  // Tag entries ("DESCRIPTION=..."), in a VORBIS_COMMENT block when there are any
  // (at most 16 MiB in all, what a block's length field counts).
  std::vector<std::string> tags;
};

// The whole file: "fLaC", STREAMINFO, the tags, then the frames with their CRCs.
std::string constant_flac(const ConstantFlac& spec);

// The file of the 768 kHz, 8-channel, 30 s claim (12,234 bytes).
ConstantFlac eight_channels_at_768k();

// The FLAC file `flac` (its bytes) with `blocks` metadata blocks of `block_bytes`
// each (at most 16 MiB - 1) put before its frames, taking turns as PADDING,
// APPLICATION and a type no decoder knows, their bodies left as holes: what is on
// disk is the file and the blocks' headers, and each block reads as zeros. False
// when `flac` has no metadata end or the file cannot be written.
bool write_hollow_flac(const std::filesystem::path& path, const std::string& flac, unsigned blocks,
                       uint32_t block_bytes);

}  // namespace sidecar_test
