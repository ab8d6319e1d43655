#include <gtest/gtest.h>

#include <sys/resource.h>

#include <fstream>

#include "native_audio/audio_fixtures.h"
#include "native_audio/fake_stream_server.h"
#include "native_audio/loading/load_work.h"
#include "native_audio/loading/pcm_decode.h"
#include "native_audio/loading/served_audio.h"
#include "native_audio/loading/wav_chunk_keeper.h"

namespace native_audio {
namespace {

using loading_test::Bytes;
using loading_test::FakeStreamServer;
using loading_test::StreamBehaviour;
using loading_test::WavShape;

Bytes wav(WavShape s, std::size_t frames) {
  return loading_test::make_wav(s, loading_test::encode_samples(s, loading_test::sine(frames, s.channels, s.rate, 440, 0.5)));
}

std::variant<LoadWork, NativeLoadError> load(FakeStreamServer& srv) {
  auto client = sidecar::sidecar_http_client();
  EXPECT_TRUE(client);
  return fetch_load_work(srv.url(), 7, *client, sidecar::sidecar_http_client);
}

// The whole file a load fetched; null, and judged a failure, when it failed or streamed.
const load_work::WholeFile* whole_of(const std::variant<LoadWork, NativeLoadError>& out) {
  EXPECT_TRUE(std::holds_alternative<LoadWork>(out)) << std::get<NativeLoadError>(out).message;
  if (!std::holds_alternative<LoadWork>(out)) return nullptr;
  const auto* whole = std::get_if<load_work::WholeFile>(&std::get<LoadWork>(out));
  EXPECT_NE(whole, nullptr);
  return whole;
}

TEST(LoadWork, PlainWaveStreamsAndItsReadersRevalidate) {
  const WavShape s{.tag = 1, .bits = 24, .channels = 2, .rate = 48000};
  const Bytes file = wav(s, 48000 * 3);
  FakeStreamServer srv(file);
  StreamBehaviour b;
  b.last_modified = "Sat, 12 Dec 2026 10:00:00 GMT";
  srv.set(b);
  auto out = load(srv);
  ASSERT_TRUE(std::holds_alternative<LoadWork>(out)) << std::get<NativeLoadError>(out).message;
  auto& st = std::get<load_work::Streamed>(std::get<LoadWork>(out));
  EXPECT_EQ(st.declared_rate, 48000u);
  EXPECT_EQ(st.channels, 2u);
  EXPECT_DOUBLE_EQ(st.duration_s, 3.0);
  EXPECT_EQ(st.spec->etag, "\"v1\"");
  EXPECT_EQ(st.spec->file_id, 7);
  EXPECT_EQ(st.spec->total_length, file.size());
  EXPECT_EQ(st.spec->frames, 48000u * 3);
  EXPECT_EQ(srv.whole_requests.load(), 0);
  EXPECT_EQ(srv.range_requests.load(), 1);

  auto reader = st.spec->reader_factory();
  auto bytes = reader->read_range(st.spec->data_offset, 6);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, Bytes(file.begin() + st.spec->data_offset, file.begin() + st.spec->data_offset + 6));
  // The file is rewritten: the next read sees another Last-Modified.
  b.last_modified = "Sat, 12 Dec 2026 11:00:00 GMT";
  srv.set(b);
  auto changed = reader->read_range(st.spec->data_offset, 6);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().starts_with("source changed: Last-Modified moved")) << changed.error();
}

TEST(LoadWork, MetadataBeyondTheFirstWindowIsFoundByOneRefetch) {
  const WavShape s{.tag = 1, .bits = 16, .channels = 1, .rate = 44100, .pad_chunk = 100'000};
  FakeStreamServer srv(wav(s, 44100));
  StreamBehaviour b;
  b.rate = "44100";
  srv.set(b);
  auto out = load(srv);
  ASSERT_TRUE(std::holds_alternative<LoadWork>(out));
  EXPECT_TRUE(std::holds_alternative<load_work::Streamed>(std::get<LoadWork>(out)));
  EXPECT_EQ(srv.range_requests.load(), 2);
}

TEST(LoadWork, FallsBackToTheWholeFile) {
  struct Case {
    const char* what;
    Bytes file;
    StreamBehaviour b;
    int range_requests, whole_requests;
  };
  StreamBehaviour weak;
  weak.etag = "W/\"v1\"";
  StreamBehaviour ignored;
  ignored.ignore_range = true;
  StreamBehaviour no_rate;
  no_rate.rate.reset();
  const Case cases[] = {
      {"weak tag", wav({}, 4800), weak, 1, 1},
      {"range ignored", wav({}, 4800), ignored, 1, 1},
      // A small file the probe refuses is not fetched again: its head holds it all.
      {"8-bit", wav({.tag = 1, .bits = 8}, 4800), {}, 1, 0},
  };
  for (const auto& c : cases) {
    FakeStreamServer srv(c.file);
    srv.set(c.b);
    auto out = load(srv);
    ASSERT_TRUE(std::holds_alternative<LoadWork>(out)) << c.what;
    const auto* whole = std::get_if<load_work::WholeFile>(&std::get<LoadWork>(out));
    ASSERT_NE(whole, nullptr) << c.what;
    EXPECT_EQ(whole->bytes, c.file) << c.what;
    EXPECT_EQ(whole->declared_rate, 48000u);
    EXPECT_EQ(srv.range_requests.load(), c.range_requests) << c.what;
    EXPECT_EQ(srv.whole_requests.load(), c.whole_requests) << c.what;
  }
}

// A FLAC is decoded whole, but only "fLaC", STREAMINFO and its frames are fetched: its other
// metadata blocks, however many and long (a file may leave them as holes that read as zeros), are
// jumped by range reads, and it plays as the file does.
TEST(LoadWork, AFlacIsFetchedAsItsStreamInfoAndFramesAlone) {
  const Bytes flac = loading_test::make_flac(48000, 2, 16, loading_test::sine(96000, 2, 48000, 300, 0.3));
  const std::size_t frames_at = loading_test::flac_frames_at(flac);
  Bytes want = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
  want.insert(want.end(), flac.begin() + 8, flac.begin() + 42);
  want.insert(want.end(), flac.begin() + static_cast<std::ptrdiff_t>(frames_at), flac.end());
  auto played = [](Bytes bytes) {
    auto p = prepare_whole({std::move(bytes), 48000, false}, 0);
    EXPECT_TRUE(std::holds_alternative<PreparedWhole>(p)) << std::get<NativeLoadError>(p).message;
    return std::holds_alternative<PreparedWhole>(p) ? std::get<PreparedWhole>(p).buffer->channels
                                                    : std::vector<std::vector<float>>{};
  };
  const auto want_samples = played(flac);
  struct Case {
    const char* what;
    Bytes file;
  };
  const Case cases[] = {
      {"as encoded", flac},
      // 16 blocks of 1 MiB before the frames.
      {"hollow", loading_test::with_zero_blocks(flac, 16, 1u << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStreamServer srv(c.file);
    const auto out = load(srv);
    const auto* whole = whole_of(out);
    if (!whole) continue;
    EXPECT_EQ(whole->bytes, want);
    EXPECT_EQ(whole->declared_rate, 48000u);
    EXPECT_EQ(played(whole->bytes), want_samples);
    // The head's window, a small read at each block header past it, and the frames.
    EXPECT_EQ(srv.whole_requests.load(), 0);
    EXPECT_LT(srv.bytes_provided.load(), flac.size() + 65536 + 16 * 8192);
  }
}

// What a load that fetched `file` whole played: its decode by the admission's decoder.
std::vector<std::vector<float>> decoded_whole(const Bytes& file, std::uint32_t rate) {
  auto d = native_export::verify_and_decode_scoped(file, rate, true);
  EXPECT_TRUE(d) << (d ? "" : d.error().text());
  return d ? d->channels : std::vector<std::vector<float>>{};
}

// What a load's work plays: a streamed source's data chunk read through its own reader, or the
// decode of the whole file's kept bytes.
std::vector<std::vector<float>> played(const LoadWork& work) {
  if (const auto* s = std::get_if<load_work::Streamed>(&work)) {
    auto bytes = s->spec->reader_factory()->read_range(s->spec->data_offset, s->spec->data_len);
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
    if (!bytes) return {};
    auto planes = streamsrc::decode_pcm_planar(*bytes, s->spec->encoding, s->spec->channels);
    EXPECT_TRUE(planes) << (planes ? "" : planes.error());
    return planes ? *planes : std::vector<std::vector<float>>{};
  }
  auto p = prepare_whole(std::get<load_work::WholeFile>(work), 0);
  EXPECT_TRUE(std::holds_alternative<PreparedWhole>(p)) << std::get<NativeLoadError>(p).message;
  return std::holds_alternative<PreparedWhole>(p) ? std::get<PreparedWhole>(p).buffer->channels
                                                  : std::vector<std::vector<float>>{};
}

// The WAV shapes a load admits: plain PCM of 16, 24 and 32 bits, float, and an extensible fmt.
const WavShape kAdmittedShapes[] = {
    {.tag = 1, .bits = 16, .channels = 2, .rate = 48000},
    {.tag = 1, .bits = 24, .channels = 1, .rate = 44100},
    {.tag = 1, .bits = 32, .channels = 2, .rate = 48000},
    {.tag = 3, .bits = 32, .channels = 2, .rate = 96000},
    {.tag = 1, .bits = 24, .channels = 6, .rate = 48000, .extensible = true, .mask = 0x3F},
};

// Of a WAV only the head up to its data chunk (fmt found, other chunks jumped by range reads) and
// its data are fetched, whatever chunks it holds before or after its data and however long (a
// file may leave them as holes that read as zeros); it plays the samples the whole file holds.
TEST(LoadWork, AWavIsFetchedAsItsFmtAndDataAlone) {
  struct Layout {
    const char* what;
    unsigned before, after;  // chunks of 1 MiB
    bool part_frame;         // a stray byte after the last frame: not streamed, loaded whole
  };
  const Layout layouts[] = {
      {"as written", 0, 0, false},
      {"16 chunks of 1 MiB before its data", 16, 0, false},
      {"16 chunks of 1 MiB after its data", 0, 16, false},
      {"a part frame, 16 chunks of 1 MiB on either side of its data", 16, 16, true},
  };
  for (const WavShape& s : kAdmittedShapes) {
    for (const Layout& l : layouts) {
      SCOPED_TRACE(loading_test::describe(s) + "; " + l.what);
      Bytes data = loading_test::encode_samples(s, loading_test::sine(12000, s.channels, s.rate, 440, 0.5));
      if (l.part_frame) data.push_back(0x5A);
      const Bytes file = loading_test::with_zero_chunks(loading_test::make_wav(s, data), l.before, l.after, 1u << 20);
      FakeStreamServer srv(file);
      StreamBehaviour b;
      b.rate = std::to_string(s.rate);
      srv.set(b);
      auto out = load(srv);
      const std::uint64_t served = srv.bytes_provided.load();
      EXPECT_TRUE(std::holds_alternative<LoadWork>(out)) << std::get<NativeLoadError>(out).message;
      if (!std::holds_alternative<LoadWork>(out)) continue;
      const LoadWork& work = std::get<LoadWork>(out);
      EXPECT_EQ(std::holds_alternative<load_work::Streamed>(work), !l.part_frame);
      if (const auto* st = std::get_if<load_work::Streamed>(&work)) {
        EXPECT_EQ(st->spec->layout, whole_file_layout(file, st->channels, false));
        EXPECT_EQ(st->spec->total_length, file.size());
      }
      EXPECT_EQ(srv.whole_requests.load(), 0);
      // The head's window, a small read at each chunk header past it, and (loaded whole) the data.
      EXPECT_LT(served, 65536 + (l.before + 2) * 4096 + (l.part_frame ? data.size() : 0)) << "of " << file.size();
      const auto want = decoded_whole(file, s.rate);
      EXPECT_FALSE(want.empty());
      EXPECT_EQ(played(work), want);
    }
  }
}

// Where the service's answers allow no range reads, a WAV is fetched whole, but the fetch ends with
// its data chunk: chunks after it are never fetched, whatever their length.
TEST(LoadWork, AWavFetchedWholeEndsWithItsDataChunk) {
  const WavShape s{.tag = 1, .bits = 16, .channels = 2, .rate = 48000};
  const Bytes plain = wav(s, 48000);
  // Chunks of 1 MiB, twice as many as the connection can hold in flight when the fetch ends it.
  const std::uint64_t in_flight = loading_test::socket_buffers_bytes();
  const auto chunks = static_cast<unsigned>(2 * in_flight / (1u << 20) + 1);
  const Bytes file = loading_test::with_zero_chunks(plain, 0, chunks, 1u << 20);
  StreamBehaviour weak;
  weak.etag = "W/\"v1\"";
  StreamBehaviour ignored;
  ignored.ignore_range = true;
  const std::pair<const char*, StreamBehaviour> cases[] = {{"weak tag", weak}, {"range ignored", ignored}};
  for (const auto& [what, b] : cases) {
    SCOPED_TRACE(what);
    FakeStreamServer srv(file);
    srv.set(b);
    const auto out = load(srv);
    const auto* whole = whole_of(out);
    if (!whole) continue;
    EXPECT_EQ(whole->bytes, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(plain.size())));
    EXPECT_EQ(srv.whole_requests.load(), 1);
    EXPECT_LE(srv.bytes_provided.load(), plain.size() + in_flight + (1u << 20)) << "of " << file.size();
  }
}

// A WAV with more chunks before its data than the search service walks (it would not have indexed
// it) is refused, whether it is read by range reads or fetched whole; with one fewer it plays.
TEST(LoadWork, AWavOfMoreChunksBeforeItsDataThanTheServiceWalksIsRefused) {
  const WavShape s{.tag = 1, .bits = 16, .channels = 2, .rate = 48000};
  const Bytes plain = wav(s, 4800);
  StreamBehaviour weak;
  weak.etag = "W/\"v1\"";
  struct Case {
    const char* what;
    unsigned chunks;  // empty ones before the data, after the fmt chunk
    StreamBehaviour b;
    bool refused;
  };
  const Case cases[] = {
      {"as many as walked, by range reads", kMaxWavChunks - 2, {}, false},
      {"one more, by range reads", kMaxWavChunks - 1, {}, true},
      {"as many as walked, fetched whole", kMaxWavChunks - 2, weak, false},
      {"one more, fetched whole", kMaxWavChunks - 1, weak, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeStreamServer srv(loading_test::with_zero_chunks(plain, c.chunks, 0, 0));
    srv.set(c.b);
    auto out = load(srv);
    EXPECT_EQ(std::holds_alternative<NativeLoadError>(out), c.refused);
    if (const auto* e = std::get_if<NativeLoadError>(&out)) {
      EXPECT_EQ(*e, (NativeLoadError{"load_failed", "native_audio_load: the WAV holds more than 16384 chunks before its data"}));
    } else {
      EXPECT_EQ(played(std::get<LoadWork>(out)), decoded_whole(plain, 48000));
    }
  }
}

TEST(LoadWork, FailuresThatTheWholeFilePathMeetsToo) {
  struct Case {
    const char* what;
    StreamBehaviour b;
    NativeLoadError want;
  };
  StreamBehaviour missing;
  missing.status = 404;
  missing.error = "file_unavailable";
  missing.error_reason = "missing";
  StreamBehaviour no_rate;
  no_rate.rate.reset();
  StreamBehaviour teapot;
  teapot.status = 418;
  const Case cases[] = {
      {"missing", missing, {"file_missing", "native_audio_load: file_missing for file 7"}},
      {"no rate", no_rate, {"load_failed", "native_audio_load: source sample rate unavailable (header: None)"}},
      {"odd status", teapot, {"source_fetch_failed", "native_audio_load: header fetch failed: 418"}},
  };
  for (const auto& c : cases) {
    FakeStreamServer srv(wav({}, 100));
    srv.set(c.b);
    auto out = load(srv);
    ASSERT_TRUE(std::holds_alternative<NativeLoadError>(out)) << c.what;
    EXPECT_EQ(std::get<NativeLoadError>(out), c.want) << c.what;
  }
}

TEST(LoadWork, WholeFileLayoutFromTheBytes) {
  const Bytes ext = wav({.tag = 1, .bits = 16, .channels = 6, .extensible = true, .mask = 0x3F}, 10);
  const Bytes plain = wav({}, 10);
  const auto flac2 = loading_test::make_flac(48000, 2, 16, std::vector<double>(20, 0.0));
  Bytes truncated_fmt(plain.begin(), plain.begin() + 30);
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t channels;
    bool refused_header;
    SourceLayout::Kind want;
  };
  const Case cases[] = {
      {"extensible 5.1", ext, 6, false, SourceLayout::Kind::Declared},
      {"plain stereo", plain, 2, false, SourceLayout::Kind::Absent},
      {"service refused", plain, 2, true, SourceLayout::Kind::Refused},
      {"flac stereo", flac2, 2, false, SourceLayout::Kind::Declared},
      {"flac nine channels", flac2, 9, false, SourceLayout::Kind::Refused},
      {"fmt cut short", truncated_fmt, 2, false, SourceLayout::Kind::Refused},
      {"not audio", Bytes(40, 1), 2, false, SourceLayout::Kind::Refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(whole_file_layout(c.bytes, c.channels, c.refused_header).kind, c.want) << c.what;
}

TEST(LoadWork, PrepareWholeDecodesAndConvertsAhead) {
  const WavShape s{.tag = 1, .bits = 16, .channels = 2, .rate = 44100};
  auto out = prepare_whole({wav(s, 44100), 44100, false}, 48000);
  ASSERT_TRUE(std::holds_alternative<PreparedWhole>(out));
  const auto& p = std::get<PreparedWhole>(out);
  EXPECT_EQ(p.buffer->rate, 44100u);
  EXPECT_EQ(p.buffer->frames(), 44100u);
  ASSERT_TRUE(p.resampled);
  EXPECT_EQ(p.resampled->rate, 48000u);
  EXPECT_EQ(p.resampled->frames(), 48000u);
  EXPECT_DOUBLE_EQ(p.duration_s, 1.0);
  EXPECT_EQ(p.layout.kind, SourceLayout::Kind::Absent);

  auto unknown_device = prepare_whole({wav(s, 100), 44100, false}, 0);
  EXPECT_FALSE(std::get<PreparedWhole>(unknown_device).resampled);

  auto refused = prepare_whole({wav({.tag = 1, .bits = 8}, 100), 48000, false}, 48000);
  ASSERT_TRUE(std::holds_alternative<NativeLoadError>(refused));
  EXPECT_EQ(std::get<NativeLoadError>(refused).code, "load_failed");
  EXPECT_TRUE(std::get<NativeLoadError>(refused).message.starts_with(
      "monitoring_unadmitted: the served bytes are not admitted for native monitoring"));
}

// Decodes a whole file whose samples do not fit the memory the process may use; exits 0 when that
// came back as the load failure.
[[noreturn]] void load_beyond_memory_and_exit() {
  // 100 MB of 16-bit samples decode to 200 MB of floats; allow the process 120 MB more than it has.
  const WavShape s{.tag = 1, .bits = 16, .channels = 2, .rate = 48000};
  Bytes file = loading_test::make_wav(s, Bytes(100u << 20, 0x11));
  long vm_kib = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stol(line.substr(7));
  const auto limit = static_cast<rlim_t>(vm_kib + 120 * 1024) * 1024;
  const rlimit lim{limit, limit};
  ::setrlimit(RLIMIT_AS, &lim);
  auto out = prepare_whole({std::move(file), 48000, false}, 44100);
  const auto* e = std::get_if<NativeLoadError>(&out);
  if (e) std::fprintf(stderr, "%s | %s\n", e->code.c_str(), e->message.c_str());
  std::exit(e ? 0 : 1);
}

// A whole file too large for memory is a load failure, not the end of the program.
TEST(LoadWorkDeathTest, TooLargeForMemoryIsALoadFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_beyond_memory_and_exit(), ::testing::ExitedWithCode(0), "^load_failed \\| .*out of memory");
}

}  // namespace
}  // namespace native_audio
