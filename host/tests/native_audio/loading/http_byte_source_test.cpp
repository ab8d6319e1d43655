/*
 * Checks how HttpByteSource reads byte ranges of one served file and how it tells a changed file
 * from a passing failure. The head checks run on plain header lists through check_range_head,
 * while the other read tests send requests over loopback to a FakeStreamServer or to the
 * hand-driven HandServer. A source holds fixed validators: an answer that contradicts them gives
 * an error is_source_changed recognises, while a failed connection, silence or a short body gives
 * one it does not. The servers' request counters show which results are settled before anything is
 * sent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "native_audio/fake_stream_server.h"
#include "native_audio/loading/http_byte_source.h"

namespace native_audio {
namespace {

using loading_test::FakeStreamServer;
using loading_test::StreamBehaviour;
using H = std::vector<sidecar::Header>;

// Agrees with good_head() in every field: the quotes are part of the entity tag, 1000 is the total
// after the slash in Content-Range, and 48000 is the declared rate. Changing one without the other
// breaks the "good" case.
const RangeValidators kV{"\"v1\"", std::string("Mon, 01 Jan 2026 00:00:00 GMT"), 1000, 48000};

H good_head() {
  return {{"ETag", "\"v1\""},
          {"Content-Range", "bytes 10-19/1000"},
          {"Last-Modified", "Mon, 01 Jan 2026 00:00:00 GMT"},
          {"x-sonvex-sample-rate", "48000"}};
}

// Drops every header with exactly this name, then appends the new value at the end; with no value
// the header is simply gone, which is how the "absent" and "missing" cases are made.
H replace(H h, const std::string& name, std::optional<std::string> value) {
  H out;
  for (auto& [k, v] : h)
    if (k != name) out.emplace_back(k, v);
  if (value) out.emplace_back(name, *value);
  return out;
}

TEST(RangeHead, ChecksInOrder) {
  // Each case departs from the good head in one point, so the expected message names the check
  // that refused it. An empty `want` means the head is accepted.
  struct Case {
    const char* what;
    long status;
    H headers;
    RangeValidators v;
    std::optional<std::string> want;
  };
  // With no stored Last-Modified there is nothing to compare, so even the value "other" must pass.
  RangeValidators no_lm = kV;
  no_lm.last_modified.reset();
  const Case cases[] = {
      {"good", 206, good_head(), kV, std::nullopt},
      {"200", 200, good_head(), kV, "source changed: expected 206 for a range read, got 200 OK"},
      {"weak tag", 206, replace(good_head(), "ETag", "W/\"v1\""), kV,
       "source changed: entity tag moved (\"v1\" -> Some(\"W/\\\"v1\\\"\"))"},
      {"no tag", 206, replace(good_head(), "ETag", std::nullopt), kV,
       "source changed: entity tag moved (\"v1\" -> None)"},
      {"bad range", 206, replace(good_head(), "Content-Range", "bytes 10-19/*"), kV,
       "source changed: unparseable Content-Range"},
      {"shortened", 206, replace(good_head(), "Content-Range", "bytes 10-15/1000"), kV,
       "source changed: range answered [10-15/1000] for a request of [10-19/1000]"},
      {"grown", 206, replace(good_head(), "Content-Range", "bytes 10-19/2000"), kV,
       "source changed: range answered [10-19/2000] for a request of [10-19/1000]"},
      {"rate moved", 206, replace(good_head(), "x-sonvex-sample-rate", "44100"), kV,
       "source changed: declared rate moved (48000 -> 44100 Hz)"},
      {"rate absent", 206, replace(good_head(), "x-sonvex-sample-rate", std::nullopt), kV, std::nullopt},
      {"rate garbage", 206, replace(good_head(), "x-sonvex-sample-rate", "fast"), kV, std::nullopt},
      {"lm missing", 206, replace(good_head(), "Last-Modified", std::nullopt), kV,
       "source changed: Last-Modified moved (Some(\"Mon, 01 Jan 2026 00:00:00 GMT\") -> None)"},
      {"lm not stored", 206, replace(good_head(), "Last-Modified", "other"), no_lm, std::nullopt},
  };
  // The bounds 10 and 19 are both inclusive, a request for ten bytes, matching "bytes 10-19/1000".
  for (const auto& c : cases) EXPECT_EQ(check_range_head(c.v, 10, 19, c.status, c.headers), c.want) << c.what;
}

// Bytes run 1, 14, 27 and so on modulo 256. As 13 is odd, the pattern repeats only after 256
// bytes, so a read from a slightly wrong offset cannot compare equal.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return v;
}

// Stores no Last-Modified, so tests using this helper depend only on the tag, the total and the
// rate. `total` must be the served file's length, or the Content-Range check refuses the answers.
HttpByteSource source(const FakeStreamServer& srv, std::uint64_t total,
                      std::optional<std::chrono::steady_clock::time_point> fault = std::nullopt) {
  return HttpByteSource(srv.url(), RangeValidators{"\"v1\"", std::nullopt, total, 48000}, sidecar::sidecar_http_client,
                        fault);
}

TEST(HttpByteSource, ReadsExactRangesWithIfRange) {
  const auto file = counting(100000);
  FakeStreamServer srv(file);
  auto src = source(srv, file.size());
  // 99990 + 10 is exactly the file's length, so this covers a range ending on the last byte.
  auto r = src.read_range(99990, 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::vector<std::uint8_t>(file.end() - 10, file.end()));
  r = src.read_range(5, 70000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::vector<std::uint8_t>(file.begin() + 5, file.begin() + 70005));
  // Two entries for two reads: each read made one request, and it carried the stored tag with its
  // quotes.
  EXPECT_EQ(srv.if_range_seen(), (std::vector<std::string>{"\"v1\"", "\"v1\""}));
}

TEST(HttpByteSource, ErrorsWithoutAndWithRequests) {
  const auto file = counting(1000);
  FakeStreamServer srv(file);
  auto src = source(srv, file.size());
  // No request for these.
  EXPECT_EQ(src.read_range(UINT64_MAX, 0).value(), std::vector<std::uint8_t>{});
  // UINT64_MAX + 2 would wrap round to 1, so the end of the range cannot be computed. The empty
  // read above has the same start but needs no end, and succeeds.
  EXPECT_EQ(src.read_range(UINT64_MAX, 2).error(), "range arithmetic overflow");
  EXPECT_EQ(srv.range_requests.load(), 0);

  struct Case {
    const char* what;
    StreamBehaviour b;
    std::string want_prefix;
    bool changed;
  };
  // Applies one edit to a default StreamBehaviour, so a case states only what differs from a
  // normal answer.
  auto with = [](auto f) {
    StreamBehaviour b;
    f(b);
    return b;
  };
  const Case cases[] = {
      {"rewritten file", with([](auto& b) { b.ignore_range = true; }),
       "source changed: expected 206 for a range read, got 200 OK", true},
      {"new tag", with([](auto& b) { b.etag = "\"v2\""; }), "source changed: entity tag moved", true},
      {"short body", with([](auto& b) { b.short_body = 3; }), "range ", false},
  };
  for (const auto& c : cases) {
    // The same source serves all the cases; only the server's behaviour changes between reads, so
    // each error must come from its own answer.
    srv.set(c.b);
    auto r = src.read_range(100, 50);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << c.what << ": " << r.error();
    // A body cut short says nothing about the file itself, so it must not count as a change.
    EXPECT_EQ(is_source_changed(r.error()), c.changed) << c.what;
  }
}

TEST(HttpByteSource, UnreachableIsTransient) {
  const int port = loading_test::closed_port();
  HttpByteSource src("http://127.0.0.1:" + std::to_string(port) + "/file/1/stream",
                     RangeValidators{"\"v1\"", std::nullopt, 100, 48000}, sidecar::sidecar_http_client, std::nullopt);
  auto r = src.read_range(0, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("range fetch failed: ")) << r.error();
  EXPECT_FALSE(is_source_changed(r.error()));
}

// A loopback listener driven by hand: the kernel takes connections into its backlog whether or not
// anyone accepts them, which is what a stopped (SIGSTOP) service looks like from outside.
class HandServer {
 public:
  HandServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialising leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // The worker still uses fd_, so it is joined before the socket is closed. Once answer_slowly has
  // been called, a client must connect, or accept never returns and this join waits forever.
  ~HandServer() {
    if (worker_.joinable()) worker_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file/1/stream"; }
  // Answers one request with a good head at once and its body only after `body_after`.
  void answer_slowly(std::string body, std::chrono::milliseconds body_after) {
    // The body is moved into the thread, so it outlives the call. Call this at most once per
    // server: assigning over a thread that is still joinable ends the program.
    worker_ = std::thread([this, body = std::move(body), body_after] {
      const int c = ::accept(fd_, nullptr, nullptr);
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      // Range ends are inclusive, hence size - 1: a ten-byte body gives "bytes 0-9/100". The body
      // must not be empty, as 0 - 1 would wrap, and the source's total must be 100.
      const std::string head = "HTTP/1.1 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 0-" +
                               std::to_string(body.size() - 1) + "/100\r\nx-sonvex-sample-rate: 48000\r\n" +
                               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(body_after);
      (void)::send(c, body.data(), body.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread worker_;
};

TEST(HttpByteSource, ServiceThatNeverAnswersIsATransientFailureLongBeforeTheRequestTimeOut) {
  HandServer silent;
  HttpByteSource src(silent.url(), RangeValidators{"\"v1\"", std::nullopt, 100, 48000}, sidecar::sidecar_http_client,
                     std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  auto r = src.read_range(0, 10);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "range fetch failed: no answer within 2 s");
  EXPECT_FALSE(is_source_changed(r.error()));
  // Bounds the wait from both sides: the read must wait out the no-answer limit, yet give up
  // before the whole request's limit.
  EXPECT_GE(took, HttpByteSource::kNoAnswerTimeout);
  EXPECT_LT(took, HttpByteSource::kRequestTimeout);
}

TEST(HttpByteSource, AnAnswerWhoseBodyIsSlowIsStillRead) {
  HandServer slow;
  // The body comes 300 ms after the no-answer limit has passed. The read succeeds only if that
  // limit stops counting once the head has arrived.
  slow.answer_slowly("0123456789", HttpByteSource::kNoAnswerTimeout + std::chrono::milliseconds(300));
  HttpByteSource src(slow.url(), RangeValidators{"\"v1\"", std::nullopt, 100, 48000}, sidecar::sidecar_http_client,
                     std::nullopt);
  auto r = src.read_range(0, 10);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::string(r->begin(), r->end()), "0123456789");
}

TEST(HttpByteSource, AfterAFailedConnectionItReadsFromTheServicesCurrentEndpoint) {
  const auto file = counting(4000);
  const std::string dead = "http://127.0.0.1:" + std::to_string(loading_test::closed_port()) + "/file/1/stream";
  // Held by pointer so that the last step can destroy the server while the source still points at
  // its address.
  auto server = std::make_unique<FakeStreamServer>(file);
  // The endpoint lookup answers what the supervision knows: no port while the service restarts.
  std::optional<std::string> current;
  int lookups = 0;
  HttpByteSource src(dead, RangeValidators{"\"v1\"", std::nullopt, file.size(), 48000}, sidecar::sidecar_http_client,
                     std::nullopt, [&] {
                       // Captures by reference, so a step changes the next lookup's answer just by
                       // setting `current`.
                       ++lookups;
                       return current;
                     });
  // The steps share one source and must run in order, and `lookups` is the running total. A failed
  // connection costs one lookup: 1 with no port known, 2 when the new address is found and read at
  // once. The third read succeeds without one, so the total stays 2; the last fails, looks up the
  // same address and ends at 3.
  struct Step {
    const char* what;
    std::function<void()> before;
    bool reads;
    int lookups;
  } steps[] = {
      {"the service is being started again: no port yet", [] {}, false, 1},
      {"it listens on a new port: read there at once", [&] { current = server->url(); }, true, 2},
      {"reads stay there while it answers", [] {}, true, 2},
      {"same port, service gone: the failure stands", [&] { server.reset(); }, false, 3},
  };
  for (const auto& st : steps) {
    st.before();
    auto r = src.read_range(100, 50);
    EXPECT_EQ(r.has_value(), st.reads) << st.what << ": " << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(*r, std::vector<std::uint8_t>(file.begin() + 100, file.begin() + 150)) << st.what;
    } else {
      EXPECT_FALSE(is_source_changed(r.error())) << st.what;
    }
    EXPECT_EQ(lookups, st.lookups) << st.what;
  }
}

TEST(HttpByteSource, AFactorysNewReadersStartAtTheCurrentEndpoint) {
  const auto file = counting(1000);
  FakeStreamServer srv(file);
  const std::string dead = "http://127.0.0.1:" + std::to_string(loading_test::closed_port()) + "/file/1/stream";
  auto factory = make_http_source_factory(dead, RangeValidators{"\"v1\"", std::nullopt, file.size(), 48000},
                                          sidecar::sidecar_http_client,
                                          [&]() -> std::optional<std::string> { return srv.url(); });
  auto reader = factory();
  // The dead address was given to the factory, so seeing the server's address before any read
  // shows that the lookup ran when the reader was made. The cast relies on the factory making
  // HttpByteSource objects.
  EXPECT_EQ(static_cast<HttpByteSource&>(*reader).url(), srv.url());
  EXPECT_TRUE(reader->read_range(0, 10));
}

TEST(FaultInjection, ParseAndDeadline) {
  // Surrounding blanks and a leading plus are accepted, but a sign needs digits after it. The last
  // text is 2^64, one more than 64 bits can hold, and is refused rather than wrapped.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0}, {" 1500 ", 1500}, {"+7", 7}, {"-5", std::nullopt}, {"abc", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_fault_ms(text), want) << text;

  // One fixed instant is passed in, so the deadline can be compared exactly: now + 1500 ms.
  const auto now = std::chrono::steady_clock::now();
  ::setenv("SONVEX_NATIVE_FILL_FAULT_MS", " 1500 ", 1);
  EXPECT_EQ(fill_fault_until(now), now + std::chrono::milliseconds(1500));
  ::setenv("SONVEX_NATIVE_FILL_FAULT_MS", "0", 1);
  // Zero gives no deadline at all, the same as an unset variable, rather than one that has already
  // passed.
  EXPECT_EQ(fill_fault_until(now), std::nullopt);
  ::unsetenv("SONVEX_NATIVE_FILL_FAULT_MS");
  EXPECT_EQ(fill_fault_until(now), std::nullopt);

  FakeStreamServer srv(counting(100));
  // A deadline an hour ahead is still running at the read, which must fail before any request
  // reaches the server.
  auto src = source(srv, 100, std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_EQ(src.read_range(0, 10).error(), "range fetch failed: SONVEX_NATIVE_FILL_FAULT_MS injected transient");
  EXPECT_EQ(srv.range_requests.load(), 0);
}

}  // namespace
}  // namespace native_audio
