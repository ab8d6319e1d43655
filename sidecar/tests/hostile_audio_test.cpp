// Hostile WAV and FLAC headers: each is refused with its reason by indexing, by
// the example upload and by the waveform route, and the service keeps answering.
// Samples that are not finite never make a score that is not, and a row the
// index will not take keeps only its own file out.
#include "analysis_audio.h"
#include "audio_file.h"
#include "flac_fixture.h"
#include "index_store.h"
#include "library_fixture.h"

#include <unistd.h>

#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

using namespace sidecar_test;
using nlohmann::json;

namespace {

std::string le16(uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(uint16_t(v & 0xFFFF)) + le16(uint16_t(v >> 16)); }

std::string from_hex(const std::string& hex) {
  std::string out, digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(char(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

std::string chunk(const std::string& id, uint32_t declared, const std::string& body) {
  return id + le32(declared) + body + (body.size() % 2 ? std::string(1, '\0') : "");
}
std::string chunk(const std::string& id, const std::string& body) { return chunk(id, uint32_t(body.size()), body); }
std::string riff(const std::string& chunks) { return "RIFF" + le32(uint32_t(4 + chunks.size())) + "WAVE" + chunks; }
std::string fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t align, uint16_t bits) {
  return le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
}
std::string wav(const std::string& fmt_body, size_t data_bytes = 64) {
  return riff(chunk("fmt ", fmt_body) + chunk("data", std::string(data_bytes, '\0')));
}

// "fLaC" and a last STREAMINFO block; no audio frames.
std::string flac_header(uint32_t rate, unsigned channels, unsigned bits, uint64_t total, uint16_t min_block = 4096,
                        uint16_t max_block = 4096) {
  std::string s = "fLaC";
  s += {char(0x80), 0, 0, 34};
  for (uint16_t b : {min_block, max_block}) s += {char(b >> 8), char(b & 0xFF)};
  s += std::string(6, '\0');  // frame sizes unknown
  const uint64_t packed = (uint64_t(rate) << 44) | (uint64_t(channels - 1) << 41) | (uint64_t(bits - 1) << 36) |
                          (total & 0xFFFFFFFFFull);
  for (int i = 7; i >= 0; --i) s.push_back(char((packed >> (8 * i)) & 0xFF));
  return s + std::string(16, '\0');  // no MD5
}

// A header whose STREAMINFO is followed by `count` PADDING blocks that each declare
// `declared` bytes and hold `held`, the last one marked last; no audio frames.
std::string flac_with_blocks(unsigned count, uint32_t declared, uint32_t held) {
  std::string s = flac_header(44100, 1, 16, 1000);
  s[4] = '\0';  // STREAMINFO is not the last block
  for (unsigned i = 0; i < count; ++i) {
    s += {char(1 | (i + 1 == count ? 0x80 : 0)), char(declared >> 16), char((declared >> 8) & 0xFF), char(declared & 0xFF)};
    s += std::string(held, '\0');
  }
  return s;
}

void write_all(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes; }

struct HostileCase {
  std::string name;    // file name in the library
  std::string bytes;
  std::string reason;  // what the refusal must say
};

std::vector<HostileCase> hostile_cases(const fs::path& scratch) {
  std::vector<HostileCase> cases = {
      // 16,385 float channels: a 16-bit block size wraps to 4 and used to pass.
      {"repro_wrapped_align.wav",
       from_hex("52494646 64000000 57415645 666d7420 10000000 0300 0140 401f0000 007d0000 0400 2000 64617461 40000000") +
           std::string(64, '\0'),
       "16385 channels, more than the 64"},
      // 58 bytes whose channel count once sized a 4.3 GB buffer.
      {"repro_huge_buffer.wav",
       from_hex("52494646d200000057415645666d742012000000030001401f000000007d0000040020000000666167740400000028000000"
                "6461746100002360"),
       "16385 channels"},
      {"many_channels.wav", wav(fmt(1, 65535, 44100, 65534, 16), 131072), "65535 channels"},
      {"align_mismatch.wav", wav(fmt(1, 2, 44100, 8, 16)), "block alignment 8 does not match 2 channels of 16-bit"},
      {"zero_channels.wav", wav(fmt(1, 0, 44100, 0, 16)), "zero channels"},
      {"zero_rate.wav", wav(fmt(1, 1, 0, 2, 16)), "sample rate 0"},
      {"huge_rate.wav", wav(fmt(3, 1, 4000000000u, 4, 32)), "sample rate 4000000000 Hz, above 768000 Hz"},
      {"short_fmt.wav", riff(chunk("fmt ", std::string(8, '\1')) + chunk("data", std::string(8, '\0'))),
       "fmt chunk of 8 bytes, fewer than 16"},
      {"fmt_past_end.wav", "RIFF" + le32(40) + "WAVE" + "fmt " + le32(16) + std::string(6, '\1'), "cut short"},
      {"short_extensible.wav", wav(fmt(0xFFFE, 2, 44100, 4, 16) + le16(0)), "extensible fmt chunk of 18 bytes"},
      {"no_data.wav", riff(chunk("fmt ", fmt(1, 1, 44100, 2, 16))), "no data chunk"},
      {"twelve_bit.wav", wav(fmt(1, 1, 44100, 2, 12)), "unsupported PCM bit depth 12"},
      {"mpeg_in_wav.wav", wav(fmt(0x55, 2, 44100, 4, 16)), "unsupported format tag 85"},
      {"endless_list.wav", riff(chunk("LIST", 0xFFFFFFF0u, "INFO")), "no fmt chunk"},
      {"flac_zero_rate.flac", flac_header(0, 2, 16, 1000), "FLAC header: sample rate 0"},
      {"flac_fast_rate.flac", flac_header(1000000, 2, 16, 1000), "FLAC header: sample rate 1000000 Hz"},
      {"flac_three_bit.flac", flac_header(44100, 1, 3, 1000), "FLAC header: 3-bit samples"},
      {"flac_block_order.flac", flac_header(44100, 1, 16, 1000, 4096, 16), "smallest block 4096 above the largest 16"},
      {"flac_truncated.flac", "fLaC" + std::string(2, '\0'), "FLAC header: unreadable stream info"},
      {"flac_endless_metadata.flac", flac_with_blocks(2000, 0, 0), "FLAC header: more than 1024 metadata blocks"},
      {"flac_block_past_end.flac", flac_with_blocks(1, 1000, 10),
       "FLAC header: a metadata block runs past the end of the file"},
  };
  // A real mono FLAC whose stream info claims two channels: the frames disagree.
  write_wav(scratch / "mono.wav", {44100, 1, 16}, {sine(330, 0.3, 44100)});
  if (run_sox({(scratch / "mono.wav").string(), (scratch / "mono.flac").string()})) {
    std::string b = read_all(scratch / "mono.flac");
    b[20] = char((b[20] & ~0x0E) | (1 << 1));
    cases.push_back({"flac_frames_disagree.flac", b, "a frame's channels or bit depth differ"});
  } else {
    ADD_FAILURE() << "sox could not write the FLAC fixture";
  }
  return cases;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// What a process has read so far, by the kernel's count (/proc/<pid>/io): bytes
// handed back by read calls, wherever they came from, and the calls.
struct ReadCount {
  uint64_t bytes = 0, calls = 0;
  ReadCount operator-(const ReadCount& o) const { return {bytes - o.bytes, calls - o.calls}; }
};
ReadCount reads_of(int pid) {
  std::istringstream io(read_all("/proc/" + std::to_string(pid) + "/io"));
  ReadCount n;
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") n.bytes = value;
    if (key == "syscr:") n.calls = value;
  }
  EXPECT_GT(n.calls, 0u) << "no read count for process " << pid;
  return n;
}

// Words that are all different, so that the keyword table would hold every one.
std::string filler(size_t bytes) {
  std::string s;
  for (size_t i = 0; s.size() < bytes; ++i) s += " w" + std::to_string(i);
  return s;
}

using Planes = std::vector<std::vector<float>>;

// What libFLAC decodes of the whole file when it reads it by itself, scaled as the
// readers scale it: the samples every reader must hand on, whatever it passes over.
Planes libflac_samples(const fs::path& path) {
  auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[],
                  void* data) -> FLAC__StreamDecoderWriteStatus {
    auto& planes = *static_cast<Planes*>(data);
    planes.resize(frame->header.channels);
    const float scale = 1.0f / float(uint64_t(1) << (frame->header.bits_per_sample - 1));
    for (unsigned c = 0; c < frame->header.channels; ++c)
      for (unsigned i = 0; i < frame->header.blocksize; ++i) planes[c].push_back(float(buffer[c][i]) * scale);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  };
  auto ignore_metadata = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata*, void*) {};
  auto ignore_error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};
  Planes planes;
  FLAC__StreamDecoder* dec = FLAC__stream_decoder_new();
  if (FLAC__stream_decoder_init_file(dec, path.c_str(), write, ignore_metadata, ignore_error, &planes) ==
      FLAC__STREAM_DECODER_INIT_STATUS_OK)
    FLAC__stream_decoder_process_until_end_of_stream(dec);
  FLAC__stream_decoder_delete(dec);
  return planes;
}

// "" when the planes hold the same samples, else where they first differ.
std::string first_difference(const Planes& got, const Planes& want) {
  if (got.size() != want.size()) return std::to_string(got.size()) + " channels, not " + std::to_string(want.size());
  for (size_t c = 0; c < got.size(); ++c) {
    if (got[c].size() != want[c].size())
      return "channel " + std::to_string(c) + ": " + std::to_string(got[c].size()) + " samples, not " +
             std::to_string(want[c].size());
    for (size_t i = 0; i < got[c].size(); ++i)
      if (got[c][i] != want[c][i])
        return "channel " + std::to_string(c) + ", sample " + std::to_string(i) + ": " + std::to_string(got[c][i]) +
               ", not " + std::to_string(want[c][i]);
  }
  return "";
}

// What one of the service's readers makes of a file: its samples (or the analysis's
// mono), its length in frames, its texts, or why it refused the file.
struct Readout {
  Planes samples;
  uint64_t frames = 0;
  std::string texts, refusal;
};
struct FlacReader {
  std::string name;
  Readout (*read)(const std::string& path);
};
const FlacReader kFlacReaders[] = {
    {"probe_audio_file",
     [](const std::string& path) {
       Readout r;
       auto info = sidecar::probe_audio_file(path);
       if (!info) return Readout{{}, 0, "", info.error()};
       r.frames = info->frames;
       r.texts = info->description + "|" + info->info;
       return r;
     }},
    {"decode_audio_file",
     [](const std::string& path) {
       auto decoded = sidecar::decode_audio_file(path);
       if (!decoded) return Readout{{}, 0, "", decoded.error()};
       return Readout{decoded->channels, decoded->frames_read, "", ""};
     }},
    {"stream_audio_file",
     [](const std::string& path) {
       Readout r;
       auto streamed = sidecar::stream_audio_file(path, [&](const std::vector<const float*>& ch, size_t frames) {
         r.samples.resize(ch.size());
         for (size_t c = 0; c < ch.size(); ++c) r.samples[c].insert(r.samples[c].end(), ch[c], ch[c] + frames);
       });
       if (!streamed) return Readout{{}, 0, "", streamed.error()};
       r.frames = streamed->frames;
       return r;
     }},
    {"decodable_frames",
     [](const std::string& path) {
       auto info = sidecar::probe_audio_file(path);
       if (!info) return Readout{{}, 0, "", info.error()};
       auto frames = sidecar::decodable_frames(path, *info);
       if (!frames) return Readout{{}, 0, "", frames.error()};
       return Readout{{}, *frames, "", ""};
     }},
    {"read_analysis_audio",
     [](const std::string& path) {
       auto audio = sidecar::read_analysis_audio(path, 30);
       if (!audio) return Readout{{}, 0, "", audio.error()};
       auto frames = sidecar::decoded_length(path, *audio);
       if (!frames) return Readout{{}, 0, "", frames.error()};
       return Readout{{audio->mono}, *frames, "", ""};
     }},
};

// A FLAC as an encoder writes it (a seek table and tags before the frames) of
// `seconds` of a tone and noise on each of `channels`, at `bits`.
std::string encoded_flac(const fs::path& scratch, unsigned rate, unsigned channels, unsigned bits, double seconds) {
  std::vector<std::vector<float>> planes;
  for (unsigned c = 0; c < channels; ++c) {
    auto v = sine(220 + 110 * c, seconds, rate, 0.4f);
    const auto n = noise(seconds, rate, 7 + c, 0.2f);
    for (size_t i = 0; i < v.size(); ++i) v[i] += n[i];
    planes.push_back(std::move(v));
  }
  const fs::path wav = scratch / "encoded.wav", flac = scratch / "encoded.flac";
  write_wav(wav, {rate, channels, bits}, planes);
  EXPECT_TRUE(run_sox({wav.string(), flac.string()})) << "sox could not write the FLAC fixture";
  return read_all(flac);
}

// The same file with STREAMINFO's total left out (0: "unknown").
std::string without_declared_length(std::string flac) {
  if (flac.size() < 26) return flac;
  flac[21] = char(flac[21] & 0xF0);
  for (int i = 22; i < 26; ++i) flac[size_t(i)] = '\0';
  return flac;
}

}  // namespace

TEST(HostileAudio, RefusedWithAReasonByIndexingUploadAndWaveform) {
  auto lib = IndexedService::create();
  auto& svc = *lib->service;
  const fs::path hostile = lib->dir.path / "Hostile";
  fs::create_directories(hostile);
  fs::create_directories(lib->dir.path / "scratch");
  const auto cases = hostile_cases(lib->dir.path / "scratch");
  for (const auto& c : cases) write_all(hostile / c.name, c.bytes);
  write_wav(hostile / "good.wav", {44100, 1, 16}, {sine(440, 0.5, 44100)});

  // Indexing: every hostile file is skipped with its reason; the good one is indexed.
  auto r = svc.post("/library/setup", {{"paths", {lib->library.string(), hostile.string()}}});
  ASSERT_EQ(r["success"], true) << r.dump();
  auto st = svc.wait_indexed(lib->expected_files + 1);
  ASSERT_EQ(st["file_count"], lib->expected_files + 1) << st.dump();
  std::string log;
  for (const auto& l : st["log"]) log += l.get<std::string>() + "\n";
  for (const auto& c : cases) EXPECT_TRUE(contains(log, "SKIP " + c.name + ": ")) << c.name << "\n" << log;
  for (const auto& c : cases) {
    const auto line_at = log.find("SKIP " + c.name + ": ");
    if (line_at == std::string::npos) continue;
    const auto line = log.substr(line_at, log.find('\n', line_at) - line_at);
    EXPECT_TRUE(contains(line, c.reason)) << line;
  }

  // Upload as an example sound: 422 with the reason.
  auto client = svc.client();
  for (const auto& c : cases) {
    auto up = client.Post("/search/audio", httplib::MultipartFormDataItems{{"file", c.bytes, c.name, "audio/wav"}});
    ASSERT_TRUE(up) << c.name << ": the service stopped answering";
    EXPECT_EQ(up->status, 422) << c.name;
    auto env = json::parse(up->body, nullptr, false);
    ASSERT_TRUE(env.is_object()) << up->body;
    EXPECT_TRUE(contains(env["error"].get<std::string>(), "unsupported_audio: ")) << env.dump();
    EXPECT_TRUE(contains(env["error"].get<std::string>(), c.reason)) << c.name << ": " << env.dump();
  }

  // Waveform of an indexed file rewritten with each hostile header.
  int64_t good_id = 0;
  const json files = svc.get("/library/browse?limit=1000")["data"]["files"];
  for (const auto& f : files)
    if (f["file_path"] == (hostile / "good.wav").string()) good_id = f["id"];
  ASSERT_NE(good_id, 0);
  for (const auto& c : cases) {
    write_all(hostile / "good.wav", c.bytes);
    auto wf = client.Get("/file/" + std::to_string(good_id) + "/waveform");
    ASSERT_TRUE(wf) << c.name << ": the service stopped answering";
    EXPECT_EQ(wf->status, 422) << c.name;
    EXPECT_TRUE(contains(wf->body, c.reason)) << c.name << ": " << wf->body;
    auto ping = svc.bare_client().Get("/ping");
    ASSERT_TRUE(ping && ping->status == 200) << "after " << c.name;
  }
  EXPECT_TRUE(svc.running());
}

TEST(HostileAudio, LyingLengthsStayBoundedByTheFile) {
  // A FLAC that claims 2^36 - 1 frames, and a WAV whose data chunk claims 4 GB:
  // both are read for what they hold, and the waveform comes back.
  auto lib = IndexedService::create();
  auto& svc = *lib->service;
  const fs::path dir = lib->dir.path / "Lies";
  fs::create_directories(dir);
  write_wav(dir / "src.wav", {44100, 1, 16}, {sine(220, 0.4, 44100)});
  ASSERT_TRUE(run_sox({(dir / "src.wav").string(), (dir / "long_claim.flac").string()}));
  std::string flac = read_all(dir / "long_claim.flac");
  flac[21] = char(flac[21] | 0x0F);
  for (int i = 22; i < 26; ++i) flac[size_t(i)] = char(0xFF);
  write_all(dir / "long_claim.flac", flac);
  std::string w = read_all(dir / "src.wav");
  const auto data_at = w.find("data");
  ASSERT_NE(data_at, std::string::npos);
  w.replace(data_at + 4, 4, le32(0xFFFFFFF0u));
  write_all(dir / "src.wav", w);
  svc.post("/library/setup", {{"paths", {lib->library.string(), dir.string()}}});
  svc.wait_indexed(lib->expected_files + 2);
  const json files = svc.get("/library/browse?limit=1000")["data"]["files"];
  int checked = 0;
  for (const auto& f : files) {
    if (f["library_root"] != dir.string()) continue;
    ++checked;
    auto wf = svc.client().Get("/file/" + std::to_string(f["id"].get<int64_t>()) + "/waveform");
    ASSERT_TRUE(wf) << f.dump();
    ASSERT_EQ(wf->status, 200) << f.dump() << wf->body;
    ASSERT_GE(wf->body.size(), 4u);
    EXPECT_EQ(uint8_t(wf->body[0]), 1) << f["relative_path"];
    const unsigned n = uint8_t(wf->body[2]) | (uint8_t(wf->body[3]) << 8);
    EXPECT_EQ(n, 800u) << f["relative_path"];
    EXPECT_EQ(wf->body.size(), 4 + 4u * n);
  }
  EXPECT_EQ(checked, 2);
  EXPECT_TRUE(svc.running());
}

TEST(HostileAudio, DurationsComeFromWhatDecodes) {
  // FLAC headers that declare a length the frames do not bear out; the analysis
  // reads 30 s, so files longer than that are measured beyond what it read.
  struct Case {
    std::string name;
    ConstantFlac flac;
    double seconds;  // what the frames hold
  };
  const Case cases[] = {
      {"one_frame_claims_2_pow_36.flac", {44100, 1, (uint64_t(1) << 36) - 1, 16, 1}, 16.0 / 44100},
      {"declares_zero.flac", {44100, 1, 0, 4410, 10}, 1.0},
      {"long_claims_more.flac", {8000, 1, 8000 * 100, 8000, 31}, 31.0},
      {"long_declares_zero.flac", {8000, 1, 0, 8000, 31}, 31.0},
      {"long_claims_less.flac", {8000, 1, 8000 * 20, 8000, 31}, 31.0},
      {"long_and_honest.flac", {8000, 2, 8000 * 31, 8000, 31}, 31.0},
      {"eight_channels_at_768k.flac", eight_channels_at_768k(), 23068320.0 / 768000},
  };
  LibraryDirs d;
  const fs::path lib = d.dir.path / "Claims";
  for (const auto& c : cases) write_all((fs::create_directories(lib), lib / c.name), constant_flac(c.flac));
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
  auto st = svc.wait_indexed(std::size(cases));
  ASSERT_EQ(st["file_count"], std::size(cases)) << st.dump();
  const json files = svc.get("/library/browse?limit=100")["data"]["files"];
  std::map<std::string, double> indexed;
  for (const auto& f : files) indexed[f["relative_path"].get<std::string>()] = f["duration_seconds"].get<double>();
  for (const auto& c : cases) EXPECT_NEAR(indexed[c.name], c.seconds, 1e-6) << c.name;

  // The 768 kHz claim as an example upload: read within bounds like any other.
  auto up = svc.client().Post("/search/audio", httplib::MultipartFormDataItems{
                                                   {"file", constant_flac(eight_channels_at_768k()), "claim.flac", "audio/flac"}});
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200) << up->body;
  EXPECT_TRUE(svc.running());
}

TEST(HostileAudio, SamplesThatAreNotFiniteKeepNoOtherFileOut) {
  // Float samples that are no level (NaN, infinities, doubles beyond float's range) read as
  // silence; samples so far beyond full scale that the analysis overflows refuse their file with
  // the reason. Either way the rest of the batch is indexed, and as an example such a file
  // answers finite scores or 422.
  const unsigned rate = 22050;
  const auto tone = sine(440, 0.25, rate);
  auto float32 = [&](const std::vector<std::pair<size_t, float>>& set, float gain = 1) {
    std::string data;
    for (size_t i = 0; i < tone.size(); ++i) {
      float v = tone[i] * gain;
      for (const auto& [at, x] : set)
        if (at == i) v = x;
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      data += le32(bits);
    }
    return riff(chunk("fmt ", fmt(3, 1, rate, 4, 32)) + chunk("data", data));
  };
  auto float64 = [&](size_t at, double x) {
    std::string data;
    for (size_t i = 0; i < tone.size(); ++i) {
      double v = i == at ? x : double(tone[i]);
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      data += le32(uint32_t(bits)) + le32(uint32_t(bits >> 32));
    }
    return riff(chunk("fmt ", fmt(3, 1, rate, 8, 64)) + chunk("data", data));
  };
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string name, bytes;
    std::string refusal;  // "" when the file is indexed
  };
  const Case cases[] = {
      {"nan_sample.wav", float32({{1000, std::numeric_limits<float>::quiet_NaN()}}), ""},
      {"infinite_samples.wav", float32({{1000, inf}, {2000, -inf}}), ""},
      {"double_beyond_float.wav", float64(1000, 1e300), ""},
      {"far_beyond_full_scale.wav", float32({}, 1e30f), "far beyond full scale"},
  };
  LibraryDirs d;
  const fs::path lib = d.dir.path / "Batch";
  for (int i = 0; i < 20; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "good_%02d.wav", i);
    write_wav(lib / name, {rate, 1, 16}, {sine(200 + 40 * i, 0.25, rate)});
  }
  for (const auto& c : cases) write_all(lib / c.name, c.bytes);
  const int64_t refused = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return !c.refusal.empty(); });
  const int64_t expected = 20 + int64_t(std::size(cases)) - refused;

  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
  auto st = svc.wait_indexed(expected);
  std::string log;
  for (const auto& l : st["log"]) log += l.get<std::string>() + "\n";
  ASSERT_EQ(st["file_count"], expected) << log;
  EXPECT_EQ(st["unreadable"]["count"], refused) << st["unreadable"].dump();
  std::map<std::string, std::string> unreadable;
  for (const auto& f : st["unreadable"]["files"]) unreadable[f["path"]] = f["reason"];
  for (const auto& c : cases) {
    const std::string path = (lib / c.name).string();
    if (c.refusal.empty()) {
      EXPECT_FALSE(unreadable.count(path)) << c.name << ": " << unreadable[path];
    } else {
      EXPECT_TRUE(contains(unreadable[path], c.refusal)) << c.name << ": " << unreadable[path];
      EXPECT_TRUE(contains(log, "SKIP " + c.name + ": ")) << log;
    }
  }

  auto client = svc.client();
  for (const auto& c : cases) {
    auto up = client.Post("/search/audio?top_k=5", httplib::MultipartFormDataItems{{"file", c.bytes, c.name, "audio/wav"}});
    ASSERT_TRUE(up) << c.name << ": the service stopped answering";
    auto env = json::parse(up->body, nullptr, false);
    ASSERT_TRUE(env.is_object()) << up->body;
    if (!c.refusal.empty()) {
      EXPECT_EQ(up->status, 422) << c.name << ": " << up->body;
      EXPECT_TRUE(contains(env["error"].is_string() ? env["error"].get<std::string>() : "", c.refusal)) << env.dump();
      continue;
    }
    ASSERT_EQ(up->status, 200) << c.name << ": " << up->body;
    ASSERT_FALSE(env["data"].empty()) << c.name;
    for (const auto& row : env["data"]) {
      EXPECT_TRUE(row["score"].is_number()) << c.name << ": " << row.dump();
      EXPECT_TRUE(row["semantic_score"].is_number()) << c.name << ": " << row.dump();
    }
  }
}

TEST(HostileAudio, AFileWhoseIndexEntryCannotBeWrittenKeepsNoOtherFileOut) {
  // No sound file makes its row fail any more (a value that cannot be stored refuses the file
  // before it is written), but an index can: one whose keyword table holds an entry for a file
  // row that is gone (what the index check counts as keyword entries that do not match their
  // files) refuses the keywords of the new file that takes that id. New files take ids one after
  // another from the next id the index keeps, so an entry at the last id the batch takes refuses
  // the batch's last row alone.
  constexpr int kFiles = 12;
  const unsigned rate = 22050;
  LibraryDirs d;
  const fs::path lib = d.dir.path / "Batch";
  std::set<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "tone_%02d.wav", i);
    write_wav(lib / name, {rate, 1, 16}, {sine(200 + 40 * i, 0.25, rate)});
    paths.insert((lib / name).string());
  }
  fs::create_directories(d.data);
  {
    auto store = sidecar::IndexStore::open((d.data / "sonvex-index.sqlite3").string());
    ASSERT_TRUE(store) << store.error();
    auto first = (*store)->db().scalar("SELECT CAST(value AS INTEGER) FROM state WHERE key = 'next_file_id'");
    ASSERT_TRUE(first) << first.error();
    auto stray = (*store)->db().run(
        "INSERT INTO keywords(rowid, file_name, folder, description, info) VALUES(?, 'gone.wav', '', '', '')",
        {*first + kFiles - 1});
    ASSERT_TRUE(stray) << stray.error();
  }

  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
  auto st = svc.wait_indexed(kFiles - 1);
  std::string log;
  for (const auto& l : st["log"]) log += l.get<std::string>() + "\n";
  ASSERT_EQ(st["is_ingesting"], false) << log;

  // The file is named with its reason; the rest of its batch is indexed.
  ASSERT_EQ(st["unreadable"]["count"], 1) << st["unreadable"].dump() << "\n" << log;
  const auto& refused = st["unreadable"]["files"][0];
  const std::string path = refused["path"].get<std::string>(), reason = refused["reason"].get<std::string>();
  EXPECT_TRUE(paths.count(path)) << path;
  EXPECT_TRUE(reason.starts_with("its index entry cannot be written: ")) << reason;
  EXPECT_TRUE(contains(log, "SKIP " + fs::path(path).filename().string() + ": " + reason)) << log;
  EXPECT_EQ(st["file_count"], kFiles - 1) << log;
  std::set<std::string> indexed;
  json browse = svc.get("/library/browse?limit=100");
  for (const auto& f : browse["data"]["files"]) indexed.insert(f["file_path"].get<std::string>());
  paths.erase(path);
  EXPECT_EQ(indexed, paths) << browse.dump();
}

TEST(HostileAudio, EmbeddedTextsKeepABoundedPartEachAndNothingElseIsLost) {
  LibraryDirs d;
  const fs::path lib = d.dir.path / "Tagged";
  fs::create_directories(lib);
  // A FLAC description of 2 MiB between two ordinary tags.
  ConstantFlac flac;
  flac.frames = 4;
  flac.tags = {"TITLE=lighthouse", "DESCRIPTION=foghorn" + filler(2u << 20) + " farewell", "ARTIST=keeper"};
  write_all(lib / "tagged.flac", constant_flac(flac));
  // A WAV whose INFO entries say 900 KB each, in three LIST chunks.
  auto info_list = [&](const std::string& first, const std::string& named) {
    return chunk("LIST", "INFO" + chunk("ICMT", first + filler(900'000) + " anchor") + chunk("INAM", named));
  };
  write_all(lib / "annotated.wav", riff(chunk("fmt ", fmt(1, 1, 44100, 2, 16)) +
                                        chunk("data", le32(0x10001000) + std::string(4096, '\x20')) +
                                        info_list("harbour", "seagull") + info_list("sailor", "mariner") +
                                        info_list("pilot", "captain")));

  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
  auto st = svc.wait_indexed(2);
  ASSERT_EQ(st["file_count"], 2) << st.dump();
  EXPECT_EQ(st["unreadable"]["count"], 0) << st.dump();

  struct Case {
    std::string query, found, field;  // found empty: nothing
  };
  const Case cases[] = {
      {"lighthouse", "tagged.flac", "info"},
      {"foghorn", "tagged.flac", "description"},
      {"keeper", "tagged.flac", "info"},       // the tag after the long one
      {"farewell", "", ""},                    // past what a field keeps
      {"harbour", "annotated.wav", "info"},
      {"seagull", "annotated.wav", "info"},    // the entry after the long one
      {"sailor", "annotated.wav", "info"},     // the next LIST chunk
      {"anchor", "", ""},
      {"mariner", "", ""},                     // past what a file keeps
      {"captain", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = svc.post("/search/text", {{"query", c.query}, {"mode", "metadata"}});
    EXPECT_EQ(r["success"], true) << r.dump();
    if (c.found.empty()) {
      EXPECT_TRUE(r["data"].empty()) << r["data"].dump();
      continue;
    }
    EXPECT_EQ(r["data"].size(), 1u) << r["data"].dump();
    if (r["data"].empty()) continue;
    EXPECT_EQ(r["data"][0]["relative_path"], c.found);
    EXPECT_EQ(r["data"][0]["matched_fields"], json::array({c.field}));
  }
  // The index holds kilobytes of those texts, not the megabytes the files carry.
  std::uintmax_t index_bytes = 0;
  for (const char* part : {"sonvex-index.sqlite3", "sonvex-index.sqlite3-wal"}) {
    std::error_code ec;
    const auto n = fs::file_size(d.data / part, ec);
    if (!ec) index_bytes += n;
  }
  std::printf("[ measure ] index: %.2f MiB for texts of %.2f MiB\n", double(index_bytes) / (1 << 20),
              (2.0 * (1 << 20) + 3 * 900'000) / (1 << 20));
  EXPECT_LT(index_bytes, 1u << 20);
  EXPECT_TRUE(svc.running());
}

// Each tag or INFO entry is read as far as its text is kept and the rest is passed
// over: what the reader reads of a file carrying megabytes of text is counted by
// the kernel, and the texts before and after the long one are all there.
TEST(HostileAudio, ALongTagOrEntryIsReadOnlyAsFarAsItIsKept) {
  TempDir dir;
  const size_t kLong = 8u << 20;
  ConstantFlac flac;
  flac.frames = 4;
  flac.tags = {"TITLE=lighthouse", "DESCRIPTION=foghorn" + filler(kLong), "ARTIST=keeper"};
  write_all(dir.path / "tagged.flac", constant_flac(flac));
  // A LIST chunk past 1 MiB, its long entry between two short ones.
  write_all(dir.path / "annotated.wav",
            riff(chunk("fmt ", fmt(1, 1, 44100, 2, 16)) + chunk("data", std::string(4096, '\x20')) +
                 chunk("LIST", "INFO" + chunk("INAM", "seagull") + chunk("ICMT", "harbour" + filler(kLong)) +
                                   chunk("IART", "pilot"))));
  struct Case {
    std::string file, description_starts, info_starts, info_ends;
  };
  const Case cases[] = {
      {"tagged.flac", "foghorn w0 w1", "lighthouse", " keeper"},
      {"annotated.wav", "", "seagull harbour w0 w1", " pilot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const ReadCount before = reads_of(::getpid());
    const auto info = sidecar::probe_audio_file((dir.path / c.file).string());
    const ReadCount read = reads_of(::getpid()) - before;
    std::printf("[ measure ] %s: %llu bytes in %llu reads for %zu bytes of text\n", c.file.c_str(),
                static_cast<unsigned long long>(read.bytes), static_cast<unsigned long long>(read.calls), kLong);
    EXPECT_TRUE(info.has_value()) << (info ? "" : info.error());
    if (!info) continue;
    EXPECT_TRUE(info->description.starts_with(c.description_starts)) << info->description.substr(0, 80);
    EXPECT_LE(info->description.size(), 4096u);
    // The words of the long entry as far as a field keeps them, and the entry after it.
    EXPECT_TRUE(info->info.starts_with(c.info_starts)) << info->info.substr(0, 80);
    EXPECT_TRUE(info->info.ends_with(c.info_ends)) << info->info.substr(info->info.size() - std::min<size_t>(80, info->info.size()));
    EXPECT_LT(read.bytes, 256u * 1024) << "read whole: a long entry must be passed over, not read";
  }
}

// A LIST chunk of 1 MiB or more keeps its entries as any other: each its first 4 KiB.
TEST(HostileAudio, AListChunkOfAMebibyteOrMoreKeepsItsEntries) {
  LibraryDirs d;
  const fs::path lib = d.dir.path / "Listed";
  fs::create_directories(lib);
  const std::string head = chunk("fmt ", fmt(1, 1, 44100, 2, 16)) + chunk("data", std::string(4096, '\x20'));
  auto with_list = [&](const std::string& entries) { return riff(head + chunk("LIST", "INFO" + entries)); };
  // The title after a comment of 1 MiB, and before one.
  write_all(lib / "after.wav", with_list(chunk("ICMT", "estuary" + filler(1u << 20)) + chunk("INAM", "aardvark")));
  write_all(lib / "before.wav", with_list(chunk("INAM", "bandicoot") + chunk("ICMT", filler(1u << 20))));
  // A LIST chunk of exactly 1 MiB.
  const std::string title = chunk("INAM", "capybara");
  const size_t comment_bytes = (1u << 20) - 4 - title.size() - 8;
  const std::string comment = chunk("ICMT", filler(comment_bytes).substr(0, comment_bytes));
  write_all(lib / "exact.wav", with_list(comment + title));
  // A comment of 64 MiB that is all a hole, then the title: what is on disk is a few kilobytes.
  {
    const uint32_t hole = 64u << 20;
    const std::string tail = chunk("INAM", "dugong");
    const uint64_t list_size = 4 + 8 + hole + tail.size();
    const uint64_t size = 12 + head.size() + 8 + list_size;
    ASSERT_TRUE(write_sparse(lib / "hollow.wav",
                             {{0, "RIFF" + le32(uint32_t(size - 8)) + "WAVE" + head + "LIST" + le32(uint32_t(list_size)) +
                                      "INFO" + "ICMT" + le32(hole)},
                              {size - tail.size(), tail}},
                             size));
  }
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
  auto st = svc.wait_indexed(4);
  ASSERT_EQ(st["file_count"], 4) << st.dump();
  EXPECT_EQ(st["unreadable"]["count"], 0) << st.dump();

  struct Case {
    std::string query, found;
  };
  const Case cases[] = {
      {"aardvark", "after.wav"}, {"estuary", "after.wav"}, {"bandicoot", "before.wav"},
      {"capybara", "exact.wav"}, {"dugong", "hollow.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = svc.post("/search/text", {{"query", c.query}, {"mode", "metadata"}});
    EXPECT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["data"].size(), 1u) << r["data"].dump();
    if (r["data"].empty()) continue;
    EXPECT_EQ(r["data"][0]["relative_path"], c.found);
    EXPECT_EQ(r["data"][0]["matched_fields"], json::array({"info"}));
  }
}

// A WAV of LIST chunks whose INFO entries are all empty (a hole in the file: a
// few kilobytes on disk, 16 MiB as read) costs its library what its texts really
// hold, not a read per empty entry: the service's reads, counted by the kernel,
// against the same library without it.
TEST(HostileAudio, AHollowWavCostsItsLibraryOnlyWhatItReallyReads) {
  auto index_reads = [](bool with_hollow) {
    LibraryDirs d;
    const fs::path lib = d.dir.path / "Library";
    for (int i = 0; i < 5; ++i) write_wav(lib / ("tone_" + std::to_string(i) + ".wav"), {}, {sine(200 + 50 * i, 0.2, 44100)});
    EXPECT_TRUE(!with_hollow || write_hollow_wav(lib / "hollow.wav", 16, (1u << 20) - 2));
    ServiceProcess svc(d.data, d.models);
    EXPECT_TRUE(svc.start().port);
    const ReadCount before = reads_of(svc.pid());
    EXPECT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
    const int expected = with_hollow ? 6 : 5;
    const auto st = svc.wait_indexed(expected);
    EXPECT_EQ(st["file_count"], expected) << st.dump();
    EXPECT_EQ(st["is_ingesting"], false) << st.dump();
    return reads_of(svc.pid()) - before;
  };
  const ReadCount plain = index_reads(false), hollow = index_reads(true);
  std::printf("[ measure ] indexing reads: %llu bytes in %llu calls without the hollow file, %llu in %llu with it\n",
              static_cast<unsigned long long>(plain.bytes), static_cast<unsigned long long>(plain.calls),
              static_cast<unsigned long long>(hollow.bytes), static_cast<unsigned long long>(hollow.calls));
  EXPECT_LT(hollow.calls, plain.calls + 1000);
  EXPECT_LT(hollow.bytes, plain.bytes + (4u << 20));
}

// The readers hand on exactly the samples libFLAC decodes when it reads the whole
// file by itself: files as an encoder writes them (a seek table and tags before
// the frames), one that leaves its length out, and one of our own with long tags.
TEST(HostileAudio, AFlacReadsAsTheSamplesLibFlacDecodesOfTheWholeFile) {
  TempDir dir;
  ConstantFlac tagged;
  tagged.frames = 6;
  tagged.declared_frames = 6 * 4096;
  tagged.tags = {"TITLE=lighthouse", "DESCRIPTION=foghorn" + filler(100'000)};
  struct Case {
    std::string name, bytes;
  };
  const std::string stereo = encoded_flac(dir.path, 44100, 2, 16, 1.5);
  const Case cases[] = {
      {"stereo_16_bit.flac", stereo},
      {"mono_24_bit_96k.flac", encoded_flac(dir.path, 96000, 1, 24, 1.0)},
      {"length_left_out.flac", without_declared_length(stereo)},
      {"tagged.flac", constant_flac(tagged)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path / c.name;
    write_all(path, c.bytes);
    const Planes want = libflac_samples(path);
    EXPECT_FALSE(want.empty() || want[0].empty()) << "libFLAC decodes nothing of the fixture";
    if (want.empty()) continue;
    for (const auto& reader : kFlacReaders) {
      SCOPED_TRACE(reader.name);
      const Readout got = reader.read(path.string());
      EXPECT_EQ(got.refusal, "");
      // The analysis hands on its mono mix, the probe only what the header declares.
      if (reader.name == "decode_audio_file" || reader.name == "stream_audio_file") {
        EXPECT_EQ(first_difference(got.samples, want), "");
      }
      if (reader.name != "probe_audio_file") {
        EXPECT_EQ(got.frames, want[0].size());
      }
    }
  }
}

// A FLAC whose other metadata blocks (padding, application data, a type no
// decoder knows) are many and large, and all a hole, costs every reader what the
// same file without them costs, counted by the kernel, and reads as that file:
// the blocks are passed over by their headers, never read.
TEST(HostileAudio, AFlacsOtherMetadataBlocksArePassedOverUnread) {
  TempDir dir;
  const std::string stereo = encoded_flac(dir.path, 44100, 2, 16, 1.5);
  struct Case {
    std::string name, bytes;
  };
  const Case cases[] = {
      {"declared.flac", stereo},
      {"length_left_out.flac", without_declared_length(stereo)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path plain = dir.path / c.name, hollow = dir.path / ("hollow_" + c.name);
    write_all(plain, c.bytes);
    // 48 blocks of 1 MiB: 48 MiB that read as zeros, a few kilobytes on disk.
    ASSERT_TRUE(write_hollow_flac(hollow, c.bytes, 48, 1u << 20));
    for (const auto& reader : kFlacReaders) {
      SCOPED_TRACE(reader.name);
      ReadCount before = reads_of(::getpid());
      const Readout want = reader.read(plain.string());
      const ReadCount plain_reads = reads_of(::getpid()) - before;
      before = reads_of(::getpid());
      const Readout got = reader.read(hollow.string());
      const ReadCount hollow_reads = reads_of(::getpid()) - before;
      std::printf("[ measure ] %s, %s: %llu bytes in %llu reads, %llu in %llu with the holes\n", c.name.c_str(),
                  reader.name.c_str(), static_cast<unsigned long long>(plain_reads.bytes),
                  static_cast<unsigned long long>(plain_reads.calls), static_cast<unsigned long long>(hollow_reads.bytes),
                  static_cast<unsigned long long>(hollow_reads.calls));
      EXPECT_EQ(want.refusal, "");
      EXPECT_EQ(got.refusal, "");
      EXPECT_EQ(first_difference(got.samples, want.samples), "");
      EXPECT_EQ(got.frames, want.frames);
      EXPECT_EQ(got.texts, want.texts);
      EXPECT_LT(hollow_reads.bytes, plain_reads.bytes + 64 * 1024);
      EXPECT_LT(hollow_reads.calls, plain_reads.calls + 200);
    }
  }
}

// The same through the service: a library beside a hollow FLAC (48 blocks of 4 MiB
// left as holes) costs what the library costs without it, and the FLAC is indexed
// with its length.
TEST(HostileAudio, AHollowFlacCostsItsLibraryOnlyWhatItReallyReads) {
  TempDir scratch;
  const std::string flac = encoded_flac(scratch.path, 44100, 2, 16, 1.5);
  auto index_reads = [&](bool with_hollow) {
    LibraryDirs d;
    const fs::path lib = d.dir.path / "Library";
    for (int i = 0; i < 5; ++i) write_wav(lib / ("tone_" + std::to_string(i) + ".wav"), {}, {sine(200 + 50 * i, 0.2, 44100)});
    EXPECT_TRUE(!with_hollow || write_hollow_flac(lib / "hollow.flac", flac, 48, 4u << 20));
    ServiceProcess svc(d.data, d.models);
    EXPECT_TRUE(svc.start().port);
    const ReadCount before = reads_of(svc.pid());
    EXPECT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
    const int expected = with_hollow ? 6 : 5;
    const auto st = svc.wait_indexed(expected);
    EXPECT_EQ(st["file_count"], expected) << st.dump();
    EXPECT_EQ(st["is_ingesting"], false) << st.dump();
    if (with_hollow) {
      const json files = svc.get("/library/browse?limit=100")["data"]["files"];
      const auto hollow = std::find_if(files.begin(), files.end(), [](const json& f) { return f["relative_path"] == "hollow.flac"; });
      EXPECT_NE(hollow, files.end()) << files.dump();
      if (hollow != files.end()) {
        EXPECT_NEAR((*hollow)["duration_seconds"].get<double>(), 1.5, 1e-6) << hollow->dump();
      }
    }
    return reads_of(svc.pid()) - before;
  };
  const ReadCount plain = index_reads(false), hollow = index_reads(true);
  std::printf("[ measure ] indexing reads: %llu bytes in %llu calls without the hollow FLAC, %llu in %llu with it\n",
              static_cast<unsigned long long>(plain.bytes), static_cast<unsigned long long>(plain.calls),
              static_cast<unsigned long long>(hollow.bytes), static_cast<unsigned long long>(hollow.calls));
  EXPECT_LT(hollow.calls, plain.calls + 1000);
  EXPECT_LT(hollow.bytes, plain.bytes + (4u << 20));
}

// FLACs of one repeated value pack hours into a megabyte: 38,000 frames of 65,535 samples on
// eight channels, 14.4 hours at 48 kHz (86.5 at 8 kHz) in 1.37 MB. Each is indexed with the
// length its frames hold at what its analysis costs, so a dozen of them read by one thread keep
// neither each other nor the plain files queued after them waiting (the wait is the harness's
// hang guard); one that holds more than the count's budget is refused with that reason, never
// told short.
TEST(HostileAudio, HoursPackedIntoAMegabyteCostOnlyTheirAnalysis) {
  const uint16_t kBlock = 65535;
  const unsigned kFrames = 38000;
  struct Case {
    std::string name;
    uint32_t rate;
    uint64_t declared;  // STREAMINFO's length
    unsigned frames;
    double seconds;  // 0: refused
  };
  // Most at 8 kHz, whose first 30 s cost the analysis least.
  std::vector<Case> cases;
  for (int i = 0; i < 10; ++i)
    cases.push_back({"hours_" + std::to_string(i) + ".flac", 8000, 0, kFrames, double(kFrames) * kBlock / 8000});
  const double at_48k = double(kFrames) * kBlock / 48000;  // 51,881.875 s
  cases.push_back({"hours_48k.flac", 48000, 0, kFrames, at_48k});
  cases.push_back({"hours_declared.flac", 48000, uint64_t(kFrames) * kBlock, kFrames, at_48k});
  cases.push_back({"hours_declares_more.flac", 48000, (uint64_t(1) << 36) - 1, kFrames, at_48k});
  // 41,000 frames: 2.15 x 10^10 samples over the eight channels, past the count's budget.
  cases.push_back({"past_the_budget.flac", 8000, 0, 41000, 0});

  LibraryDirs d;
  const fs::path lib = d.dir.path / "Packed";
  fs::create_directories(lib);
  for (const auto& c : cases) write_all(lib / c.name, constant_flac({c.rate, 8, c.declared, kBlock, c.frames}));
  const int kPlain = 20;
  for (int i = 0; i < kPlain; ++i) write_wav(lib / ("z_tone_" + std::to_string(i) + ".wav"), {}, {sine(200 + 20 * i, 0.2, 44100)});
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port);
  svc.put("/settings/device", {{"resource_usage", 0.05}});  // one thread reads them all, one after another
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
  const int expected = kPlain + int(std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.seconds > 0; }));
  const json st = svc.wait_indexed(expected);
  ASSERT_EQ(st["is_ingesting"], false) << "indexing did not end within the hang guard";
  EXPECT_EQ(st["file_count"], expected) << st.dump();
  std::map<std::string, double> indexed;
  const json files = svc.get("/library/browse?limit=100")["data"]["files"];
  for (const auto& f : files) indexed[f["relative_path"].get<std::string>()] = f["duration_seconds"].get<double>();
  std::map<std::string, std::string> unreadable;
  for (const auto& f : st["unreadable"]["files"]) unreadable[f["path"].get<std::string>()] = f["reason"].get<std::string>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.seconds > 0) {
      ASSERT_TRUE(indexed.contains(c.name)) << st["unreadable"].dump();
      EXPECT_NEAR(indexed[c.name], c.seconds, 1e-6);
      continue;
    }
    EXPECT_FALSE(indexed.contains(c.name)) << "indexed as " << indexed[c.name] << " s";
    const std::string path = (lib / c.name).string();
    ASSERT_TRUE(unreadable.contains(path)) << st["unreadable"].dump();
    EXPECT_TRUE(contains(unreadable[path], "more than 20000000000 samples")) << unreadable[path];
  }
}

// Shapes real files have: a FLAC behind an ID3v2 tag, a chunk or an INFO entry of odd size
// whose pad byte its writer left out, and a WAV with two fmt chunks (the first is its data's);
// each is indexed as it is, and a padded odd chunk still reads as before.
TEST(HostileAudio, ShapesRealFilesHaveAreRead) {
  TempDir scratch;
  // 0.5 s of a tone, as an encoder writes it, behind a 1 KiB ID3v2.3 tag (size 1014 + 10 header bytes).
  const std::string flac = encoded_flac(scratch.path, 44100, 2, 16, 0.5);
  const std::string id3 = std::string("ID3\x03\x00\x00", 6) + std::string{0, 0, char(1014 >> 7), char(1014 & 0x7F)} +
                          std::string(1014, '\0');
  const std::string pcm_mono = [] {
    std::string s;
    for (int i = 0; i < 6615; ++i) s += le16(uint16_t(int16_t(8000 * ((i / 50) % 2 ? 1 : -1))));
    return s;
  }();  // 0.30 s of 16-bit mono at 22.05 kHz
  auto unpadded = [](const std::string& id, const std::string& body) { return id + le32(uint32_t(body.size())) + body; };
  const std::string fmt_mono = chunk("fmt ", fmt(1, 1, 22050, 2, 16));
  const std::string data = chunk("data", pcm_mono);
  // Both places after a missing pad byte can hold a chunk id when the next size's low byte is
  // printable: 40 bytes of an extensible fmt ('('), 13,120 of data ('@'), a comment of 43 ('+').
  const std::string fmt_extensible =
      chunk("fmt ", fmt(0xFFFE, 1, 22050, 2, 16) + le16(22) + le16(16) + le32(4) +
                        from_hex("01000000 0000 1000 8000 00aa00389b71"));
  const std::string data_13120 = chunk("data", pcm_mono.substr(0, 13120));
  const std::string comment = "a kittiwake calls over the grey sea at dusk";
  struct Case {
    std::string name, bytes;
    unsigned rate, channels;
    double seconds;
    std::vector<std::string> words;  // words of its INFO texts to find it by
  };
  const Case cases[] = {
      {"behind_id3.flac", id3 + flac, 44100, 2, 0.5, {}},
      {"odd_chunk_unpadded.wav", riff(unpadded("abcd", "xyz") + fmt_mono + data), 22050, 1, 0.3, {}},
      {"odd_chunk_padded.wav", riff(chunk("abcd", "xyz") + fmt_mono + data), 22050, 1, 0.3, {}},
      {"odd_entry_unpadded.wav",
       riff(fmt_mono + data + chunk("LIST", "INFO" + unpadded("INAM", "heron") + unpadded("IART", "pelican"))),
       22050, 1, 0.3, {"pelican"}},
      {"odd_entry_padded.wav",
       riff(fmt_mono + data + chunk("LIST", "INFO" + chunk("ICMT", "egret") + chunk("IART", "cormorant"))), 22050, 1,
       0.3, {"cormorant"}},
      {"two_fmt.wav", riff(fmt_mono + chunk("fmt ", fmt(1, 2, 44100, 4, 16)) + data), 22050, 1, 0.3, {}},
      {"odd_chunk_unpadded_extensible.wav", riff(unpadded("abcd", "xyz") + fmt_extensible + data), 22050, 1, 0.3, {}},
      {"odd_chunk_unpadded_data_13120.wav", riff(fmt_mono + unpadded("abcd", "xyz") + data_13120), 22050, 1,
       6560.0 / 22050, {}},
      {"odd_entry_unpadded_comment.wav",
       riff(fmt_mono + data +
            chunk("LIST", "INFO" + unpadded("INAM", "heron") + chunk("ICMT", comment) + chunk("IART", "albatross"))),
       22050, 1, 0.3, {"kittiwake", "albatross"}},
  };
  LibraryDirs d;
  const fs::path lib = d.dir.path / "Shapes";
  fs::create_directories(lib);
  for (const auto& c : cases) write_all(lib / c.name, c.bytes);
  ServiceProcess svc(d.data, d.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_EQ(svc.post("/library/setup", {{"paths", {lib.string()}}})["success"], true);
  const json st = svc.wait_indexed();
  EXPECT_EQ(st["file_count"], std::size(cases)) << st["unreadable"].dump();
  std::map<std::string, json> indexed;
  const json files = svc.get("/library/browse?limit=100")["data"]["files"];
  for (const auto& f : files) indexed[f["relative_path"].get<std::string>()] = f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!indexed.contains(c.name)) {
      ADD_FAILURE() << "not indexed: " << st["unreadable"].dump();
      continue;
    }
    const json& f = indexed[c.name];
    EXPECT_EQ(f["sample_rate"], c.rate) << f.dump();
    EXPECT_EQ(f["channels"], c.channels) << f.dump();
    EXPECT_NEAR(f["duration_seconds"].get<double>(), c.seconds, 1e-6) << f.dump();
    for (const auto& word : c.words) {
      SCOPED_TRACE(word);
      auto r = svc.post("/search/text", {{"query", word}, {"mode", "metadata"}});
      EXPECT_EQ(r["data"].size(), 1u) << r.dump();
      if (!r["data"].empty()) {
        EXPECT_EQ(r["data"][0]["relative_path"], c.name);
      }
    }
  }
}
