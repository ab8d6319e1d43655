// A TCP server on 127.0.0.1 for the tests of hand-written HTTP requests (the liveness probe, the
// bundle's health request): each connection gets the next scripted reply, the last one repeats.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sidecar_test {

// A TCP server on 127.0.0.1 answering each connection with the next scripted reply.
class ScriptedServer {
public:
    // One scripted answer. With the defaults it sends `bytes` at once and closes the connection
    // straight after.
    struct Reply {
        std::string bytes;
        std::chrono::milliseconds delay{0};  // before answering
        bool close_without_answer = false;
        std::chrono::milliseconds hold_open{0};  // after answering, before closing
    };
    explicit ScriptedServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname
        // below reads it back for port().
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
        // Started last, because serve() uses the listening socket and the members declared after
        // thread_.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer() {
        // Set before the shutdown that wakes a blocked accept, so the loop ends. The join still
        // waits out a reply's delay and hold_open.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        std::size_t next = 0;
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[256];
            // A client that goes silent for a second ends the read loop, and whatever arrived is
            // still recorded.
            timeval tv{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, n);
            }
            {
                std::lock_guard lock(mutex_);
                // Recorded before the reply goes out, so a client that has its answer finds its
                // request in requests().
                requests_.push_back(req);
            }
            // The index stops at the last reply: with two replies, connections 0, 1 and 2 get
            // replies 0, 1 and 1. An empty script sends nothing and closes.
            Reply r = replies_.empty() ? Reply{} : replies_[std::min(next, replies_.size() - 1)];
            ++next;
            std::this_thread::sleep_for(r.delay);
            if (!r.close_without_answer) ::send(c, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(r.hold_open);
            ::close(c);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<Reply> replies_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace sidecar_test
