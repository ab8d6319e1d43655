#include "audio_file.h"

#include "embedded_text.h"
#include "flac_stream.h"
#include "regular_file.h"
#include "wire/riff_chunks.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include <unistd.h>

namespace sidecar {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { if (f) std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A sound file opened for reading: regular files only, and never an open that waits.
std::expected<FilePtr, std::string> open_checked(const std::string& path) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(fd.error());
  FILE* f = ::fdopen(*fd, "rb");
  if (!f) {
    std::string why = std::string("cannot open: ") + std::strerror(errno);
    ::close(*fd);
    return std::unexpected(why);
  }
  return FilePtr(f);
}

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Chunks walked before giving up on metadata (fmt and data found).
constexpr unsigned kMaxWavChunks = 1024;
// Bytes of interleaved samples read at once: bounds every read buffer whatever the frame size.
constexpr uint64_t kReadBlockBytes = 1u << 20;

// Moves to `offset` unless the stream is there already (a seek drops the read buffer).
bool seek_to(FILE* f, uint64_t offset) {
  return std::ftell(f) == long(offset) || std::fseek(f, long(offset), SEEK_SET) == 0;
}

// Where the chunk (or INFO entry) after one whose body of `size` bytes ends at `end` begins. After
// an odd-sized body, whose pad byte some writers leave out, the bytes there (as far as `limit`)
// and the enclosing container's declared end tell (riff::next_chunk, as every reader decides).
uint64_t next_chunk_at(FILE* f, uint64_t end, uint64_t size, uint64_t limit, std::optional<uint64_t> container_end) {
  if ((size & 1) == 0) return end;
  unsigned char after[riff::kNextChunkEvidenceBytes];
  size_t n = end < limit ? size_t(std::min<uint64_t>(sizeof after, limit - end)) : 0;
  if (n > 0 && (!seek_to(f, end) || std::fread(after, 1, n, f) != n)) n = 0;
  return riff::next_chunk(std::span<const unsigned char>(after, n), end, size, container_end);
}

// The entries of a LIST chunk of `size` bytes at `body` when it is an INFO list,
// read in order: each only as far as `text` keeps it and the budget allows, the
// rest passed over unread.
void read_info_list(FILE* f, uint64_t body, uint64_t size, EmbeddedText& text, EmbeddedReadBudget& budget) {
  char form[4];
  if (!budget.take(4) || std::fread(form, 1, 4, f) != 4 || std::memcmp(form, "INFO", 4) != 0) return;
  std::string field;
  for (uint64_t p = 4; p + 8 <= size && !text.full();) {
    unsigned char h[8];
    if (!budget.take(8, 1) || !seek_to(f, body + p) || std::fread(h, 1, 8, f) != 8) return;
    const uint64_t sz = riff::le32_at(h + 4);
    if (p + 8 + sz > size) return;
    field.resize(size_t(std::min<uint64_t>(sz, kMaxEmbeddedFieldBytes + 1)));
    if (!budget.take(field.size()) || std::fread(field.data(), 1, field.size(), f) != field.size()) return;
    text.add(field);
    p = next_chunk_at(f, body + p + 8 + sz, sz, body + size, body + size) - body;
  }
}

// A hostile header must not make us read or allocate past what the file holds:
// every field is checked in full width before it is used.
std::expected<AudioInfo, std::string> probe_wav(FILE* f, uint64_t file_size) {
  unsigned char hdr[12];
  if (std::fread(hdr, 1, 12, f) != 12) return std::unexpected("truncated RIFF header");
  if (std::memcmp(hdr, "RIFF", 4) != 0 || std::memcmp(hdr + 8, "WAVE", 4) != 0)
    return std::unexpected("not a RIFF/WAVE file");
  const auto riff_end = riff::declared_riff_end(riff::le32_at(hdr + 4));
  AudioInfo info;
  info.format = "wav";
  bool have_fmt = false, have_data = false;
  uint16_t format_tag = 0;
  uint64_t pos = 12;
  unsigned chunks = 0;
  EmbeddedText info_text;
  EmbeddedReadBudget budget;
  while (pos + 8 <= file_size) {
    // Metadata chunks past this many are not worth a seek each; fmt and data come first in practice.
    if (++chunks > kMaxWavChunks && have_fmt && have_data) break;
    if (chunks > kMaxWavChunks * 16) return std::unexpected("WAV header: more than " + std::to_string(kMaxWavChunks * 16) + " chunks");
    unsigned char ch[8];
    if (std::fseek(f, long(pos), SEEK_SET) != 0 || std::fread(ch, 1, 8, f) != 8) break;
    const uint64_t size = riff::le32_at(ch + 4);
    std::string id(reinterpret_cast<char*>(ch), 4);
    const uint64_t body = pos + 8;
    const uint64_t present = file_size - body;  // bytes of the body the file really holds
    if (id == "fmt " && !have_fmt) {  // a second fmt chunk is no format of the data: the first one is
      if (size < 16) return std::unexpected("WAV header: fmt chunk of " + std::to_string(size) + " bytes, fewer than 16");
      std::vector<unsigned char> b(size_t(std::min<uint64_t>(size, 64)));
      if (b.size() > present || std::fread(b.data(), 1, b.size(), f) != b.size())
        return std::unexpected("WAV header: fmt chunk cut short by the end of the file");
      format_tag = le16(&b[0]);
      info.channels = le16(&b[2]);
      info.sample_rate = riff::le32_at(&b[4]);
      info.block_align = le16(&b[12]);
      info.bits = le16(&b[14]);
      info.channel_mask = 0;
      if (format_tag == 0xFFFE) {
        if (size < 40) return std::unexpected("WAV header: extensible fmt chunk of " + std::to_string(size) + " bytes, fewer than 40");
        info.channel_mask = riff::le32_at(&b[20]);
        format_tag = le16(&b[24]);  // first two bytes of the sub-format GUID
      }
      have_fmt = true;
    } else if (id == "data") {
      info.data_offset = body;
      // A data size past the end (streamed writers) is cut to what is there.
      info.data_bytes = std::min<uint64_t>(size, present);
      have_data = true;
    } else if (id == "bext" && size >= 256 && present >= 256 && budget.take(256, 1)) {
      char d[256];
      if (std::fread(d, 1, 256, f) == 256) info.description = clean_text(std::string_view(d, 256));
    } else if (id == "LIST" && size >= 4 && size <= present) {
      read_info_list(f, body, size, info_text, budget);
    }
    pos = next_chunk_at(f, body + size, size, file_size, riff_end);
  }
  info.info = info_text.text();
  if (!have_fmt) return std::unexpected("WAV header: no fmt chunk");
  if (!have_data) return std::unexpected("WAV header: no data chunk");
  if (info.channels == 0) return std::unexpected("WAV header: zero channels");
  if (info.channels > kMaxChannels)
    return std::unexpected("WAV header: " + std::to_string(info.channels) + " channels, more than the " +
                           std::to_string(kMaxChannels) + " this service reads");
  if (info.sample_rate == 0) return std::unexpected("WAV header: sample rate 0");
  if (info.sample_rate > kMaxSampleRate)
    return std::unexpected("WAV header: sample rate " + std::to_string(info.sample_rate) + " Hz, above " +
                           std::to_string(kMaxSampleRate) + " Hz");
  if (format_tag == 1) {
    if (info.bits != 16 && info.bits != 24 && info.bits != 32)
      return std::unexpected("WAV header: unsupported PCM bit depth " + std::to_string(info.bits));
  } else if (format_tag == 3) {
    if (info.bits != 32 && info.bits != 64)
      return std::unexpected("WAV header: unsupported float bit depth " + std::to_string(info.bits));
    info.is_float = true;
  } else {
    return std::unexpected("WAV header: unsupported format tag " + std::to_string(format_tag));
  }
  // In 64 bits: a 16-bit product wraps (16,385 float channels would make 4) and would pass.
  const uint64_t frame_bytes = uint64_t(info.channels) * (info.bits / 8);
  if (info.block_align != frame_bytes)
    return std::unexpected("WAV header: block alignment " + std::to_string(info.block_align) + " does not match " +
                           std::to_string(info.channels) + " channels of " + std::to_string(info.bits) +
                           "-bit samples (" + std::to_string(frame_bytes) + " bytes)");
  if (info.channel_mask != 0 && std::popcount(info.channel_mask) != info.channels)
    info.layout_refused = true;
  info.frames = info.data_bytes / info.block_align;
  info.duration_seconds = double(info.frames) / info.sample_rate;
  return info;
}

float sample_at(const unsigned char* p, const AudioInfo& info) {
  if (info.is_float) {
    float v;
    if (info.bits == 32) {
      std::memcpy(&v, p, 4);
    } else {
      double d;
      std::memcpy(&d, p, 8);
      v = float(d);
    }
    // A NaN or infinity (or a double beyond float's range) is no level at all: it reads as
    // silence, so one bad sample cannot make every level, spectrum and score of the file NaN.
    return std::isfinite(v) ? v : 0.0f;
  }
  switch (info.bits) {
    case 16: return float(int16_t(le16(p))) / 32768.0f;
    case 24: {
      int32_t v = int32_t((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 24)) >> 8;
      return float(v) / 8388608.0f;
    }
    default: return float(double(int32_t(riff::le32_at(p))) / 2147483648.0);
  }
}

// Frames per read: a block of at most kReadBlockBytes, never more than the file holds.
uint64_t read_block_frames(const AudioInfo& info, uint64_t frames) {
  return std::max<uint64_t>(1, std::min<uint64_t>(frames, kReadBlockBytes / info.block_align));
}

std::expected<DecodedAudio, std::string> decode_wav(FILE* f, const AudioInfo& info, uint64_t max_frames) {
  DecodedAudio out;
  out.info = info;
  uint64_t frames = info.frames;  // bounded by the bytes the data chunk really has
  if (max_frames && frames > max_frames) frames = max_frames;
  out.channels.assign(info.channels, std::vector<float>(frames));
  if (std::fseek(f, long(info.data_offset), SEEK_SET) != 0) return std::unexpected("seek failed");
  const uint64_t chunk_frames = read_block_frames(info, frames);
  std::vector<unsigned char> buf(chunk_frames * info.block_align);
  uint64_t done = 0;
  const unsigned bytes = info.bits / 8;
  while (done < frames) {
    uint64_t want = std::min(chunk_frames, frames - done);
    size_t got = std::fread(buf.data(), info.block_align, want, f);
    if (got == 0) break;
    for (size_t i = 0; i < got; ++i)
      for (uint16_t c = 0; c < info.channels; ++c)
        out.channels[c][done + i] = sample_at(&buf[i * info.block_align + c * bytes], info);
    done += got;
  }
  for (auto& ch : out.channels) ch.resize(done);
  out.frames_read = done;
  return out;
}

// A tag's name ("DESCRIPTION", "ARTIST") is short; an entry whose '=' comes later is no tag.
constexpr size_t kMaxTagNameBytes = 256;

// The entries of a VORBIS_COMMENT block of `size` bytes (the stream is at its
// body): DESCRIPTION and COMMENT feed the description, the rest the info text.
// Each entry is read only as far as its text is kept and the budget allows; the
// rest is skipped.
void read_vorbis_comments(FILE* f, uint64_t size, AudioInfo& info) {
  EmbeddedReadBudget budget;
  uint64_t left = size;
  auto u32 = [&](uint32_t& v, unsigned entries) {
    unsigned char b[4];
    if (left < 4 || !budget.take(4, entries) || std::fread(b, 1, 4, f) != 4) return false;
    left -= 4;
    v = riff::le32_at(b);
    return true;
  };
  uint32_t vendor = 0, count = 0;
  if (!u32(vendor, 0) || vendor > left || std::fseek(f, long(vendor), SEEK_CUR) != 0) return;
  left -= vendor;
  if (!u32(count, 0)) return;
  EmbeddedText description, other;
  std::string entry;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t n = 0;
    if (!u32(n, 1) || n > left) break;
    entry.resize(size_t(std::min<uint64_t>(n, kMaxTagNameBytes + 1 + kMaxEmbeddedFieldBytes + 1)));
    if (!budget.take(entry.size()) || std::fread(entry.data(), 1, entry.size(), f) != entry.size()) break;
    if (entry.size() < n && std::fseek(f, long(n - entry.size()), SEEK_CUR) != 0) break;
    left -= n;
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq > kMaxTagNameBytes) continue;
    const std::string key = lower(entry.substr(0, eq));
    const std::string_view value = std::string_view(entry).substr(eq + 1);
    if (key == "description" || key == "comment") description.add(value);
    else if (key == "waveformatextensible_channel_mask")
      info.channel_mask = uint32_t(std::strtoul(clean_text(value).c_str(), nullptr, 0));
    else if (key != "encoder") other.add(value);
  }
  info.description = description.text();
  info.info = other.text();
}

struct FlacState {
  DecodedAudio* out;
  uint64_t max_frames;
  bool stop = false;
  bool mismatch = false;
};

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* data) {
  auto* st = static_cast<FlacState*>(data);
  auto& out = *st->out;
  // A frame must match the stream info the buffers were sized by.
  if (frame->header.channels != out.channels.size() || frame->header.bits_per_sample == 0 ||
      frame->header.bits_per_sample > 32) {
    st->mismatch = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  const float scale = 1.0f / float(uint64_t(1) << (frame->header.bits_per_sample - 1));
  uint32_t n = frame->header.blocksize;
  if (st->max_frames && out.frames_read + n > st->max_frames) n = uint32_t(st->max_frames - out.frames_read);
  for (uint32_t c = 0; c < out.channels.size(); ++c)
    for (uint32_t i = 0; i < n; ++i) out.channels[c].push_back(float(buffer[c][i]) * scale);
  out.frames_read += n;
  if (st->max_frames && out.frames_read >= st->max_frames) {
    st->stop = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// The fields of STREAMINFO this service reads.
struct FlacStreamInfo {
  unsigned min_blocksize = 0, max_blocksize = 0, sample_rate = 0, channels = 0, bits_per_sample = 0;
  uint64_t total_samples = 0;
};
FlacStreamInfo parse_streaminfo(const std::array<unsigned char, kFlacStreamInfoBytes>& s) {
  uint64_t packed = 0;  // rate (20 bits), channels - 1 (3), bits - 1 (5), total samples (36)
  for (int i = 10; i < 18; ++i) packed = (packed << 8) | s[size_t(i)];
  FlacStreamInfo si;
  si.min_blocksize = (unsigned(s[0]) << 8) | s[1];
  si.max_blocksize = (unsigned(s[2]) << 8) | s[3];
  si.sample_rate = unsigned(packed >> 44);
  si.channels = unsigned((packed >> 41) & 0x7) + 1;
  si.bits_per_sample = unsigned((packed >> 36) & 0x1F) + 1;
  si.total_samples = packed & 0xFFFFFFFFFull;
  return si;
}

// The metadata blocks are walked by their headers alone: only STREAMINFO and the
// tags are read, the tags from `f` itself so that one of megabytes is never held whole.
std::expected<AudioInfo, std::string> probe_flac(FILE* f) {
  const auto layout = read_flac_layout(::fileno(f));
  if (!layout) return std::unexpected(layout.error());
  const FlacStreamInfo s = parse_streaminfo(layout->streaminfo);
  AudioInfo info;
  info.format = "flac";
  if (s.channels == 0 || s.channels > 8) return std::unexpected("FLAC header: " + std::to_string(s.channels) + " channels");
  if (s.sample_rate == 0) return std::unexpected("FLAC header: sample rate 0");
  if (s.sample_rate > kMaxSampleRate)
    return std::unexpected("FLAC header: sample rate " + std::to_string(s.sample_rate) + " Hz, above " +
                           std::to_string(kMaxSampleRate) + " Hz");
  if (s.bits_per_sample < 4 || s.bits_per_sample > 32)
    return std::unexpected("FLAC header: " + std::to_string(s.bits_per_sample) + "-bit samples");
  if (s.max_blocksize != 0 && s.min_blocksize > s.max_blocksize)
    return std::unexpected("FLAC header: smallest block " + std::to_string(s.min_blocksize) + " above the largest " +
                           std::to_string(s.max_blocksize));
  info.sample_rate = s.sample_rate;
  info.channels = uint16_t(s.channels);
  info.bits = uint16_t(s.bits_per_sample);
  info.frames = s.total_samples;
  info.duration_seconds = double(info.frames) / info.sample_rate;
  if (layout->tags && std::fseek(f, long(layout->tags->body), SEEK_SET) == 0)
    read_vorbis_comments(f, layout->tags->size, info);
  if (info.channel_mask != 0 && std::popcount(info.channel_mask) != info.channels) info.layout_refused = true;
  return info;
}

}  // namespace

bool has_audio_extension(const std::string& path) {
  auto dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = lower(path.substr(dot + 1));
  return ext == "wav" || ext == "wave" || ext == "flac";
}

std::expected<AudioInfo, std::string> probe_audio_file(const std::string& path) {
  auto opened = open_checked(path);
  if (!opened) return std::unexpected(opened.error());
  FILE* f = opened->get();
  unsigned char magic[4] = {};
  if (std::fread(magic, 1, 4, f) != 4) return std::unexpected("file too short");
  if (std::memcmp(magic, "fLaC", 4) == 0 || (std::memcmp(magic, "ID3", 3) == 0 && flac_stream_start(::fileno(f))))
    return probe_flac(f);
  // Named .flac but no FLAC stream: the reason names the format the file claims, not WAV.
  if (const auto dot = path.rfind('.');
      std::memcmp(magic, "RIFF", 4) != 0 && dot != std::string::npos && lower(path.substr(dot + 1)) == "flac")
    return std::unexpected("not a FLAC file");
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  return probe_wav(f, uint64_t(size < 0 ? 0 : size));
}

std::expected<DecodedAudio, std::string> decode_audio_file(const std::string& path, uint64_t max_frames) {
  auto info = probe_audio_file(path);
  if (!info) return std::unexpected(info.error());
  auto opened = open_checked(path);
  if (!opened) return std::unexpected(opened.error());
  if (info->format == "wav") return decode_wav(opened->get(), *info, max_frames);
  DecodedAudio out;
  out.info = *info;
  out.channels.resize(info->channels);
  // The stated length is only a hint (a hostile header may claim anything): reserve little.
  uint64_t reserve = std::min<uint64_t>(max_frames ? max_frames : info->frames, info->frames);
  for (auto& c : out.channels) c.reserve(size_t(std::min<uint64_t>(reserve, 1u << 20)));
  FlacState st{&out, max_frames};
  auto frames = FlacFrameDecoder::open(::fileno(opened->get()), flac_write, &st);
  if (!frames) return std::unexpected(frames.error());
  FLAC__StreamDecoder* dec = (*frames)->get();
  bool ok = FLAC__stream_decoder_process_until_end_of_stream(dec);
  FLAC__stream_decoder_finish(dec);
  if (st.mismatch) return std::unexpected("FLAC stream: a frame's channels or bit depth differ from its stream info");
  if (!ok && !st.stop && out.frames_read == 0) return std::unexpected("FLAC decode failed");
  return out;
}

std::expected<DecodedAudio, std::string> decode_audio_seconds(const std::string& path, double seconds) {
  auto info = probe_audio_file(path);
  if (!info) return std::unexpected(info.error());
  uint64_t frames = std::max<uint64_t>(1, uint64_t(seconds * info->sample_rate));
  return decode_audio_file(path, frames);
}

std::expected<StreamedAudio, std::string> stream_audio_file(const std::string& path, const AudioBlockSink& sink,
                                                            uint64_t max_frames) {
  auto info = probe_audio_file(path);
  if (!info) return std::unexpected(info.error());
  StreamedAudio out{*info};
  const uint64_t limit = max_frames ? max_frames : std::numeric_limits<uint64_t>::max();
  auto opened = open_checked(path);
  if (!opened) return std::unexpected(opened.error());
  if (info->format == "wav") {
    FILE* f = opened->get();
    if (std::fseek(f, long(info->data_offset), SEEK_SET) != 0) return std::unexpected("cannot open: seek failed");
    // Buffers sized by what the data chunk holds, never by the header's claims alone.
    const uint64_t want_total = std::min(info->frames, limit);
    const uint64_t block = read_block_frames(*info, want_total);
    std::vector<unsigned char> buf(block * info->block_align);
    std::vector<std::vector<float>> ch(info->channels, std::vector<float>(block));
    std::vector<const float*> ptrs;
    for (auto& c : ch) ptrs.push_back(c.data());
    const unsigned bytes = info->bits / 8;
    bool short_read = false;
    while (out.frames < want_total) {
      size_t got = std::fread(buf.data(), info->block_align, std::min(block, want_total - out.frames), f);
      if (got == 0) {
        short_read = true;
        break;
      }
      for (size_t i = 0; i < got; ++i)
        for (uint16_t c = 0; c < info->channels; ++c) ch[c][i] = sample_at(&buf[i * info->block_align + c * bytes], *info);
      sink(ptrs, got);
      out.frames += got;
    }
    out.reached_end = short_read || out.frames == info->frames;
    return out;
  }
  // FLAC: every frame is handed on as it is decoded (at most 65,535 frames of 8 channels).
  struct Ctx {
    const AudioBlockSink* sink;
    uint64_t limit;
    StreamedAudio* out;
    std::vector<std::vector<float>> ch;
    std::vector<const float*> ptrs;
    bool mismatch = false;
    bool full = false;
  } ctx{&sink, limit, &out, std::vector<std::vector<float>>(info->channels), {}};
  auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[],
                  void* data) -> FLAC__StreamDecoderWriteStatus {
    auto* c = static_cast<Ctx*>(data);
    if (frame->header.channels != c->ch.size() || frame->header.bits_per_sample == 0 ||
        frame->header.bits_per_sample > 32) {
      c->mismatch = true;
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const float scale = 1.0f / float(uint64_t(1) << (frame->header.bits_per_sample - 1));
    const uint32_t n = uint32_t(std::min<uint64_t>(frame->header.blocksize, c->limit - c->out->frames));
    c->ptrs.clear();
    for (uint32_t k = 0; k < c->ch.size(); ++k) {
      c->ch[k].resize(n);
      for (uint32_t i = 0; i < n; ++i) c->ch[k][i] = float(buffer[k][i]) * scale;
      c->ptrs.push_back(c->ch[k].data());
    }
    (*c->sink)(c->ptrs, n);
    c->out->frames += n;
    if (c->out->frames >= c->limit) {
      c->full = true;
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  auto frames = FlacFrameDecoder::open(::fileno(opened->get()), write, &ctx);
  if (!frames) return std::unexpected(frames.error());
  FLAC__StreamDecoder* dec = (*frames)->get();
  bool ok = FLAC__stream_decoder_process_until_end_of_stream(dec);
  FLAC__stream_decoder_finish(dec);
  if (ctx.mismatch) return std::unexpected("FLAC stream: a frame's channels or bit depth differ from its stream info");
  if (!ok && !ctx.full) return std::unexpected("FLAC decode failed");
  out.reached_end = !ctx.full;
  return out;
}

std::expected<uint64_t, std::string> decodable_frames(const std::string& path, const AudioInfo& info,
                                                     uint64_t budget) {
  if (info.format == "wav") return info.frames;  // already bounded by the bytes the data chunk has
  auto opened = open_checked(path);
  if (!opened) return 0;
  // Frames are counted by their headers, passed over without being decoded: frames of one
  // repeated value pack hours of eight channels into a few hundred kilobytes, and decoding them
  // to count them cost seconds of a core for each file. Only the frame a seek lands in is decoded.
  struct Count {
    uint64_t frames = 0;
    bool mismatch = false;
    unsigned channels;
  } count{0, false, info.channels};
  auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const*,
                  void* data) -> FLAC__StreamDecoderWriteStatus {
    auto* c = static_cast<Count*>(data);
    if (frame->header.channels != c->channels) {
      c->mismatch = true;
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    c->frames += frame->header.blocksize;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  auto frames = FlacFrameDecoder::open(::fileno(opened->get()), write, &count);
  if (!frames) return 0;
  FLAC__StreamDecoder* dec = (*frames)->get();
  // A declared length is checked by seeking to its last sample: only frames that are there can hold it.
  // From that sample on (a header may also declare too little) the frames are counted to the end;
  // the seek itself hands on the part of the frame it lands in.
  uint64_t before = 0;
  if (info.frames > 0 && FLAC__stream_decoder_seek_absolute(dec, info.frames - 1)) {
    before = info.frames - 1;
  } else {
    count.frames = 0;
    if (!FLAC__stream_decoder_reset(dec) || !FLAC__stream_decoder_process_until_end_of_metadata(dec)) {
      FLAC__stream_decoder_finish(dec);
      return 0;
    }
  }
  // The budget bounds what a file of frames no decoder need reconstruct can still cost to pass over.
  auto over_budget = [&] { return (before + count.frames) * count.channels > budget; };
  while (!count.mismatch && !over_budget() && FLAC__stream_decoder_skip_single_frame(dec)) {
    const auto state = FLAC__stream_decoder_get_state(dec);
    if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED) break;
    if (FLAC__stream_decoder_get_channels(dec) != count.channels) count.mismatch = true;
    else count.frames += FLAC__stream_decoder_get_blocksize(dec);
  }
  FLAC__stream_decoder_finish(dec);
  if (!count.mismatch && over_budget())
    return std::unexpected("FLAC stream: its frames hold more than " + std::to_string(budget) +
                           " samples over all channels, longer than this service counts");
  if (count.mismatch) return 0;
  return count.frames == 0 ? 0 : before + count.frames;
}

std::vector<float> mono_mix(const DecodedAudio& audio) {
  std::vector<float> mono(audio.frames_read, 0.0f);
  if (audio.channels.empty()) return mono;
  const float g = 1.0f / float(audio.channels.size());
  for (const auto& ch : audio.channels)
    for (size_t i = 0; i < mono.size() && i < ch.size(); ++i) mono[i] += ch[i] * g;
  return mono;
}

}  // namespace sidecar
