/*
 * Checks the header parsers on plain text, then runs fetch_stream_header and fetch_whole_file
 * against a fake HTTP server. A fetch answers with a variant: the data or a NativeLoadError, and
 * for the header fetch also a StreamRefusal or FetchTimedOut, so the tests check which alternative
 * is held before they look inside. A StreamBehaviour describes how the server answers and has to
 * be set before the request it is meant for. The error texts are compared closely, as they carry
 * the file id and the reason.
 */
#include <gtest/gtest.h>

#include "native_audio/fake_stream_server.h"
#include "native_audio/loading/header_fetch.h"
#include "native_audio/loading/header_validators.h"
#include "native_audio/loading/load_error.h"

namespace native_audio {
namespace {

using namespace std::chrono_literals;
using loading_test::FakeStreamServer;
using loading_test::StreamBehaviour;

TEST(Validators, ContentRange) {
  struct Case {
    const char* text;
    std::optional<ContentRange> want;
  };
  // Blanks and plus signs are tolerated, but the unit must be lower-case "bytes" and the total a
  // number. The end is inclusive, so a 100-byte file stops at 99 and "0-100/100" is refused.
  // Twenty nines do not fit in 64 bits.
  const Case cases[] = {
      {"bytes 0-65535/1048576", ContentRange{0, 65535, 1048576}},
      {"  bytes  0 - 65535 / 1048576  ", ContentRange{0, 65535, 1048576}},
      {"bytes +0-+9/+10", ContentRange{0, 9, 10}},
      {"bytes 10-9/100", std::nullopt},
      {"bytes 0-100/100", std::nullopt},
      {"bytes 0-9/*", std::nullopt},
      {"Bytes 0-9/10", std::nullopt},
      {"bytes=0-9/10", std::nullopt},
      {"bytes 0-9", std::nullopt},
      {"bytes 0-99999999999999999999/1", std::nullopt},
      {"bytes -1-9/10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_content_range(c.text), c.want) << c.text;
}

TEST(Validators, StrongEntityTags) {
  // Outer blanks are ignored. The weak prefix, missing quotes and an unclosed quote all fail, and
  // so does the empty tag, although HTTP's syntax allows it.
  const std::pair<const char*, bool> cases[] = {
      {"\"abc\"", true}, {"  \"abc\" ", true}, {"W/\"abc\"", false}, {"\"\"", false}, {"abc", false}, {"\"abc", false},
  };
  for (const auto& [tag, strong] : cases) EXPECT_EQ(etag_is_strong(tag), strong) << tag;
}

TEST(Validators, HeaderTextLayoutAndErrorHeaders) {
  using H = std::vector<sidecar::Header>;
  // Names match whatever their case. A tab inside the value is kept, but bytes outside ASCII make
  // the whole header count as absent.
  EXPECT_EQ(header_text(H{{"ETag", "\"a\tb\""}}, "etag"), "\"a\tb\"");
  EXPECT_EQ(header_text(H{{"ETag", "\"\xC3\xA9\""}}, "etag"), std::nullopt);
  EXPECT_EQ(header_text(H{{"etag", "\"1\""}, {"ETag", "\"2\""}}, "ETag"), "\"1\"");  // the first one counts
  // The value is also compared without regard to case, but as a whole: the trailing semicolon
  // further down is enough to miss.
  EXPECT_TRUE(layout_refused_from_headers(H{{"x-sonvex-layout", "REFUSED"}}));
  EXPECT_TRUE(layout_refused_from_headers(H{{"X-Sonvex-Layout", "Refused"}}));
  EXPECT_FALSE(layout_refused_from_headers(H{{"x-sonvex-layout", "refused;"}}));
  EXPECT_FALSE(layout_refused_from_headers(H{}));

  struct Case {
    H headers;
    std::optional<NativeLoadError> want;
  };
  // Here case matters. Only the exact "file_unavailable" yields an error, and only the exact
  // reason "missing" turns it into file_missing; another reason or none keeps the general code. A
  // bare "file_missing" is not recognised. The id -3 shows that negative ids are printed with
  // their sign.
  const Case cases[] = {
      {{{"x-sonvex-error", "file_unavailable"}, {"x-sonvex-error-reason", "missing"}},
       NativeLoadError{"file_missing", "native_audio_load: file_missing for file -3"}},
      {{{"x-sonvex-error", "file_unavailable"}, {"x-sonvex-error-reason", "Missing"}},
       NativeLoadError{"file_unavailable", "native_audio_load: file_unavailable for file -3"}},
      {{{"x-sonvex-error", "file_unavailable"}}, NativeLoadError{"file_unavailable", "native_audio_load: file_unavailable for file -3"}},
      {{{"x-sonvex-error", "file_missing"}}, std::nullopt},
      {{{"x-sonvex-error", "File_Unavailable"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NativeLoadError::unavailable_from_headers(kLoadCommand, -3, c.headers), c.want);
  EXPECT_EQ(NativeLoadError({"superseded", "m"}).to_json().dump(), R"({"code":"superseded","message":"m"})");
}

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The value wraps at 256: index 37 gives 259, stored as 3. As 7 is odd, any 256 neighbouring
  // bytes all differ, so data taken from a slightly wrong offset does not compare equal.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7);
  return v;
}

HeaderOutcome header(FakeStreamServer& srv, std::uint64_t count = 65536) {
  auto client = sidecar::sidecar_http_client();
  EXPECT_TRUE(client);
  // The deadline is a point in time on the steady clock, not a duration. The 7 is the file id that
  // the expected error texts repeat.
  return fetch_stream_header(*client, srv.url(), 7, count, std::chrono::steady_clock::now() + 10s);
}

TEST(HeaderFetch, RangeAnswerGivesTheHeaderAndItsValidators) {
  FakeStreamServer srv(counting(1000));
  StreamBehaviour b;
  b.last_modified = "Sat, 12 Dec 2026 10:00:00 GMT";
  b.layout = "REFUSED";
  srv.set(b);
  auto out = header(srv);
  ASSERT_TRUE(std::holds_alternative<FetchedHeader>(out));
  const auto& h = std::get<FetchedHeader>(out);
  EXPECT_EQ(h.bytes, counting(1000));  // a file shorter than the window answers with what it has
  EXPECT_EQ(h.total, 1000u);
  // This test sets neither the tag nor the rate; both are the fake server's defaults. The tag
  // keeps its quotes.
  EXPECT_EQ(h.etag, "\"v1\"");
  EXPECT_EQ(h.last_modified, b.last_modified);
  EXPECT_EQ(h.rate_text, "48000");
  EXPECT_TRUE(h.layout_refused);
}

TEST(HeaderFetch, RefusalsAndFailures) {
  FakeStreamServer srv(counting(4000));
  const std::string p = "native_audio_load: ";
  const std::string tail =
      "; the streaming load requires an immutable version token - refusing (no fallback engine since S7)";
  struct Case {
    const char* what;
    StreamBehaviour b;
    std::variant<StreamRefusal, NativeLoadError> want;
  };
  std::vector<Case> cases;
  // Starts from the default behaviour and lets the lambda change it, so a row differs from a good
  // answer only in what it sets.
  auto with = [](auto f) {
    StreamBehaviour b;
    f(b);
    return b;
  };
  cases.push_back({"200", with([](auto& b) { b.ignore_range = true; }),
                   StreamRefusal{p + "the server ignored the Range request (200 whole-body); the streaming load "
                                     "requires range support"}});
  // The request asks from offset 0, so a range that starts at 100 must be refused rather than
  // taken for the file's header.
  cases.push_back({"offset", with([](auto& b) { b.range_shift = 100; }),
                   StreamRefusal{p + "header range answered from offset 100 instead of 0"}});
  cases.push_back({"no range", with([](auto& b) { b.content_range = "bytes 0-9/*"; }),
                   StreamRefusal{p + "no exactly-parseable Content-Range on the header response"}});
  cases.push_back({"no tag", with([](auto& b) { b.send_etag = false; }),
                   StreamRefusal{p + "no entity tag on the stream response" + tail}});
  // The message puts the tag in quotes and escapes the quotes inside it, hence the doubled
  // escaping: the text reads "W/\"v1\"" with its outer quotes.
  cases.push_back({"weak tag", with([](auto& b) { b.etag = "W/\"v1\""; }),
                   StreamRefusal{p + "entity tag \"W/\\\"v1\\\"\" is not a strong validator" + tail}});
  // The status is left at its default here: the error header decides even when the answer is
  // otherwise a good one.
  cases.push_back({"unavailable on 206", with([](auto& b) { b.error = "file_unavailable"; }),
                   NativeLoadError{"file_unavailable", p + "file_unavailable for file 7"}});
  cases.push_back({"missing 404", with([](auto& b) {
                     b.status = 404;
                     b.error = "file_unavailable";
                     b.error_reason = "missing";
                   }),
                   NativeLoadError{"file_missing", p + "file_missing for file 7"}});
  // An error value is set here, but not one that unavailable_from_headers accepts, so the result
  // falls back to the HTTP status and its reason phrase.
  cases.push_back({"404 without the error header", with([](auto& b) {
                     b.status = 404;
                     b.error = "file_missing";
                   }),
                   NativeLoadError{"source_fetch_failed", p + "header fetch failed: 404 Not Found"}});
  for (const auto& c : cases) {
    srv.set(c.b);
    auto out = header(srv);
    // The alternative held by want picks the check. Asserting the kind first matters because
    // std::get throws on the wrong alternative.
    if (auto* r = std::get_if<StreamRefusal>(&c.want)) {
      ASSERT_TRUE(std::holds_alternative<StreamRefusal>(out)) << c.what;
      EXPECT_EQ(std::get<StreamRefusal>(out).text, r->text) << c.what;
    } else {
      ASSERT_TRUE(std::holds_alternative<NativeLoadError>(out)) << c.what;
      EXPECT_EQ(std::get<NativeLoadError>(out), std::get<NativeLoadError>(c.want)) << c.what;
    }
  }
}

TEST(HeaderFetch, A200AnswerIsAbandonedWithoutReadingItsBody) {
  // 64 MiB is far beyond what socket buffers usually hold, so a client that read the body to its
  // end would push the server's count past the bound below.
  FakeStreamServer srv(std::vector<std::uint8_t>(64 << 20, 1));
  StreamBehaviour b;
  b.ignore_range = true;
  srv.set(b);
  auto out = header(srv);
  ASSERT_TRUE(std::holds_alternative<StreamRefusal>(out));
  // The server may have pushed what the socket buffers take, never the whole 64 MiB.
  EXPECT_LT(srv.bytes_provided.load(), 32u << 20);
}

TEST(HeaderFetch, UnreachableServiceAndTimeout) {
  auto client = sidecar::sidecar_http_client();
  ASSERT_TRUE(client);
  const int port = loading_test::closed_port();
  const auto url = "http://127.0.0.1:" + std::to_string(port) + "/file/1/stream";
  auto out = fetch_stream_header(*client, url, 1, 65536, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(std::holds_alternative<NativeLoadError>(out));
  EXPECT_EQ(std::get<NativeLoadError>(out).code, "source_fetch_failed");
  // Only the prefix is compared, since no HTTP status exists to complete the text when the
  // connection itself fails. The whole-file fetch below uses the same code path of checks but says
  // "stream" instead of "header".
  EXPECT_TRUE(std::get<NativeLoadError>(out).message.starts_with("native_audio_load: header fetch failed: "));

  auto whole = fetch_whole_file(*client, url, 1, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(std::holds_alternative<NativeLoadError>(whole));
  EXPECT_TRUE(std::get<NativeLoadError>(whole).message.starts_with("native_audio_load: stream fetch failed: "));

  FakeStreamServer srv(counting(100));
  // The server is reachable this time, but the deadline has already passed at the call. That gives
  // FetchTimedOut, an outcome of its own and not a NativeLoadError.
  auto late = fetch_stream_header(*client, srv.url(), 7, 10, std::chrono::steady_clock::now() - 1ms);
  EXPECT_TRUE(std::holds_alternative<FetchTimedOut>(late));
}

TEST(WholeFetch, BodyRateAndErrors) {
  FakeStreamServer srv(counting(5000));
  auto client = sidecar::sidecar_http_client();
  ASSERT_TRUE(client);
  StreamBehaviour b;
  b.rate = " 44100 ";
  b.layout = "refused";
  srv.set(b);
  auto out = fetch_whole_file(*client, srv.url(), 7, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(std::holds_alternative<WholeFile>(out));
  EXPECT_EQ(std::get<WholeFile>(out).bytes, counting(5000));
  EXPECT_EQ(std::get<WholeFile>(out).rate_text, "44100");  // the client trims header values
  EXPECT_TRUE(std::get<WholeFile>(out).layout_refused);
  // A single request without a range has to be enough to get the body, the rate and the layout
  // flag.
  EXPECT_EQ(srv.whole_requests.load(), 1);

  // The rate and layout set above stay in b, so only the status changes: a failing status must win
  // over headers that would otherwise be usable.
  b.status = 500;
  srv.set(b);
  out = fetch_whole_file(*client, srv.url(), 7, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(std::holds_alternative<NativeLoadError>(out));
  EXPECT_EQ(std::get<NativeLoadError>(out).message, "native_audio_load: stream fetch failed: 500 Internal Server Error");
}

}  // namespace
}  // namespace native_audio
