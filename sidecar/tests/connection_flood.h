// Clients a careless or hostile local user can aim at the search service, for
// the tests of the service and of the host's supervision:
//  - connections that send their request head one byte at a time and connect
//    again when the service cuts them;
//  - clients that send complete requests without the bearer token, one after
//    another, as fast as they are answered;
//  - clients that send a body one byte at a time (by default holding the token).
// Each kind runs on its own thread until the flood is stopped or destroyed.
// Header-only: plain sockets on 127.0.0.1.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace connection_flood {

struct Plan {
  uint16_t port = 0;
  int tricklers = 200;                                  // heads sent one byte at a time
  std::chrono::milliseconds trickle_every{2000};
  int hammers = 4;                                      // complete requests without the token
  std::string hammer_request = "GET /library/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  int slow_bodies = 0;                                  // clients sending a 4096-byte body byte by byte
  std::string token;
  std::string slow_body_head;                           // their head; "" for a token holder's POST /favorites
};

inline int connect_local(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer has closed `fd` (end of stream or an error); reads and drops what waits.
inline bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buf[512];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

class Flood {
 public:
  explicit Flood(Plan plan) : plan_(std::move(plan)) {
    if (plan_.tricklers > 0)
      threads_.emplace_back([this] {
        trickle(plan_.tricklers, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(4096, 'a'), cut_);
      });
    for (int i = 0; i < plan_.hammers; ++i) threads_.emplace_back([this] { hammer(); });
    if (plan_.slow_bodies > 0)
      threads_.emplace_back([this] {
        const std::string head =
            !plan_.slow_body_head.empty()
                ? plan_.slow_body_head
                : "POST /favorites HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + plan_.token +
                      "\r\nContent-Type: application/json\r\nContent-Length: 4096\r\n\r\n";
        trickle(plan_.slow_bodies, head + std::string(4096, ' '), bodies_cut_, head.size());
      });
  }
  ~Flood() { stop(); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  void stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  int cut() const { return cut_.load(); }                 // trickling heads the service closed
  long answered() const { return answered_.load(); }      // complete requests answered
  int connected() const { return connected_.load(); }     // connections made, first ones and again

 private:
  // `n` connections that each send `request` one byte per round, the first
  // `at_once` bytes in one piece; a connection the service closes starts over.
  void trickle(int n, const std::string& request, std::atomic<int>& cut, size_t at_once = 0) {
    struct Conn {
      int fd = -1;
      size_t sent = 0;
    };
    std::vector<Conn> conns(static_cast<size_t>(n));
    auto open = [&](Conn& c) {
      c.fd = connect_local(plan_.port);
      c.sent = 0;
      if (c.fd < 0) return;
      ++connected_;
      if (at_once > 0) c.sent = size_t(std::max<ssize_t>(0, ::send(c.fd, request.data(), at_once, MSG_NOSIGNAL)));
    };
    for (auto& c : conns) open(c);
    while (!stop_) {
      for (auto& c : conns) {
        if (stop_) break;
        if (c.fd >= 0 && closed_by_peer(c.fd)) {
          ::close(c.fd);
          c.fd = -1;
          ++cut;
        }
        if (c.fd < 0) open(c);
        if (c.fd >= 0 && c.sent < request.size() && ::send(c.fd, request.data() + c.sent, 1, MSG_NOSIGNAL) == 1)
          ++c.sent;
      }
      for (auto until = std::chrono::steady_clock::now() + plan_.trickle_every;
           !stop_ && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& c : conns)
      if (c.fd >= 0) ::close(c.fd);
  }

  void hammer() {
    while (!stop_) {
      int fd = connect_local(plan_.port);
      if (fd < 0) continue;
      ++connected_;
      ::send(fd, plan_.hammer_request.data(), plan_.hammer_request.size(), MSG_NOSIGNAL);
      pollfd p{fd, POLLIN, 0};
      char buf[1024];
      bool got = false;
      while (!stop_ && ::poll(&p, 1, 200) >= 0) {
        ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) got = true;
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      }
      if (got) ++answered_;
      ::close(fd);
    }
  }

  Plan plan_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cut_{0}, bodies_cut_{0}, connected_{0};
  std::atomic<long> answered_{0};
  std::vector<std::thread> threads_;
};

}  // namespace connection_flood
