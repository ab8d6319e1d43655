// Plain TCP client sockets to the search service on 127.0.0.1, with a connect limit and per-call
// time-outs. The liveness probe and the diagnostics bundle's health request write their small
// HTTP/1.1 requests by hand over these.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

namespace sidecar::local_tcp {

// Owns one socket; closes it when it goes.
struct Socket {
    int fd = -1;
    explicit Socket(int f = -1) : fd(f) {}
    Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Socket& operator=(Socket&&) = delete;
    ~Socket() { reset(); }
    void reset();
};

// Connects to 127.0.0.1:port within limit, in one attempt; the socket is blocking afterwards.
// errno on failure (ETIMEDOUT when the time ran out).
std::expected<Socket, int> connect(std::uint16_t port, std::chrono::milliseconds limit);

// SO_RCVTIMEO or SO_SNDTIMEO; a failure to set it is ignored.
void set_timeout(int fd, int option, std::chrono::milliseconds d);

// Sends every byte (without SIGPIPE); false on any error or time-out.
bool send_all(int fd, std::string_view bytes);

}  // namespace sidecar::local_tcp
