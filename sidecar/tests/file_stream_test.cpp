// The file-stream and coarse-peaks endpoints: ranges, strong tags, If-Range,
// the x-sonvex headers, missing and unreachable files.
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

using namespace sidecar_test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class FileStream : public ::testing::Test {
 protected:
  void SetUp() override { lib = IndexedService::create(); }
  std::unique_ptr<IndexedService> lib;
  std::string stream_path(const std::string& rel) {
    return "/file/" + std::to_string(lib->file_by_name(rel)["id"].get<int64_t>()) + "/stream";
  }
};

}  // namespace

TEST_F(FileStream, WholeFileAndRangesWithValidators) {
  const std::string rel = "Drums/Kicks/kick_hard_01.wav";
  const std::string whole = read_all(lib->library / rel);
  auto c = lib->service->client();
  auto full = c.Get(stream_path(rel));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->body, whole);
  std::string etag = full->get_header_value("ETag");
  ASSERT_GE(etag.size(), 3u);
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(etag.back(), '"');
  EXPECT_FALSE(full->get_header_value("Last-Modified").empty());
  EXPECT_EQ(full->get_header_value("x-sonvex-sample-rate"), "48000");
  EXPECT_FALSE(full->has_header("x-sonvex-layout"));

  struct Case {
    std::string range;
    size_t first, last;
  };
  for (const Case& k : {Case{"bytes=0-0", 0, 0}, Case{"bytes=100-1099", 100, 1099},
                        Case{"bytes=-16", whole.size() - 16, whole.size() - 1},
                        Case{"bytes=" + std::to_string(whole.size() - 5) + "-", whole.size() - 5, whole.size() - 1}}) {
    auto r = c.Get(stream_path(rel), {{"Range", k.range}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206) << k.range;
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes " + std::to_string(k.first) + "-" + std::to_string(k.last) +
                                                        "/" + std::to_string(whole.size()));
    EXPECT_EQ(r->body, whole.substr(k.first, k.last - k.first + 1)) << k.range;
    EXPECT_EQ(r->get_header_value("ETag"), etag);
    EXPECT_EQ(r->get_header_value("x-sonvex-sample-rate"), "48000");
  }
  auto past = c.Get(stream_path(rel), {{"Range", "bytes=" + std::to_string(whole.size()) + "-"}});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 416);
  EXPECT_EQ(past->get_header_value("Content-Range"), "bytes */" + std::to_string(whole.size()));

  // If-Range with the current tag keeps the range; a stale tag gets the whole file.
  auto same = c.Get(stream_path(rel), {{"Range", "bytes=0-9"}, {"If-Range", etag}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 206);
  auto stale = c.Get(stream_path(rel), {{"Range", "bytes=0-9"}, {"If-Range", "\"stale\""}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->body, whole);
}

TEST_F(FileStream, RewrittenFileChangesItsTagAndDeclaredRate) {
  const std::string rel = "Drums/Kicks/kick_soft_02.wav";
  auto c = lib->service->client();
  auto before = c.Get(stream_path(rel), {{"Range", "bytes=0-0"}});
  ASSERT_TRUE(before);
  std::string old_tag = before->get_header_value("ETag");
  std::this_thread::sleep_for(10ms);
  write_wav(lib->library / rel, {22050, 1, 16}, {sine(55, 0.3, 22050)});
  auto after = c.Get(stream_path(rel), {{"Range", "bytes=0-0"}, {"If-Range", old_tag}});
  ASSERT_TRUE(after);
  EXPECT_NE(after->get_header_value("ETag"), old_tag);
  EXPECT_EQ(after->status, 200) << "a stale If-Range answers the whole new file";
  EXPECT_EQ(after->body, read_all(lib->library / rel));
  EXPECT_EQ(after->get_header_value("x-sonvex-sample-rate"), "22050");
}

TEST_F(FileStream, RefusedLayoutIsMarked) {
  auto r = lib->service->client().Get(stream_path("FX/odd_layout.wav"), {{"Range", "bytes=0-0"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->get_header_value("x-sonvex-layout"), "refused");
  auto ok = lib->service->client().Get(stream_path("FX/door_slam.wav"), {{"Range", "bytes=0-0"}});
  EXPECT_FALSE(ok->has_header("x-sonvex-layout")) << "a consistent quad mask is served as it is";
}

TEST_F(FileStream, MissingAndUnreachableFilesCarryTheErrorHeaders) {
  const std::string gone = stream_path("FX/door_slam.wav");
  const std::string away = stream_path("Drums/Snares/snare_tight.wav");
  const std::string away_peaks = "/file/" + std::to_string(lib->file_by_name("Drums/Snares/snare_tight.wav")["id"].get<int64_t>()) + "/waveform";
  fs::remove(lib->library / "FX/door_slam.wav");
  auto c = lib->service->client();
  auto r = c.Get(gone, {{"Range", "bytes=0-0"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("x-sonvex-error"), "file_unavailable");
  EXPECT_EQ(r->get_header_value("x-sonvex-error-reason"), "missing");
  EXPECT_NE(r->status, 206);
  // A library folder that is not there at all is an unreachable source.
  fs::rename(lib->library, lib->dir.path / "Unplugged");
  for (const auto& path : {away, away_peaks}) {
    auto u = c.Get(path, {{"Range", "bytes=0-0"}});
    ASSERT_TRUE(u);
    EXPECT_EQ(u->get_header_value("x-sonvex-error"), "file_unavailable") << path;
    EXPECT_EQ(u->get_header_value("x-sonvex-error-reason"), "unreachable") << path;
  }
  auto status = lib->service->get("/library/status")["data"];
  EXPECT_EQ(status["offline_roots"], json::array({lib->library.string()}));
  int code = 0;
  lib->service->get("/file/999999/stream", &code);
  EXPECT_EQ(code, 404);
  lib->service->get("/file/abc/stream", &code);
  EXPECT_EQ(code, 400);
}

TEST_F(FileStream, CoarsePeaksFollowTheBinaryLayout) {
  auto f = lib->file_by_name("Drums/Kicks/kick_hard_01.wav");
  ASSERT_TRUE(f.is_object());
  const std::string peaks_path = "/file/" + std::to_string(f["id"].get<int64_t>()) + "/waveform";
  auto r = lib->service->client().Get(peaks_path);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  ASSERT_GE(r->body.size(), 4u);
  uint16_t channels, n;
  std::memcpy(&channels, r->body.data(), 2);
  std::memcpy(&n, r->body.data() + 2, 2);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(n, 800);
  ASSERT_EQ(r->body.size(), 4u + size_t(channels) * n * 4);
  auto peak = [&](size_t i) {
    float v;
    std::memcpy(&v, r->body.data() + 4 + i * 4, 4);
    return v;
  };
  float early = 0;
  for (size_t i = 0; i < 80; ++i) early = std::max(early, peak(i));
  EXPECT_GT(early, 0.5f) << "the kick starts loud";
  EXPECT_LT(peak(n - 1), early / 2) << "and decays";
  // Served again from the cache, byte for byte.
  auto again = lib->service->client().Get(peaks_path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, r->body);
  // FLAC goes through its own decoder.
  auto flac = lib->file_by_name("FX/Ambience/wind_howl.flac");
  auto fr = lib->service->client().Get("/file/" + std::to_string(flac["id"].get<int64_t>()) + "/waveform");
  ASSERT_TRUE(fr);
  ASSERT_EQ(fr->status, 200);
  EXPECT_EQ(fr->body.size(), 4u + 2 * 800 * 4);
}
