// What one text query may hold and how its words are read, how the connection
// layer reads a request head to sort it into its lane, and how it holds a body to
// its limit. Pure functions, in-process.
#include "body_meter.h"
#include "query_text.h"
#include "request_head.h"
#include "sound_vocabulary.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace sidecar;

namespace {

// Appends n copies, so zero copies give an empty string. The length cases rest on the length of
// the unit: "kick " is 5 characters, so 200 copies make exactly 1000.
std::string repeated(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Words are numbered from 0 and joined by single spaces with none at either end: n = 3 gives "w0
// w1 w2". A caller that appends more text must start it with a space, or it would run into the
// last word.
std::string distinct_words(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
  return out;
}

}  // namespace

TEST(QueryText, CapsLengthInCharactersAndDistinctWords) {
  // Both refusals are compared word for word, so a change to either limit or its wording has to be
  // made here too.
  const std::string too_long = "a search may hold at most 1000 characters";
  const std::string too_many = "a search may hold at most 32 different words";
  struct Case {
    std::string name, text;
    std::optional<std::string> refused;
  };
  // The word limit counts different words, ignoring case: w0 to w31 fill all 32 places, and W0 and
  // W31 add none. NOT takes a place of its own, so w0 to w30 plus NOT is 32 and passes with w0
  // repeated, while w0 to w31 plus NOT is 33 and is refused.
  const Case cases[] = {
      {"a plain query", "dark rumble NOT thunder", std::nullopt},
      {"one word two hundred times, at the length cap", repeated("kick ", 200), std::nullopt},
      {"the same past the cap", repeated("kick ", 5000), too_long},
      {"7.9 MB of it", repeated("kick ", 1'580'000), too_long},
      {"1000 two-byte characters", repeated("\xC3\xA9", 1000), std::nullopt},
      {"1001 of them", repeated("\xC3\xA9", 1001), too_long},
      {"32 different words", distinct_words(32), std::nullopt},
      {"33 different words", distinct_words(33), too_many},
      {"case does not make a word new", distinct_words(32) + " W0 W31", std::nullopt},
      {"NOT counts as the word it is", distinct_words(31) + " NOT w0", std::nullopt},
      {"and one more is too many", distinct_words(32) + " NOT w0", too_many},
  };
  for (const auto& c : cases) EXPECT_EQ(oversized_query(c.text), c.refused) << c.name;
}

TEST(QueryText, CountsCharactersNotBytes) {
  EXPECT_EQ(query_chars(""), 0u);
  EXPECT_EQ(query_chars("kick"), 4u);
  // Five bytes count as three characters. The hex escape before the t ends there only because t is
  // not a hex digit; a letter from a to f in its place would be read as part of the escape.
  EXPECT_EQ(query_chars("\xC3\xA9t\xC3\xA9"), 3u);            // été
  EXPECT_EQ(query_chars("\xF0\x9F\xA5\x81"), 1u);             // one drum, four bytes
}

TEST(QueryText, RepeatedWordsAreOneTermWithOrWithoutAModel) {
  auto words = [](const std::vector<QueryTerm>& terms) {
    std::vector<std::string> out;
    for (const auto& t : terms) out.push_back(t.word);
    return out;
  };
  // The repeats are interleaved, not just adjacent, and the expected terms keep the order in which
  // each word first appeared.
  const std::vector<std::string> said = {"kick", "kick", "snare", "kick", "snare"};
  EXPECT_EQ(words(read_query_terms(said, nullptr)), (std::vector<std::string>{"kick", "snare"}));
  // The keyword match asks for each once, so its cost follows what the query means.
  EXPECT_EQ(fts_match_expression(read_query_terms(query_words(repeated("kick ", 200)), nullptr)), "\"kick\"*");
}

TEST(QueryText, ANameTypedWithItsExtensionLooksForItsWords) {
  struct Case {
    std::string text, positive, file_name;
    std::vector<std::string> exclusions = {};
  };
  // The extension is dropped from the positive text in any letter case, but file_name keeps the
  // name as typed, without quotes. It is filled only when the extension ends the whole positive
  // part: "door.wav creak" loses the extension yet names no file. An excluded name keeps its
  // extension, and a bare ".wav" stays a plain word.
  const Case cases[] = {
      {"goodbye.wav", "goodbye", "goodbye.wav"},
      {"hello-world.WAV", "hello-world", "hello-world.WAV"},
      {"breath.wave", "breath", "breath.wave"},
      {"door.Flac", "door", "door.Flac"},
      {"take.2.wav", "take.2", "take.2.wav"},
      {"\"take.2.wav\"", "\"take.2\"", "take.2.wav"},
      {"my door slam.wav", "my door slam", "my door slam.wav"},
      {"door.wav NOT creak", "door", "door.wav", {"creak"}},
      {"door.wav creak", "door creak", ""},
      {".wav", ".wav", ""},
      {"wav", "wav", ""},
      {"door.mp3", "door.mp3", ""},
      {"door.wav.txt", "door.wav.txt", ""},
      {"kick NOT \"door.wav\"", "kick", "", {"door.wav"}},
  };
  for (const auto& c : cases) {
    const auto q = parse_query_exclusions(c.text);
    EXPECT_EQ(q.positive, c.positive) << c.text;
    EXPECT_EQ(q.file_name, c.file_name) << c.text;
    EXPECT_EQ(q.exclusions, c.exclusions) << c.text;
  }
}

TEST(RequestHead, FindsTheEndEvenWhenItArrivesInPieces) {
  const std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nbody";
  // The length includes the blank line that ends the head, so only the four bytes of "body" are
  // left out.
  EXPECT_EQ(head_length(head), std::optional<size_t>(head.size() - 4));
  EXPECT_EQ(head_length("GET /ping HTTP/1.1\r\nHost: x\r\n\r"), std::nullopt);
  // Searched before up to "\r\n\r" and then completed by one byte: still found.
  const std::string grown = "GET / HTTP/1.1\r\n\r\n";
  // The second argument is how much was searched before, here 17 of 18 bytes. The four-byte
  // terminator straddles that point, so the search must step back over its first three bytes to
  // find it.
  EXPECT_EQ(head_length(grown, grown.size() - 1), std::optional<size_t>(grown.size()));
}

TEST(RequestHead, ReadsMethodPathAndAuthorization) {
  struct Case {
    std::string head;
    std::optional<RequestHead> read;
  };
  // The path loses its query string. The header name matches in any case but only in full, its
  // value is trimmed, and the first of two wins.
  const Case cases[] = {
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", RequestHead{"GET", "/ping", ""}},
      {"GET /ping?x=1 HTTP/1.1\r\n\r\n", RequestHead{"GET", "/ping", ""}},
      {"POST /search/text HTTP/1.1\r\nauthorization:   Bearer abc  \r\nAuthorization: Bearer second\r\n\r\n",
       RequestHead{"POST", "/search/text", "Bearer abc"}},
      {"OPTIONS /favorites HTTP/1.1\r\nAUTHORIZATION: Bearer t\r\n\r\n", RequestHead{"OPTIONS", "/favorites", "Bearer t"}},
      {"GET /health HTTP/1.1\r\nX-Authorization: Bearer t\r\n\r\n", RequestHead{"GET", "/health", ""}},
      {"\r\n\r\n", std::nullopt},
      {"GET\r\n\r\n", std::nullopt},
      {"GET  HTTP/1.1\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_request_head(c.head);
    // A mismatch ends the test here, which keeps the lines below from reading an empty optional on
    // either side.
    ASSERT_EQ(got.has_value(), c.read.has_value()) << c.head;
    if (!got) continue;
    EXPECT_EQ(got->method, c.read->method) << c.head;
    EXPECT_EQ(got->path, c.read->path) << c.head;
    EXPECT_EQ(got->authorization, c.read->authorization) << c.head;
  }
}

TEST(BodyMeter, ChunksCountWhatTheyDeclareAsSoonAsTheirSizeLineEnds) {
  using V = BodyMeter::Verdict;
  struct Case {
    const char* what;
    bool chunked;
    std::string body;
    V verdict;
    uint64_t counted;
  };
  // The limit is 100 and chunk sizes are hexadecimal: "65" is 101 and refused at once with nothing
  // counted, while "32" then "33" is 50 + 51, refused with the count still at 50. A chunk that
  // fits is counted before its data arrives, so "0x10" gives 16. Size lines and trailers add
  // nothing to the count, and a plain body counts the byte that breaks the limit.
  const Case cases[] = {
      {"a plain body within the limit", false, std::string(100, 'x'), V::Reading, 100},
      {"a plain body past it", false, std::string(101, 'x'), V::TooLarge, 101},
      {"whole chunked body", true, "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\n", V::Done, 8},
      {"trailer lines before the end", true, "2\r\nab\r\n0\r\nX-T: 1\r\n\r\n", V::Done, 2},
      {"a size line is enough", true, "65\r\n", V::TooLarge, 0},
      {"sizes add up", true, "32\r\n" + std::string(50, 'x') + "\r\n33\r\n", V::TooLarge, 50},
      {"exactly the limit", true, "64\r\n" + std::string(100, 'x') + "\r\n", V::Reading, 100},
      {"read as strtoul reads it", true, "  0x10 junk\r\n", V::Reading, 16},
      {"a minus sign wraps round to a huge size", true, "-2\r\n", V::TooLarge, 0},
      {"no digits", true, "zz\r\n", V::Malformed, 0},
      {"the largest number", true, "FFFFFFFFFFFFFFFFFF\r\n", V::Malformed, 0},
      {"a size line past the cap", true, std::string(BodyMeter::kMaxFramingLine + 1, '0'), V::Malformed, 0},
      {"trailers past the cap", true, "0\r\n" + std::string(3000, 'a') + "\r\n" + std::string(3000, 'a') + "\r\n",
       V::Malformed, 0},
  };
  for (const auto& c : cases) {
    // Whole, and a byte at a time: the same answer.
    BodyMeter whole(100, c.chunked), bytewise(100, c.chunked);
    EXPECT_EQ(whole.feed(c.body), c.verdict) << c.what;
    EXPECT_EQ(whole.counted(), c.counted) << c.what;
    V last = V::Reading;
    // Only the verdict of the last byte is kept, so one reached earlier must still be returned for
    // the bytes after it. Each view points at the loop variable and is valid only during its own
    // call.
    for (char ch : c.body) last = bytewise.feed(std::string_view(&ch, 1));
    EXPECT_EQ(last, c.verdict) << c.what;
    EXPECT_EQ(bytewise.counted(), c.counted) << c.what;
  }
}
