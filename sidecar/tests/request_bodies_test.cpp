// Request bodies: none is read of a request without the token, a chunked body
// counts against the same limit as a declared one, an encoded body is refused
// unread, clients without the token cannot keep the page's preflights waiting,
// and an example upload is never held whole in the service's memory.
#include "connection_flood.h"
#include "library_fixture.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <zlib.h>

using namespace sidecar_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using connection_flood::connect_local;

// A reply read up to the end of its head and its Content-Length body, or until
// the server closes (a reply to HEAD), waiting at most `wait` in all.
std::string read_reply(int fd, std::chrono::milliseconds wait) {
  std::string got;
  const auto until = Clock::now() + wait;
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto cl = got.find("Content-Length: ");
      const size_t body = cl != std::string::npos && cl < end ? std::stoul(got.substr(cl + 16)) : 0;
      if (got.size() >= end + 4 + body) return got;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return got;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return got;
    got.append(chunk, size_t(n));
  }
}

int connect_nodelay(uint16_t port) {
  int fd = connect_local(port);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string status_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// Sends `bytes` zero bytes on `fd` as fast as the peer takes them, for at most `limit`;
// answers how many went out before the peer stopped taking them (it closed the connection).
uint64_t stream_zeros(int fd, uint64_t bytes, std::chrono::milliseconds limit) {
  const std::string piece(256 * 1024, '\0');
  const auto until = Clock::now() + limit;
  uint64_t sent = 0;
  while (sent < bytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLOUT, 0};
    if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
    const ssize_t n = ::send(fd, piece.data(), size_t(std::min<uint64_t>(piece.size(), bytes - sent)),
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += uint64_t(n);
  }
  return sent;
}

// Waits until "/ping" says the model has loaded; answers its reply.
std::string ping_once_loaded(const ServiceProcess& svc) {
  std::string reply;
  for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    reply = raw_request(svc.port(), "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5s).bytes;
    if (reply.find("\"warming\":false") != std::string::npos) break;
  }
  return reply;
}

// `bytes` compressed by zlib: as gzip (window bits 31) or as HTTP's "deflate", a zlib stream (15).
// Runs only, which is quick and packs a run of one byte as tightly as anything.
std::string zlib_packed(const std::string& bytes, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_RLE) != Z_OK) return "";
  std::string out(deflateBound(&z, uLong(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = uInt(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(z.total_out);
  deflateEnd(&z);
  return done ? out : "";
}

std::string brotli_packed(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  size_t n = out.size();
  if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &n, reinterpret_cast<uint8_t*>(out.data())))
    return "";
  out.resize(n);
  return out;
}

}  // namespace

TEST(RequestBodies, NoBodyIsReadWithoutTheToken) {
  LibraryDirs dirs;
  ServiceProcess svc(dirs.data, dirs.models);
  ASSERT_TRUE(svc.start().port);
  const std::string ping_reply = ping_once_loaded(svc);
  ASSERT_NE(ping_reply.find("\"warming\":false"), std::string::npos) << ping_reply;
  const double idle_peak = peak_rss_mib(svc.pid());

  // Another local user's heads, each declaring a 300 MB body. Four then send that body as
  // fast as the service takes it; the others send their head alone.
  constexpr uint64_t kDeclared = 300000000;
  const std::string huge = "Content-Length: " + std::to_string(kDeclared) + "\r\n\r\n";
  struct Case {
    std::string head;
    std::string status;
    std::string whole = "";  // the exact reply, where the host reads it
    bool body = false;       // the declared body follows the head
  };
  const std::string ping_head = ping_reply.substr(0, ping_reply.find("\r\n\r\n") + 4);
  const Case cases[] = {
      {"POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + huge, "HTTP/1.1 401 Unauthorized", "", true},
      {"POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + huge, "HTTP/1.1 401 Unauthorized", "", true},
      {"POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + huge, "HTTP/1.1 401 Unauthorized", "", true},
      {"POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + huge, "HTTP/1.1 401 Unauthorized", "", true},
      {"PUT /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 401 Unauthorized"},
      {"POST /search/audio HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n" + huge,
       "HTTP/1.1 401 Unauthorized"},
      {"DELETE /favorites HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\n" + huge,
       "HTTP/1.1 401 Unauthorized"},
      {"OPTIONS /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: sonvex://localhost\r\n" + huge, "HTTP/1.1 204 No Content"},
      {"GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + huge, "HTTP/1.1 200 OK", ping_reply},
      {"HEAD /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n" + huge, "HTTP/1.1 200 OK", ping_head},
  };
  // All at once, as the user would: each is answered while its body is still to come.
  std::vector<int> fds;
  std::vector<uint64_t> sent(std::size(cases));
  std::vector<std::thread> senders;
  for (const auto& c : cases) {
    fds.push_back(connect_nodelay(svc.port()));
    ASSERT_GE(fds.back(), 0);
    ASSERT_EQ(::send(fds.back(), c.head.data(), c.head.size(), MSG_NOSIGNAL), ssize_t(c.head.size()));
  }
  for (size_t i = 0; i < fds.size(); ++i)
    if (cases[i].body) senders.emplace_back([&sent, i, fd = fds[i]] { sent[i] = stream_zeros(fd, kDeclared, 60s); });
  std::vector<std::string> replies;
  for (int fd : fds) replies.push_back(read_reply(fd, 5s));
  for (auto& t : senders) t.join();
  for (int fd : fds) ::close(fd);
  for (size_t i = 0; i < fds.size(); ++i) {
    EXPECT_EQ(status_of(replies[i]), cases[i].status) << cases[i].head << "\n-> " << replies[i];
    if (!cases[i].whole.empty()) {
      EXPECT_EQ(replies[i], cases[i].whole) << cases[i].head;
    }
    // A refused body stops being taken once the connection closes behind the answer.
    if (cases[i].body) {
      EXPECT_LT(sent[i], kDeclared) << cases[i].head << "\n-> the service took the whole body";
    }
  }
  // A body read would be held whole: 300 MB each.
  EXPECT_LT(peak_rss_mib(svc.pid()) - idle_peak, 100.0);
  EXPECT_EQ(ping_once_loaded(svc), ping_reply);
}

TEST(RequestBodies, ChunkedBodiesCountAgainstTheSameLimits) {
  LibraryDirs dirs;
  ServiceProcess svc(dirs.data, dirs.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_NE(ping_once_loaded(svc).find("\"warming\":false"), std::string::npos);
  const std::string auth = "Authorization: Bearer " + svc.token() + "\r\n";
  const std::string upload_head = "POST /search/audio HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
                                  "Content-Type: multipart/form-data; boundary=b\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.wav\"\r\n\r\n";
  auto chunk = [](const std::string& bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
  };
  struct Case {
    const char* what;
    std::string request;  // a head and the start of its body; the rest never comes
    std::string status;
  };
  const Case cases[] = {
      {"one chunk declaring more than an upload may hold", upload_head + chunk(part) + "20000001\r\n" + std::string(65536, 'a'),
       "HTTP/1.1 413 Payload Too Large"},
      {"chunks declaring more together", upload_head + chunk(part) + chunk(std::string(4096, 'a')) + "1FFFF000\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"a JSON body declaring a length, sent in chunks past the JSON limit",
       "POST /favorites HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
           "Content-Type: application/json\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n900000\r\n{",
       "HTTP/1.1 413 Payload Too Large"},
      {"a chunk size that never ends", upload_head + std::string(8192, '0'), "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    const double before = peak_rss_mib(svc.pid());
    int fd = connect_nodelay(svc.port());
    ASSERT_GE(fd, 0);
    ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    const std::string reply = read_reply(fd, 5s);
    ::close(fd);
    EXPECT_EQ(status_of(reply), c.status) << c.what << "\n-> " << reply;
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.what;
    EXPECT_LT(peak_rss_mib(svc.pid()) - before, 50.0) << c.what;
  }

  // A chunked upload within the limit is read whole and searched with.
  write_wav(dirs.dir.path / "example.wav", WavSpec{}, {sine(330, 0.5, 44100)});
  std::string body = part + read_all(dirs.dir.path / "example.wav") + "\r\n--b--\r\n";
  std::string chunked = upload_head;
  for (size_t at = 0; at < body.size(); at += 7000) chunked += chunk(body.substr(at, 7000));
  chunked += "0\r\n\r\n";
  int fd = connect_nodelay(svc.port());
  ASSERT_GE(fd, 0);
  ::send(fd, chunked.data(), chunked.size(), MSG_NOSIGNAL);
  const std::string reply = read_reply(fd, 10s);
  ::close(fd);
  EXPECT_EQ(status_of(reply), "HTTP/1.1 200 OK") << reply;
}

TEST(RequestBodies, EncodedBodiesAreRefusedUnread) {
  LibraryDirs dirs;
  ServiceProcess svc(dirs.data, dirs.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_NE(ping_once_loaded(svc).find("\"warming\":false"), std::string::npos);
  const double idle_peak = peak_rss_mib(svc.pid());
  const std::string auth = "Authorization: Bearer " + svc.token() + "\r\n";
  // A JSON body that inflates to 32 MiB, four times what a JSON body may hold, from about 32 KB;
  // and a small one the service would take as it is.
  const std::string inflated = "{\"query\":\"" + std::string(32u << 20, ' ') + "\"}";
  const std::string gzip_bomb = zlib_packed(inflated, 31), deflate_bomb = zlib_packed(inflated, 15),
                    brotli_bomb = brotli_packed(inflated);
  ASSERT_FALSE(gzip_bomb.empty() || deflate_bomb.empty() || brotli_bomb.empty());
  ASSERT_LT(gzip_bomb.size() + deflate_bomb.size() + brotli_bomb.size(), 1u << 20);
  const std::string query = R"({"query":"kick","mode":"metadata"})";
  struct Case {
    const char* what;
    std::string route, headers, body;
    std::string status;
  };
  // Each on its own connection, which the reply closes.
  const std::string head = "HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + auth;
  const std::string text = "POST /search/text " + head + "Content-Type: application/json\r\n";
  const std::string upload = "POST /search/audio " + head + "Content-Type: multipart/form-data; boundary=b\r\n";
  const std::string refused = "HTTP/1.1 415 Unsupported Media Type";
  const Case cases[] = {
      {"gzip", text, "Content-Encoding: gzip\r\n", gzip_bomb, refused},
      {"deflate", text, "Content-Encoding: deflate\r\n", deflate_bomb, refused},
      {"Brotli", text, "Content-Encoding: br\r\n", brotli_bomb, refused},
      {"gzip in capitals", text, "Content-Encoding: GZIP\r\n", gzip_bomb, refused},
      {"a list of encodings", text, "Content-Encoding: gzip, br\r\n", gzip_bomb, refused},
      {"identity, then gzip in a second field", text, "Content-Encoding: identity\r\nContent-Encoding: gzip\r\n",
       gzip_bomb, refused},
      {"an encoding nobody knows", text, "Content-Encoding: x-sonvex-unknown\r\n", query, refused},
      {"compress", text, "Content-Encoding: compress\r\n", query, refused},
      {"an example upload in gzip", upload, "Content-Encoding: gzip\r\n", gzip_bomb, refused},
      {"identity is the body as it is", text, "Content-Encoding: identity\r\n", query, "HTTP/1.1 200 OK"},
      {"no encoding", text, "", query, "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    const std::string request =
        c.route + c.headers + "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
    const std::string reply = raw_request(svc.port(), request, 10s).bytes;
    EXPECT_EQ(status_of(reply), c.status) << c.what << "\n-> " << reply.substr(0, 400);
    if (c.status == refused) {
      EXPECT_NE(reply.find("unsupported_encoding"), std::string::npos) << c.what << "\n-> " << reply;
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.what;
    }
  }
  // Inflated, any one of them would have taken 32 MiB.
  EXPECT_LT(peak_rss_mib(svc.pid()) - idle_peak, 16.0);
  EXPECT_TRUE(svc.running());
}

TEST(RequestBodies, TokenlessTricklersLeaveThePagesPreflightsAnswered) {
  LibraryDirs dirs;
  ServiceProcess svc(dirs.data, dirs.models);
  ASSERT_TRUE(svc.start().port);
  // Eight clients without the token, each sending a body to "/ping" a byte every 200 ms:
  // twice as many as the threads that answer requests without the token.
  connection_flood::Plan plan;
  plan.port = svc.port();
  plan.tricklers = plan.hammers = 0;
  plan.slow_bodies = 8;
  plan.trickle_every = 200ms;
  plan.slow_body_head = "POST /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4096\r\n\r\n";
  connection_flood::Flood flood(plan);
  std::this_thread::sleep_for(500ms);
  const std::string preflight =
      "OPTIONS /search/text HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: sonvex://localhost\r\n"
      "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: authorization, content-type\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    // The page waits for its preflight before every request it makes; 3 s is many times
    // what one takes on a busy machine.
    const auto r = raw_request(svc.port(), preflight, 3s);
    ASSERT_EQ(status_of(r.bytes), "HTTP/1.1 204 No Content") << "preflight " << i << " waited: " << r.bytes;
    EXPECT_NE(r.bytes.find("Access-Control-Allow-Origin: sonvex://localhost"), std::string::npos) << r.bytes;
  }
}

TEST(RequestBodies, AnExampleUploadIsNotHeldWhole) {
  LibraryDirs dirs;
  ServiceProcess svc(dirs.data, dirs.models);
  ASSERT_TRUE(svc.start().port);
  ASSERT_NE(ping_once_loaded(svc).find("\"warming\":false"), std::string::npos);
  auto c = svc.client();
  // Mono at 8 kHz, so that analysing its first 30 s is quick. A 1 MiB upload first (those
  // 30 s and more), so that decoding's own memory is counted before.
  auto first = c.Post("/search/audio", httplib::MultipartFormDataItems{
                                           {"file", long_tone_wav(1u << 20, 8000, 1), "a.wav", "audio/wav"}});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  const double before = peak_rss_mib(svc.pid());

  const std::string wav = long_tone_wav(16u << 20, 8000, 1);
  ASSERT_FALSE(wav.empty());
  auto r = c.Post("/search/audio", httplib::MultipartFormDataItems{{"file", wav, "long.wav", "audio/wav"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  const double growth = peak_rss_mib(svc.pid()) - before;
  std::printf("[ measure ] peak memory grew %.1f MiB for a %.1f MiB upload\n", growth, double(wav.size()) / (1 << 20));
  // Held whole, the larger upload alone would have added 15 MiB more than the first.
  EXPECT_LT(growth, 8.0);
  // And its scratch file is gone.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dirs.data / "tmp", ec))
    ADD_FAILURE() << "left behind: " << e.path();
}
