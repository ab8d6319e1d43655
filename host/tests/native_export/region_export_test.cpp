#include "native_export/region_export.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "native_audio/audio_fixtures.h"
#include "native_audio/fake_stream_server.h"
#include "native_export/wav_readback.h"
#include "sidecar/scripted_server.h"
#include "sidecar/state.h"
#include "sidecar/token.h"

using namespace std::chrono_literals;

namespace native_export {
namespace {

namespace fs = std::filesystem;

// A 16-bit PCM WAV of a sine on every channel.
std::string pcm16_wav(std::uint32_t rate, std::uint16_t channels, std::size_t frames, double hz) {
  std::string w;
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>(v >> (8 * i))); };
  auto u16 = [&](std::uint16_t v) { w.push_back(static_cast<char>(v)), w.push_back(static_cast<char>(v >> 8)); };
  const std::uint32_t data = static_cast<std::uint32_t>(frames * channels * 2);
  w += "RIFF", u32(36 + data), w += "WAVEfmt ", u32(16), u16(1), u16(channels), u32(rate);
  u32(rate * channels * 2), u16(static_cast<std::uint16_t>(channels * 2)), u16(16), w += "data", u32(data);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto s = static_cast<std::int16_t>(std::lround(16000.0 * std::sin(2 * std::numbers::pi * hz * i / rate)));
    for (int c = 0; c < channels; ++c) u16(static_cast<std::uint16_t>(s));
  }
  return w;
}

class LocalService {
 public:
  LocalService() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~LocalService() {
    stopping = true;
    server_.stop();
    thread_.join();
  }
  httplib::Server& server() { return server_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

  std::atomic<bool> stopping{false};
  std::atomic<int> requests{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class RegionExport : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("sonvex_region_export_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
    fs::create_directories(data_);
    state_ = std::make_unique<sidecar::SidecarState>(data_);
  }
  void TearDown() override { fs::remove_all(data_); }

  // The file-stream path answering with the given status, headers and body.
  void serve(LocalService& svc, int status, std::vector<std::pair<std::string, std::string>> headers,
             std::string body) {
    svc.server().Get(R"(/file/(\d+)/stream)", [&svc, status, headers, body, this](const httplib::Request& req,
                                                                                 httplib::Response& res) {
      ++svc.requests;
      seen_auth_ = req.get_header_value("Authorization");
      seen_path_ = req.path;
      res.status = status;
      for (const auto& [k, v] : headers) res.set_header(k, v);
      res.set_content(body, "audio/wav");
    });
    state_->port.store(svc.port());
  }

  RegionExportArgs args(std::string name = "Kick Drum (take 2).wav") {
    RegionExportArgs a;
    a.file_id = 7;
    a.start_ms = 250;
    a.end_ms = 1250;
    a.rate = 1.25;
    a.preserve_pitch = true;
    a.pitch_semitones = 0;
    a.name = std::move(name);
    a.key = "7|250|1250|1.25|1|0";
    return a;
  }

  fs::path data_;
  std::unique_ptr<sidecar::SidecarState> state_;
  std::string seen_auth_, seen_path_;
};

TEST_F(RegionExport, RendersTheFetchedFileIntoTheRegionsCache) {
  LocalService svc;
  serve(svc, 200, {{"x-sonvex-sample-rate", "48000"}}, pcm16_wav(48000, 2, 96000, 440.0));
  auto path = render_region_wav_native(*state_, args());
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_EQ(*path, (data_ / "cache" / "regions" / "Kick_Drum_take_2_.wav").string());
  EXPECT_EQ(seen_path_, "/file/7/stream");
  EXPECT_EQ(seen_auth_, "Bearer " + sidecar::sidecar_token::TOKEN());

  auto rep = export_test::read_back(*path);
  ASSERT_EQ(rep.error, "");
  EXPECT_EQ(rep.channels, 2);
  EXPECT_EQ(rep.rate, 48000);
  EXPECT_EQ(rep.sample_width, 3);
  EXPECT_EQ(rep.frames, 38400);  // 48000 region frames at rate 1.25
  EXPECT_NEAR(rep.zc_hz, 440.0, 4.4);
  EXPECT_EQ(rep.first.front(), 0);
  EXPECT_EQ(rep.last.back(), 0);
}

// A FLAC is rendered from its STREAMINFO and frames alone: a long metadata block (a hole a file
// may leave, reading as zeros) ends the whole-file fetch, and the rest is read by range reads that
// prove the same version. The region is the one the file holds.
TEST_F(RegionExport, AFlacIsFetchedAsItsStreamInfoAndFramesAlone) {
  using loading_test::Bytes;
  const Bytes flac = loading_test::make_flac(48000, 2, 16, loading_test::sine(96000, 2, 48000, 440, 0.4));
  // Blocks of 1 MiB, twice as many as the connection can hold in flight when the fetch ends it.
  const std::uint64_t in_flight = loading_test::socket_buffers_bytes();
  const auto blocks = static_cast<unsigned>(std::min<std::uint64_t>(2 * in_flight / (1u << 20) + 1, 1000));
  struct Case {
    const char* what;
    Bytes file;
    std::uint64_t most_served;  // bytes
  };
  const Case cases[] = {
      {"as encoded", flac, flac.size()},
      {"hollow", loading_test::with_zero_blocks(flac, blocks, 1u << 20), flac.size() + in_flight + (1u << 20)},
  };
  std::vector<std::string> rendered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    loading_test::FakeStreamServer srv(c.file);
    state_->port.store(static_cast<std::uint16_t>(srv.port()));
    RegionExportArgs a = args(std::string(c.what) + ".wav");
    a.key = std::string(c.what) + "|250|1250|1.25|1|0";
    auto path = render_region_wav_native(*state_, a);
    EXPECT_TRUE(path.has_value()) << path.error().text();
    if (!path) continue;
    EXPECT_LE(srv.bytes_provided.load(), c.most_served) << "of " << c.file.size();
    std::ifstream in(*path, std::ios::binary);
    rendered.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(rendered.size(), 2u);
  EXPECT_FALSE(rendered[0].empty());
  EXPECT_TRUE(rendered[0] == rendered[1]) << "the hollow FLAC's region differs from the file's";
}

// A WAV is rendered from its fmt and data chunks alone: a long chunk before its data (a hole a
// file may leave, reading as zeros) ends the whole-file fetch and the rest is read by range reads
// that prove the same version, and the fetch ends with the data chunk, whatever follows it. The
// region is the one the whole file gives, for every shape the render admits.
TEST_F(RegionExport, AWavIsFetchedAsItsFmtAndDataAlone) {
  using loading_test::Bytes;
  using loading_test::WavShape;
  // Chunks of 1 MiB, twice as many as the connection can hold in flight when the fetch ends.
  const std::uint64_t in_flight = loading_test::socket_buffers_bytes();
  const auto many = static_cast<unsigned>(2 * in_flight / (1u << 20) + 1);
  struct Case {
    WavShape shape;
    const char* what;
    unsigned before, after;
    std::uint32_t chunk_bytes;
  };
  const WavShape shapes[] = {
      {.tag = 1, .bits = 16, .channels = 2, .rate = 48000},
      {.tag = 1, .bits = 24, .channels = 1, .rate = 44100},
      {.tag = 1, .bits = 32, .channels = 2, .rate = 48000},
      {.tag = 3, .bits = 32, .channels = 2, .rate = 96000},
      {.tag = 1, .bits = 24, .channels = 6, .rate = 48000, .extensible = true, .mask = 0x3F},
  };
  std::vector<Case> cases;
  for (const WavShape& s : shapes) {
    cases.push_back({s, "as written", 0, 0, 0});
    cases.push_back({s, "3 chunks of 300 KiB on either side of its data", 3, 3, 300u << 10});
  }
  cases.push_back({shapes[0], "chunks of 1 MiB before its data", many, 0, 1u << 20});
  cases.push_back({shapes[0], "chunks of 1 MiB after its data", 0, many, 1u << 20});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(loading_test::describe(c.shape) + "; " + c.what);
    const Bytes plain = loading_test::make_wav(
        c.shape, loading_test::encode_samples(c.shape, loading_test::sine(c.shape.rate * 3 / 2, c.shape.channels,
                                                                          c.shape.rate, 440, 0.4)));
    const Bytes file = loading_test::with_zero_chunks(plain, c.before, c.after, c.chunk_bytes);
    loading_test::FakeStreamServer srv(file);
    loading_test::StreamBehaviour b;
    b.rate = std::to_string(c.shape.rate);
    srv.set(b);
    state_->port.store(static_cast<std::uint16_t>(srv.port()));
    RegionExportArgs a = args("wav " + std::to_string(++n) + ".wav");
    a.rate = 1.0;
    a.preserve_pitch = false;
    a.key = std::to_string(n) + "|250|1250|1|0|0";
    auto path = render_region_wav_native(*state_, a);
    EXPECT_TRUE(path.has_value()) << path.error().text();
    if (!path) continue;
    // The head, a small read at each long chunk's header, the data, and what was in flight when
    // a fetch ended.
    EXPECT_LE(srv.bytes_provided.load(), plain.size() + in_flight + (1u << 20) + c.before * 4096) << "of " << file.size();
    std::ifstream in(*path, std::ios::binary);
    const Bytes rendered{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // What the region was when the whole file was fetched and decoded.
    auto want = render_region_wav_bytes(file, c.shape.rate, false, a.start_ms, a.end_ms, 1.0, 0.0);
    EXPECT_TRUE(want) << want.error().text();
    if (!want) continue;
    EXPECT_GT(want->size(), 44u);
    EXPECT_TRUE(rendered == *want) << "the region differs from the one the whole file gives";
  }
}

// A WAV with more chunks before its data than the search service walks is refused, as a file that
// cannot be decoded.
TEST_F(RegionExport, AWavOfMoreChunksBeforeItsDataThanTheServiceWalksIsRefused) {
  const loading_test::WavShape s{};
  const auto plain = loading_test::make_wav(s, loading_test::encode_samples(s, loading_test::sine(96000, 2, 48000, 440, 0.4)));
  loading_test::FakeStreamServer srv(loading_test::with_zero_chunks(plain, 16383, 0, 0));
  state_->port.store(static_cast<std::uint16_t>(srv.port()));
  auto r = render_region_wav_native(*state_, args());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_json().dump(),
            R"({"code":"decode_failed","message":"could not decode the served bytes (the WAV holds more than 16384 chunks )"
            R"(before its data); refusing to export"})");
}

TEST_F(RegionExport, WithoutAPortNoRequestIsMade) {
  LocalService svc;
  serve(svc, 200, {{"x-sonvex-sample-rate", "48000"}}, pcm16_wav(48000, 1, 480, 440.0));
  state_->port.store(0);
  auto r = render_region_wav_native(*state_, args());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_json().dump(), R"({"code":"sidecar_port_unknown","message":"sidecar port not known yet"})");
  EXPECT_EQ(svc.requests.load(), 0);
}

struct AnswerCase {
  const char* label;
  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  ExportCode code;
  std::string message;
};

TEST_F(RegionExport, RefusedAnswers) {
  const std::string wav48 = pcm16_wav(48000, 1, 4800, 440.0);
  const AnswerCase cases[] = {
      {"unavailable file, even with status 200", 200, {{"x-sonvex-error", "file_unavailable"}}, "", ExportCode::file_unavailable,
       "file_unavailable for file 7"},
      {"unavailable comes before the status", 404, {{"x-sonvex-error", "file_unavailable"}, {"x-sonvex-error-reason", "missing"}},
       "", ExportCode::file_unavailable, "file_unavailable for file 7"},
      {"other error values are ignored", 404, {{"x-sonvex-error", "other"}}, "", ExportCode::stream_status_error,
       "stream fetch failed: 404 Not Found"},
      {"plain 404", 404, {}, "", ExportCode::stream_status_error, "stream fetch failed: 404 Not Found"},
      {"503", 503, {{"x-sonvex-sample-rate", "48000"}}, wav48, ExportCode::stream_status_error,
       "stream fetch failed: 503 Service Unavailable"},
      {"no declared rate", 200, {}, wav48, ExportCode::declared_rate_unavailable,
       "source sample rate unavailable for file 7 (header: None); refusing to export at a guessed rate"},
      {"a word for a rate", 200, {{"x-sonvex-sample-rate", "fast"}}, wav48, ExportCode::declared_rate_unavailable,
       "source sample rate unavailable for file 7 (header: Some(\"fast\")); refusing to export at a guessed rate"},
      {"declared rate disputed by the bytes", 200, {{"x-sonvex-sample-rate", "44100"}}, wav48, ExportCode::rate_disputed,
       "the stream declared 44100 Hz but the served bytes are 48000 Hz; refusing to export at a disputed rate"},
      {"bytes that are no audio", 200, {{"x-sonvex-sample-rate", "48000"}}, "plain text, not audio",
       ExportCode::probe_unreadable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LocalService svc;
    serve(svc, c.status, c.headers, c.body);
    auto r = render_region_wav_native(*state_, args());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code) << r.error().text();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message);
    }
  }
  // Refusals before the write leave no region file.
  EXPECT_FALSE(fs::exists(data_ / "cache" / "regions"));
}

TEST_F(RegionExport, ServiceThatStopsListening) {
  std::uint16_t port;
  {
    LocalService gone;
    port = gone.port();
  }
  state_->port.store(port);
  auto r = render_region_wav_native(*state_, args());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ExportCode::stream_fetch_failed);
  EXPECT_TRUE(r.error().message.starts_with("stream fetch failed: ")) << r.error().message;
}

// Answers no server library would send on purpose: the connection ends at a chosen byte. Once the
// head is in, a failure is the body's, even before its first byte; the head's own verdicts (an
// error status) still come first.
TEST_F(RegionExport, WhereTheConnectionEndsDecidesTheCode) {
  const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nx-sonvex-sample-rate: 48000\r\n\r\n";
  struct Case {
    const char* label;
    std::string answer;  // the bytes sent before hanging up; none at all when empty
    ExportCode code;
    const char* prefix;
  };
  const Case cases[] = {
      {"before the head", "", ExportCode::stream_fetch_failed, "stream fetch failed: "},
      {"inside the head", "HTTP/1.1 200 OK\r\nContent-Le", ExportCode::stream_fetch_failed, "stream fetch failed: "},
      {"after the head, before the body", ok_head, ExportCode::stream_body_failed, "stream body read failed: "},
      {"inside the body", ok_head + "RIFF, and no more", ExportCode::stream_body_failed, "stream body read failed: "},
      {"after an error head", "HTTP/1.1 404 Not Found\r\nContent-Length: 1000\r\n\r\n",
       ExportCode::stream_status_error, "stream fetch failed: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sidecar_test::ScriptedServer::Reply reply;
    reply.bytes = c.answer;
    reply.close_without_answer = c.answer.empty();
    sidecar_test::ScriptedServer svc({reply});
    state_->port.store(svc.port());
    auto r = render_region_wav_native(*state_, args());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code) << r.error().text();
    EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    EXPECT_EQ(svc.requests().size(), 1u);
  }
}

TEST_F(RegionExport, AClientThatCannotBeBuiltIsRefusedBeforeAnyRequest) {
  LocalService svc;
  serve(svc, 200, {{"x-sonvex-sample-rate", "48000"}}, pcm16_wav(48000, 1, 4800, 440.0));
  RegionExportParts parts;
  parts.make_client = []() -> std::expected<sidecar::SidecarHttpClient, std::string> {
    return std::unexpected(std::string("failed to initialize the HTTP library"));
  };
  auto r = render_region_wav_native(*state_, args(), parts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_json().dump(),
            R"({"code":"http_client_failed","message":"failed to initialize the HTTP library"})");
  EXPECT_EQ(svc.requests.load(), 0);
}

// A render that ends without a result (it threw) is answered as the task's failure, and nothing
// is written; the host hears of it while it is caught, to record it as a crash.
TEST_F(RegionExport, ARenderThatThrowsIsARenderTaskFailure) {
  LocalService svc;
  serve(svc, 200, {{"x-sonvex-sample-rate", "48000"}}, pcm16_wav(48000, 1, 48000, 440.0));
  RegionExportParts parts;
  parts.make_kit = [](std::size_t, std::uint32_t, std::uint32_t) -> std::unique_ptr<native_audio::StretchKit> {
    throw std::runtime_error("the kit could not be made");
  };
  std::vector<std::string> caught;
  parts.record_caught = [&caught] {
    try {
      throw;
    } catch (const std::exception& e) {
      caught.push_back(e.what());
    }
  };
  auto r = render_region_wav_native(*state_, args(), parts);  // rate 1.25: the stretched path
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_json().dump(),
            R"({"code":"render_task_failed","message":"render task failed: the kit could not be made"})");
  EXPECT_EQ(caught, std::vector<std::string>{"the kit could not be made"});
  EXPECT_FALSE(fs::exists(data_ / "cache" / "regions"));
}

// The deadline covers the body: a service that sends the head and then stalls is cut off.
TEST_F(RegionExport, StalledBodyEndsAtTheDeadline) {
  LocalService svc;
  svc.server().Get(R"(/file/(\d+)/stream)", [&svc](const httplib::Request&, httplib::Response& res) {
    res.set_header("x-sonvex-sample-rate", "48000");
    res.set_chunked_content_provider("audio/wav", [&svc](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) return sink.write("RIFF", 4);
      for (int i = 0; i < 300 && !svc.stopping; ++i) std::this_thread::sleep_for(10ms);
      sink.done();
      return true;
    });
  });
  state_->port.store(svc.port());
  auto r = render_region_wav_native(*state_, args(), {.fetch_deadline = 300ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_json().dump(), R"({"code":"stream_fetch_timeout","message":"stream fetch timed out"})");
}

TEST_F(RegionExport, WriteRefusalComesAfterTheRender) {
  LocalService svc;
  serve(svc, 200, {{"x-sonvex-sample-rate", "48000"}}, pcm16_wav(48000, 1, 4800, 440.0));
  auto r = render_region_wav_native(*state_, args("take.mp3"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ExportCode::write_invalid_name);
}

TEST(RegionExportText, DebugOptional) {
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("fast")), "Some(\"fast\")");
  EXPECT_EQ(debug_optional(std::string("a\"b\\")), "Some(\"a\\\"b\\\\\")");
}

}  // namespace
}  // namespace native_export
