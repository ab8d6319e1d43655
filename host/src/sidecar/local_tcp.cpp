/*
 * Opens a loopback TCP connection under a time limit and writes whole requests to it. The socket
 * is non-blocking only while it connects, which is what lets poll bound the wait. After that it
 * blocks, so a caller sets its limits with set_timeout before it sends or reads.
 */
#include "sidecar/local_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace sidecar::local_tcp {

void Socket::reset() {
    // fd becomes -1 as it is closed, so a second reset, or the destructor after one, cannot close
    // a number the process has since reused.
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

void set_timeout(int fd, int option, std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    // tv_usec must stay below a million, hence the split: 1500 ms becomes 1 s and 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::expected<Socket, int> connect(std::uint16_t port, std::chrono::milliseconds limit) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.fd < 0) return std::unexpected(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(errno);
        pollfd p{s.fd, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, static_cast<int>(limit.count()));
        } while (r < 0 && errno == EINTR);
        if (r == 0) return std::unexpected(ETIMEDOUT);
        if (r < 0) return std::unexpected(errno);
        // Writable also reports a refused connection; SO_ERROR tells the two apart.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return std::unexpected(err);
    }
    // Blocking from here on, with per-call time-outs.
    int flags = ::fcntl(s.fd, F_GETFL);
    ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK);
    return s;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // An expired send time-out arrives here as -1.
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace sidecar::local_tcp
