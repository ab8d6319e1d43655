// Small in-memory audio files for the loading tests: a RIFF/WAVE writer with every fmt shape we
// admit or refuse, and a FLAC writer through libFLAC's encoder.
#pragma once

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <string>
#include <vector>

namespace loading_test {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
inline void put_id(Bytes& b, const char* id) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(id[i]));
}

struct WavShape {
  std::uint16_t tag = 1;  // 1 PCM, 3 float, 6 A-law, ...
  std::uint16_t bits = 16;
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  bool extensible = false;
  std::uint32_t mask = 0;
  std::uint16_t block_align = 0;   // 0: computed
  std::uint32_t fmt_rate = 0;      // 0: `rate`; lets a test write a disagreeing fmt
  bool zero_fmt_rate = false;
  std::size_t pad_chunk = 0;       // bytes of a "LIST" chunk before data (odd sizes get a pad byte)
  std::optional<std::uint32_t> data_size_override;
};

// "24-bit PCM, 6 channels, extensible", for a test's trace.
inline std::string describe(const WavShape& s) {
  return std::to_string(s.bits) + (s.tag == 3 ? "-bit float, " : "-bit PCM, ") + std::to_string(s.channels) +
         " channels" + (s.extensible ? ", extensible" : "");
}

// Sample data from normalised values, interleaved.
inline Bytes encode_samples(const WavShape& s, const std::vector<double>& interleaved) {
  Bytes d;
  for (double x : interleaved) {
    if (s.tag == 3 && s.bits == 32) {
      float f = static_cast<float>(x);
      std::uint32_t u;
      std::memcpy(&u, &f, 4);
      put32(d, u);
    } else if (s.tag == 3 && s.bits == 64) {
      std::uint64_t u;
      std::memcpy(&u, &x, 8);
      put32(d, u & 0xFFFFFFFF);
      put32(d, u >> 32);
    } else if (s.bits == 8) {
      d.push_back(static_cast<std::uint8_t>(std::lround(x * 127.0) + 128));
    } else {
      const double full = std::ldexp(1.0, s.bits - 1);
      long long v = std::llround(x * full);
      v = std::min<long long>(v, static_cast<long long>(full) - 1);
      for (int i = 0; i < s.bits / 8; ++i) d.push_back((v >> (8 * i)) & 0xFF);
    }
  }
  return d;
}

inline Bytes make_wav(const WavShape& s, const Bytes& data) {
  Bytes fmt;
  const std::uint16_t align = s.block_align ? s.block_align : static_cast<std::uint16_t>(s.channels * s.bits / 8);
  const std::uint32_t rate = s.zero_fmt_rate ? 0 : (s.fmt_rate ? s.fmt_rate : s.rate);
  put16(fmt, s.extensible ? 0xFFFE : s.tag);
  put16(fmt, s.channels);
  put32(fmt, rate);
  put32(fmt, rate * align);
  put16(fmt, align);
  put16(fmt, s.bits);
  if (s.extensible) {
    put16(fmt, 22);
    put16(fmt, s.bits);
    put32(fmt, s.mask);
    put16(fmt, s.tag);
    const std::uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), tail, tail + 14);
  }
  Bytes b;
  put_id(b, "RIFF");
  put32(b, 0);
  put_id(b, "WAVE");
  put_id(b, "fmt ");
  put32(b, static_cast<std::uint32_t>(fmt.size()));
  b.insert(b.end(), fmt.begin(), fmt.end());
  if (s.pad_chunk) {
    put_id(b, "LIST");
    put32(b, static_cast<std::uint32_t>(s.pad_chunk));
    b.insert(b.end(), s.pad_chunk + (s.pad_chunk & 1), 0x20);
  }
  put_id(b, "data");
  put32(b, s.data_size_override ? *s.data_size_override : static_cast<std::uint32_t>(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  const std::uint32_t riff = static_cast<std::uint32_t>(b.size() - 8);
  std::memcpy(b.data() + 4, &riff, 4);
  return b;
}

// Where the first "data" chunk of a RIFF/WAVE header starts (its 8-byte header), walking the chunks
// from byte 12; the file's size when there is none.
inline std::size_t wav_data_chunk_at(const Bytes& wav) {
  std::size_t pos = 12;
  while (pos + 8 <= wav.size() && std::memcmp(wav.data() + pos, "data", 4) != 0) {
    std::uint32_t size = 0;
    std::memcpy(&size, wav.data() + pos + 4, 4);
    pos += 8 + std::size_t(size) + (size & 1);
  }
  return std::min(pos, wav.size());
}

// The WAV with `before` chunks of `chunk_bytes` zeros ahead of its data chunk and `after` behind
// it (an odd data chunk gets its pad byte first), taking turns as LIST, JUNK and an id no reader
// knows: what a file that leaves them as holes serves.
inline Bytes with_zero_chunks(const Bytes& wav, unsigned before, unsigned after, std::uint32_t chunk_bytes) {
  const std::size_t data_at = wav_data_chunk_at(wav);
  const char* ids[] = {"LIST", "JUNK", "zzzz"};
  Bytes out(wav.begin(), wav.begin() + static_cast<std::ptrdiff_t>(data_at));
  out.reserve(wav.size() + 1 + (before + after) * (8 + std::size_t(chunk_bytes) + 1));
  auto chunks = [&](unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      put_id(out, ids[i % 3]);
      put32(out, chunk_bytes);
      out.insert(out.end(), chunk_bytes + (chunk_bytes & 1), 0);
    }
  };
  chunks(before);
  out.insert(out.end(), wav.begin() + static_cast<std::ptrdiff_t>(data_at), wav.end());
  if (after > 0 && (out.size() & 1)) out.push_back(0);
  chunks(after);
  const auto riff = static_cast<std::uint32_t>(std::min<std::size_t>(out.size() - 8, 0xFFFFFFFFu));
  std::memcpy(out.data() + 4, &riff, 4);
  return out;
}

// Where a FLAC's metadata ends (its first frame begins), walking its block headers; 0 when the
// bytes end first.
inline std::size_t flac_frames_at(const Bytes& flac) {
  std::size_t pos = 4;
  for (bool last = false; !last;) {
    if (pos + 4 > flac.size()) return 0;
    last = (flac[pos] & 0x80) != 0;
    pos += 4 + ((std::size_t(flac[pos + 1]) << 16) | (std::size_t(flac[pos + 2]) << 8) | flac[pos + 3]);
  }
  return pos <= flac.size() ? pos : 0;
}

// The FLAC with `blocks` more metadata blocks of `block_bytes` zeros (at most 16 MiB - 1) before
// its frames, taking turns as PADDING, APPLICATION and a type no decoder knows: what a file that
// leaves them as holes serves.
inline Bytes with_zero_blocks(const Bytes& flac, unsigned blocks, std::uint32_t block_bytes) {
  const std::size_t frames = flac_frames_at(flac);
  Bytes out(flac.begin(), flac.begin() + static_cast<std::ptrdiff_t>(frames));
  // The block that ended the metadata no longer does.
  std::size_t pos = 4;
  while (!(out[pos] & 0x80)) pos += 4 + ((std::size_t(out[pos + 1]) << 16) | (std::size_t(out[pos + 2]) << 8) | out[pos + 3]);
  if (blocks > 0) out[pos] &= 0x7F;
  const std::uint8_t kinds[] = {1, 2, 99};
  out.reserve(out.size() + blocks * (4 + std::size_t(block_bytes)) + (flac.size() - frames));
  for (unsigned i = 0; i < blocks; ++i) {
    out.push_back(static_cast<std::uint8_t>(kinds[i % 3] | (i + 1 == blocks ? 0x80 : 0)));
    out.push_back(static_cast<std::uint8_t>(block_bytes >> 16));
    out.push_back(static_cast<std::uint8_t>(block_bytes >> 8));
    out.push_back(static_cast<std::uint8_t>(block_bytes));
    out.insert(out.end(), block_bytes, 0);
  }
  out.insert(out.end(), flac.begin() + static_cast<std::ptrdiff_t>(frames), flac.end());
  return out;
}

// A served file that is mostly hole: its parts at their offsets, zeros between them. Reads are
// counted, and never need the hole in memory.
struct HollowFile {
  std::map<std::uint64_t, Bytes> parts;
  std::uint64_t size = 0;
  std::uint64_t bytes_read = 0, reads = 0, largest_read = 0, furthest_read = 0;

  std::expected<std::vector<std::uint8_t>, std::string> read(std::uint64_t offset, std::uint64_t length) {
    if (offset + length > size) return std::unexpected(std::string("past the end"));
    ++reads;
    bytes_read += length;
    largest_read = std::max(largest_read, length);
    furthest_read = std::max(furthest_read, offset + length);
    std::vector<std::uint8_t> out(length, 0);
    for (const auto& [at, bytes] : parts) {
      const std::uint64_t from = std::max(at, offset), to = std::min(at + bytes.size(), offset + length);
      for (std::uint64_t i = from; i < to; ++i) out[i - offset] = bytes[i - at];
    }
    return out;
  }
};

// A sine of `freq` Hz at `amp` in every channel (channel c shifted by c quarter periods).
inline std::vector<double> sine(std::size_t frames, std::size_t channels, double rate, double freq, double amp) {
  std::vector<double> v(frames * channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < channels; ++c)
      v[f * channels + c] = amp * std::sin(2.0 * M_PI * freq * static_cast<double>(f) / rate + c * M_PI / 2);
  return v;
}

inline Bytes make_flac(std::uint32_t rate, unsigned channels, unsigned bits, const std::vector<double>& interleaved) {
  Bytes out;
  FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(enc, channels);
  FLAC__stream_encoder_set_bits_per_sample(enc, bits);
  FLAC__stream_encoder_set_sample_rate(enc, rate);
  FLAC__stream_encoder_set_compression_level(enc, 1);
  // The header declares the length, as every encoder that knows it up front writes it.
  FLAC__stream_encoder_set_total_samples_estimate(enc, interleaved.size() / channels);
  auto write = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, unsigned, unsigned,
                  void* user) -> FLAC__StreamEncoderWriteStatus {
    auto* o = static_cast<Bytes*>(user);
    o->insert(o->end(), buffer, buffer + bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  };
  // Seeking back to patch STREAMINFO is not needed for decoding; without a seek callback the
  // encoder leaves the header as first written.
  FLAC__stream_encoder_init_stream(enc, write, nullptr, nullptr, nullptr, &out);
  std::vector<FLAC__int32> ints(interleaved.size());
  const double full = std::ldexp(1.0, bits - 1);
  for (std::size_t i = 0; i < ints.size(); ++i)
    ints[i] = static_cast<FLAC__int32>(std::min(std::llround(interleaved[i] * full), static_cast<long long>(full) - 1));
  FLAC__stream_encoder_process_interleaved(enc, ints.data(), static_cast<unsigned>(ints.size() / channels));
  FLAC__stream_encoder_finish(enc);
  FLAC__stream_encoder_delete(enc);
  return out;
}

}  // namespace loading_test
