// The file-stream and coarse-peaks endpoints: ranges, strong tags, If-Range,
// the x-sonvex headers, missing and unreachable files.
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace sidecar_test;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One reply read off a raw connection.
struct ParsedReply {
  // Stays 0 when the status line holds no number, so a garbled reply matches none of the codes the
  // tests expect.
  int status = 0;
  // A multimap keeps a field that a reply sends twice instead of dropping the second one.
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  // The name has to be given in lower case, as parse_replies stores it. An absent field and an
  // empty one both come back as an empty string; has() tells them apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The replies in `bytes`, one after another (bodies by Content-Length).
std::vector<ParsedReply> parse_replies(std::string bytes) {
  std::vector<ParsedReply> out;
  // Each round takes one head and its body off the front of the bytes. At least the four bytes of
  // the blank line go every time, so the loop ends.
  while (!bytes.empty()) {
    auto end = bytes.find("\r\n\r\n");
    // A head without its closing blank line is dropped, so a reply cut off there shows up as a
    // missing one when the caller checks the count.
    if (end == std::string::npos) break;
    ParsedReply r;
    std::istringstream head(bytes.substr(0, end));
    std::string line;
    std::getline(head, line);
    // For "HTTP/1.1 206 Partial Content" the text after the first space starts with "206", and
    // atoi stops at the space behind it.
    r.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
    while (std::getline(head, line)) {
      // getline splits at the line feed and leaves the carriage return. The last header line has
      // none, as the head was cut just before its final line end, hence the check.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      // The cast keeps bytes above 127 from reaching tolower as negative values, for which its
      // behaviour is undefined.
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      r.headers.emplace(name, line.substr(line.find_first_not_of(' ', colon + 1)));
    }
    // A reply that gives no length counts as having no body, and whatever follows its head would
    // be read as the next head.
    size_t length = r.has("content-length") ? std::stoull(r.header("content-length")) : 0;
    r.body = bytes.substr(end + 4, length);
    // A body that arrived short of its declared length is kept as it is; the clamp then just
    // empties the buffer. With the head ending at 100 and a length of 10, 114 bytes go.
    bytes.erase(0, std::min(bytes.size(), end + 4 + length));
    out.push_back(std::move(r));
  }
  return out;
}

// Each line in extra_lines must bring its own line end, since the blank line that closes the head
// follows directly. Pass close as false when another request is to follow on the same connection.
std::string get_head(const std::string& path, const std::string& token, const std::string& extra_lines,
                     bool close = true) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n" + extra_lines +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

class FileStream : public ::testing::Test {
 protected:
  // Each test gets a library and service of its own, because some tests rewrite, delete or move
  // the files.
  void SetUp() override { lib = IndexedService::create(); }
  std::unique_ptr<IndexedService> lib;
  // The id is asked of the index at the time of the call, so a test that takes a file away builds
  // its path first.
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
  // Two quotes and at least one character between them. A first character of '"' also rules out a
  // weak tag, which would start with W/.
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
  // The four shapes are a single byte, a closed range, a suffix and an open end. For a file of
  // 1000 bytes the last two would be 984-999 and 995-999.
  for (const Case& k : {Case{"bytes=0-0", 0, 0}, Case{"bytes=100-1099", 100, 1099},
                        Case{"bytes=-16", whole.size() - 16, whole.size() - 1},
                        Case{"bytes=" + std::to_string(whole.size() - 5) + "-", whole.size() - 5, whole.size() - 1}}) {
    auto r = c.Get(stream_path(rel), {{"Range", k.range}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206) << k.range;
    EXPECT_EQ(r->get_header_value("Content-Range"), "bytes " + std::to_string(k.first) + "-" + std::to_string(k.last) +
                                                        "/" + std::to_string(whole.size()));
    // Both ends of a range are inclusive, so 100-1099 is 1000 bytes, hence the + 1.
    EXPECT_EQ(r->body, whole.substr(k.first, k.last - k.first + 1)) << k.range;
    EXPECT_EQ(r->get_header_value("ETag"), etag);
    EXPECT_EQ(r->get_header_value("x-sonvex-sample-rate"), "48000");
  }
  // Offsets count from 0, so a start equal to the length is the first one that lies outside the
  // file.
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
  // One byte is enough here, as the validators come with a partial reply too.
  auto before = c.Get(stream_path(rel), {{"Range", "bytes=0-0"}});
  ASSERT_TRUE(before);
  std::string old_tag = before->get_header_value("ETag");
  // Keeps the rewrite apart in time from the first request, so the two versions can differ in
  // modification time.
  std::this_thread::sleep_for(10ms);
  write_wav(lib->library / rel, {22050, 1, 16}, {sine(55, 0.3, 22050)});
  // The old tag no longer fits, so the range must be dropped: a client that joined this byte to
  // ones it already held would mix two versions of the file.
  auto after = c.Get(stream_path(rel), {{"Range", "bytes=0-0"}, {"If-Range", old_tag}});
  ASSERT_TRUE(after);
  EXPECT_NE(after->get_header_value("ETag"), old_tag);
  EXPECT_EQ(after->status, 200) << "a stale If-Range answers the whole new file";
  EXPECT_EQ(after->body, read_all(lib->library / rel));
  // The test asks for no rescan after the rewrite, so the declared rate has to follow the file on
  // disk.
  EXPECT_EQ(after->get_header_value("x-sonvex-sample-rate"), "22050");
}

TEST_F(FileStream, RefusedLayoutIsMarked) {
  auto r = lib->service->client().Get(stream_path("FX/odd_layout.wav"), {{"Range", "bytes=0-0"}});
  ASSERT_TRUE(r);
  // The refusal is told in a header alone; the bytes are still served.
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->get_header_value("x-sonvex-layout"), "refused");
  auto ok = lib->service->client().Get(stream_path("FX/door_slam.wav"), {{"Range", "bytes=0-0"}});
  EXPECT_FALSE(ok->has_header("x-sonvex-layout")) << "a consistent quad mask is served as it is";
}

TEST_F(FileStream, MissingAndUnreachableFilesCarryTheErrorHeaders) {
  // The paths are made while the files are still in place, since making them needs a lookup in the
  // index.
  const std::string gone = stream_path("FX/door_slam.wav");
  const std::string away = stream_path("Drums/Snares/snare_tight.wav");
  const std::string away_peaks = "/file/" + std::to_string(lib->file_by_name("Drums/Snares/snare_tight.wav")["id"].get<int64_t>()) + "/waveform";
  // The library folder stays while one file goes, which is what sets "missing" apart from
  // "unreachable" below.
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
  // A well-formed id that names no file answers 404, while text that is no number is a bad
  // request, 400.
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
  // The reply opens with two 16-bit counts, channels and then points per channel, followed by
  // 32-bit floats. They are copied out with memcpy, as the body is plain bytes with no promise of
  // alignment.
  uint16_t channels, n;
  std::memcpy(&channels, r->body.data(), 2);
  std::memcpy(&n, r->body.data() + 2, 2);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(n, 800);
  // For 2 channels of 800 points this is 4 + 2 * 800 * 4 = 6404 bytes.
  ASSERT_EQ(r->body.size(), 4u + size_t(channels) * n * 4);
  // Indexes the floats as one flat run after the four-byte head: peak(0) starts at byte 4, peak(1)
  // at byte 8.
  auto peak = [&](size_t i) {
    float v;
    std::memcpy(&v, r->body.data() + 4 + i * 4, 4);
    return v;
  };
  float early = 0;
  for (size_t i = 0; i < 80; ++i) early = std::max(early, peak(i));
  EXPECT_GT(early, 0.5f) << "the kick starts loud";
  // Flat index 799 of 1600 values, so this is the middle of the data and not its last float.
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

// Every Range field reaches the route, whatever the HTTP layer could parse: a
// range it serves gets 206, one past the end 416 with "bytes */length", and
// anything else is ignored for the whole file.
TEST_F(FileStream, EveryRangeHeaderIsAnsweredByTheRangeGrammar) {
  const std::string rel = "Drums/Kicks/kick_hard_01.wav";
  const std::string whole = read_all(lib->library / rel);
  const uint64_t n = whole.size();
  const std::string len = std::to_string(n);
  // The answers stand for status 200 with the full body, 206 with a slice, and 416.
  enum Expect { Whole, Part, Unsatisfiable };
  struct Case {
    // One string may hold two header lines, which is how a repeated Range field is sent.
    std::string fields;  // header lines as sent
    Expect expect;
    // Read for Part cases alone; the others leave them at 0.
    uint64_t first = 0, last = 0;
  };
  // The twenty nines exceed the largest 64-bit value, about 1.8e19, so such a number must neither
  // wrap nor make the field invalid. As a start it lies past the end, as an end it is cut to n -
  // 1, and as a suffix it covers the whole file, still with 206. A suffix of 0 asks for no bytes
  // and cannot be satisfied, while a trailing comma adds an empty list element and leaves one
  // range.
  const Case cases[] = {
      {"Range: bytes=\r\n", Whole},
      {"Range: bytes=abc\r\n", Whole},
      {"Range: bytes=5-3\r\n", Whole},
      {"Range: bytes=-\r\n", Whole},
      {"Range: bytes=--1\r\n", Whole},
      {"Range: bytes=1\r\n", Whole},
      {"Range: bytes=0x10-20\r\n", Whole},
      {"Range: bytes=+1-2\r\n", Whole},
      {"Range: bytes=0-1;x\r\n", Whole},
      {"Range: bytes=0 -1\r\n", Whole},
      {"Range: bytes =0-1\r\n", Whole},
      {"Range: items=0-1\r\n", Whole},
      {"Range: bytes=0-1,5-6\r\n", Whole},
      {"Range: bytes=0-1, bytes=2-3\r\n", Whole},
      {"Range: bytes=0-1\r\nRange: bytes=2-3\r\n", Whole},
      {"Range: bytes=-0\r\n", Unsatisfiable},
      {"Range: bytes=" + len + "-\r\n", Unsatisfiable},
      {"RANGE: bytes=" + std::to_string(n + 1000) + "-\r\n", Unsatisfiable},
      {"Range: bytes=99999999999999999999-\r\n", Unsatisfiable},
      {"Range: bytes=" + len + "-99999999999999999999\r\n", Unsatisfiable},
      {"Range: bytes=0-99999999999999999999\r\n", Part, 0, n - 1},
      {"Range: bytes=-99999999999999999999\r\n", Part, 0, n - 1},
      {"Range: bytes=-" + std::to_string(n + 100) + "\r\n", Part, 0, n - 1},
      {"Range: bytes=10-" + std::to_string(n + 100) + "\r\n", Part, 10, n - 1},
      {"Range: bytes=0-1,\r\n", Part, 0, 1},
      {"Range: bytes= 2-3\r\n", Part, 2, 3},
      {"Range: bytes=\t4-5\r\n", Part, 4, 5},
      {"Range:   bytes=6-7  \r\n", Part, 6, 7},
      {"Range: BYTES=8-9\r\n", Part, 8, 9},
      {"range: bytes=10-11\r\n", Part, 10, 11},
  };
  const std::string path = stream_path(rel);
  for (const Case& k : cases) {
    // Sent as raw bytes so that malformed and repeated fields reach the service exactly as written
    // in the table.
    auto raw = raw_request(lib->service->port(), get_head(path, lib->service->token(), k.fields), 10s);
    auto replies = parse_replies(raw.bytes);
    ASSERT_EQ(replies.size(), 1u) << k.fields << raw.bytes;
    const ParsedReply& r = replies[0];
    // Stands outside the switch, so a 416 that comes where another status was expected is checked
    // as well.
    if (r.status == 416) { EXPECT_EQ(r.header("content-range"), "bytes */" + len) << "every 416 names the length: " << k.fields; }
    switch (k.expect) {
      case Whole:
        EXPECT_EQ(r.status, 200) << k.fields;
        // A Content-Range on a full reply could make a client take it for a slice.
        EXPECT_FALSE(r.has("content-range")) << k.fields;
        EXPECT_EQ(r.body, whole) << k.fields;
        break;
      case Part:
        EXPECT_EQ(r.status, 206) << k.fields;
        EXPECT_EQ(r.header("content-range"),
                  "bytes " + std::to_string(k.first) + "-" + std::to_string(k.last) + "/" + len) << k.fields;
        EXPECT_EQ(r.body, whole.substr(k.first, k.last - k.first + 1)) << k.fields;
        break;
      case Unsatisfiable:
        EXPECT_EQ(r.status, 416) << k.fields;
        break;
    }
    EXPECT_FALSE(r.header("etag").empty()) << "the validators come with every answer: " << k.fields;
  }
  // Routes without ranges ignore the field, whatever it holds.
  const std::string peaks = "/file/" + std::to_string(lib->file_by_name(rel)["id"].get<int64_t>()) + "/waveform";
  for (const std::string& other : {std::string("/library/status"), peaks}) {
    auto raw = raw_request(lib->service->port(), get_head(other, lib->service->token(), "Range: bytes=abc\r\n"), 10s);
    auto replies = parse_replies(raw.bytes);
    ASSERT_EQ(replies.size(), 1u) << other;
    EXPECT_EQ(replies[0].status, 200) << other;
  }
}

// The Range field is recognised in the request head however the bytes arrive:
// split inside its name, just before its colon, or after another request on the
// same connection.
TEST_F(FileStream, RangeFieldsAreTheRoutesHoweverTheHeadArrives) {
  const std::string rel = "Drums/Kicks/kick_hard_01.wav";
  const std::string whole = read_all(lib->library / rel);
  const std::string len = std::to_string(whole.size());
  const std::string path = stream_path(rel);
  const std::string& token = lib->service->token();
  struct Case {
    std::vector<std::string> pieces;
    int status;
    std::string content_range;
  };
  // This head carries no Range field; the cases add theirs in pieces.
  const std::string head = get_head(path, token, "");
  // Dropping the last two characters leaves the final header line properly ended, so more fields
  // can be appended. The pieces of each case then supply the blank line themselves.
  const std::string start = head.substr(0, head.size() - 2);  // the head without its blank line
  // The first three cases split the head inside the field name, before its colon and after it. In
  // the last one a longer name ends in "Range": were it taken for the field, its bad value would
  // give 200 and not bytes 3-4.
  const Case cases[] = {
      {{start + "Ran", "ge: bytes=abc\r\n\r\n"}, 200, ""},
      {{start + "Range", ": bytes=" + len + "-\r\n\r\n"}, 416, "bytes */" + len},
      {{start + "Range:", " bytes=1-2\r\n\r\n"}, 206, "bytes 1-2/" + len},
      {{start + "X-Not-Range: bytes=abc\r\nRange: bytes=3-4\r\n\r\n"}, 206, "bytes 3-4/" + len},
  };
  for (const Case& k : cases) {
    auto replies = parse_replies(raw_request(lib->service->port(), k.pieces, 10s).bytes);
    ASSERT_EQ(replies.size(), 1u) << k.pieces[0];
    EXPECT_EQ(replies[0].status, k.status) << k.pieces[0];
    // An empty expected value stands for a reply without the field, as header() returns an empty
    // string then.
    EXPECT_EQ(replies[0].header("content-range"), k.content_range) << k.pieces[0];
  }
  // Two requests in one write: the second head is looked at afresh.
  auto two = raw_request(lib->service->port(),
                         get_head(path, token, "Range: bytes=abc\r\n", false) + get_head(path, token, "Range: bytes=5-6\r\n"),
                         10s);
  auto replies = parse_replies(two.bytes);
  // Finding the second reply depends on the first one's Content-Length being exact, since the
  // parser cuts the body by it.
  ASSERT_EQ(replies.size(), 2u) << two.bytes.substr(0, 400);
  EXPECT_EQ(replies[0].status, 200);
  EXPECT_EQ(replies[0].body, whole);
  // The bad range of the first request must not linger: if it did, this one would get the whole
  // file too.
  EXPECT_EQ(replies[1].status, 206);
  EXPECT_EQ(replies[1].header("content-range"), "bytes 5-6/" + len);
}
