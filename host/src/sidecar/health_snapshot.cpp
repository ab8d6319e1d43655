/*
 * Fetches a health report over a plain socket and turns it into JSON, falling back to the
 * unreachable object. snapshot connects, sends the text from request, collects the answer with
 * read_reply and hands the raw bytes to parse_reply. parse_reply needs no connection, so it also
 * works on bytes from elsewhere.
 */
#include "sidecar/health_snapshot.h"

#include <sys/socket.h>

#include <cerrno>

#include "diagnostics/bundle_config.h"
#include "diagnostics/bundle_manifest.h"
#include "diagnostics/utf8.h"
#include "sidecar/local_tcp.h"

namespace sidecar::health {

namespace {

namespace utf8 = diagnostics::utf8;
using diagnostics::bundle::unreachable_health;

// Goes by code points, so white space of several bytes is trimmed too. first stays at text.size()
// until something else is found, which marks a blank text. The result is a view into text.
std::string_view trim_white_space(std::string_view text) {
    std::size_t first = text.size(), last = 0;
    for (std::size_t p = 0; p < text.size();) {
        auto [cp, len] = utf8::decode(text, p);
        if (!utf8::is_white_space(cp)) {
            if (first == text.size()) first = p;
            last = p + len;
        }
        p += len;
    }
    return first == text.size() ? std::string_view() : text.substr(first, last - first);
}

std::string read_reply(int fd) {
    std::string bytes;
    char chunk[16384];
    while (bytes.size() < REPLY_CAP) {
        // The last read is cut to what the cap leaves: after 61 full chunks, 999424 bytes, only
        // 576 more are asked for.
        std::size_t want = std::min(sizeof chunk, REPLY_CAP - bytes.size());
        ssize_t n = ::recv(fd, chunk, want, 0);
        if (n < 0 && errno == EINTR) continue;
        // The end of the stream, a time-out or any other error: keep what arrived.
        if (n <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace

std::string request(std::string_view token) {
    // "Connection: close" asks the service to end the stream after its reply, and that end is what
    // read_reply waits for.
    return "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(token) +
           "\r\nConnection: close\r\n\r\n";
}

nlohmann::json parse_reply(std::string_view bytes) {
    const std::string text = utf8::to_valid(bytes);
    constexpr std::string_view blank = "\r\n\r\n";
    // Without a blank line the body stays empty.
    std::string_view body;
    if (std::size_t head_end = text.find(blank); head_end != std::string::npos) {
        body = std::string_view(text).substr(head_end + blank.size());
        if (std::size_t next = body.find(blank); next != std::string_view::npos) body = body.substr(0, next);
    }
    return diagnostics::bundle::parse_bounded(trim_white_space(body)).value_or(unreachable_health());
}

nlohmann::json snapshot(std::uint16_t port, std::string_view token, Limits limits) {
    if (port == 0) return unreachable_health();
    auto conn = local_tcp::connect(port, limits.connect);
    if (!conn) return unreachable_health();
    local_tcp::set_timeout(conn->fd, SO_RCVTIMEO, limits.io);
    local_tcp::set_timeout(conn->fd, SO_SNDTIMEO, limits.io);
    if (!local_tcp::send_all(conn->fd, request(token))) return unreachable_health();
    std::string reply = read_reply(conn->fd);
    conn->reset();
    return parse_reply(reply);
}

}  // namespace sidecar::health
