// A scripted HTTP/1.1 server on 127.0.0.1 for the feed tests: every answer is built by the test
// (status, headers, an announced length that may differ from what is sent, an early close, a
// slow drip of the body, a delay before the head), and every request is logged so tests can
// check the headers the client sent. One connection per request; the server closes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace feed_test {

// A parsed request head, filled by FeedServer::serve. A header sent twice keeps its last value,
// and a request body is not kept.
struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case

    // The name must be given in lower case. An absent header and an empty one both give an empty
    // string; has() tells them apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return headers.count(name) > 0; }
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A value larger than the body makes the client see a short transfer: 100 announced over a
    // 10-byte body ends 90 bytes early.
    std::optional<std::size_t> content_length;  // announced length; the body's own by default
    std::optional<std::size_t> send_bytes;      // close the connection after this many body bytes
    std::chrono::milliseconds drip{0};          // pause before each piece of the body
    std::size_t drip_bytes = 1;                 // bytes in each dripped piece
    std::chrono::milliseconds head_delay{0};    // pause before the head
};

// Answers a GET of `content` like a static file server with the strong tag `etag`: a
// "bytes=N-" range is honoured when If-Range is absent or names the current tag.
inline Reply file_reply(const Request& req, const std::string& content, const std::string& etag) {
    Reply r;
    if (!etag.empty()) r.headers.push_back({"ETag", etag});
    std::string range = req.header("range");
    bool if_range_ok = !req.has("if-range") || req.header("if-range") == etag;
    // Only the open-ended form counts. A range such as "bytes=0-499", or an If-Range naming
    // another tag, falls through to the full 200 answer.
    if (range.rfind("bytes=", 0) == 0 && range.back() == '-' && if_range_ok) {
        // Drops the six characters of "bytes=" and the final dash: "bytes=500-" has 10 characters,
        // so substr(6, 3) gives "500".
        std::size_t start = std::stoull(range.substr(6, range.size() - 7));
        if (start >= content.size()) {
            r.status = 416;
            r.headers.push_back({"Content-Range", "bytes */" + std::to_string(content.size())});
            return r;
        }
        r.status = 206;
        r.headers.push_back({"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                  std::to_string(content.size() - 1) + "/" +
                                                  std::to_string(content.size())});
        r.body = content.substr(start);
        return r;
    }
    r.body = content;
    return r;
}

inline const char* reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 302: return "Found";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// One thread accepts, and each connection is served on a thread of its own. The handler runs on
// those threads, possibly several at once, so state it shares needs its own locking. mu_ guards
// conns_ and log_, and stop_ is polled by every loop that waits.
class FeedServer {
public:
    using Handler = std::function<Reply(const Request&)>;

    explicit FeedServer(Handler handler) : handler_(std::move(handler)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started once the socket listens and port_ is known. A client can connect as soon as the
        // constructor returns.
        accept_thread_ = std::thread([this] { accept_loop(); });
    }

    ~FeedServer() {
        stop_.store(true);
        // The accept thread goes first, so no connection can be added to conns_ after the swap
        // below.
        if (accept_thread_.joinable()) accept_thread_.join();
        ::close(listen_fd_);
        std::vector<std::thread> conns;
        {
            std::lock_guard lock(mu_);
            // The threads are moved out and joined without the lock, because serve() takes mu_ to
            // log its request and a join under the lock could deadlock.
            conns.swap(conns_);
        }
        for (auto& t : conns) t.join();
    }

    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return log_;
    }

private:
    void accept_loop() {
        while (!stop_.load()) {
            pollfd p{listen_fd_, POLLIN, 0};
            // Wakes at least every 50 ms to look at stop_, so the destructor needs no connection
            // to end this loop.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mu_);
            // Finished threads stay in the list too, and are joined only by the destructor.
            conns_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    // Sleeps in small steps so a stopping server never waits long for its own drip.
    bool pause(std::chrono::milliseconds d) {
        auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            if (stop_.load()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // True means the whole pause passed with no stop requested; on false the callers give up
        // on the reply.
        return !stop_.load();
    }

    // send may take only part of the data, so it loops until all is gone. MSG_NOSIGNAL turns a
    // client that hung up into a false result instead of a SIGPIPE that could end the test
    // process.
    static bool send_all(int fd, const char* data, std::size_t n) {
        while (n > 0) {
            ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    void serve(int fd) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            // Checked on every round, so a client that connects and never completes its head does
            // not hold up the destructor.
            if (stop_.load()) return;
            if (::poll(&p, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        Request req;
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        // The target lies between the first and last space: in "GET /feed HTTP/1.1" these are at 3
        // and 9, so substr(4, 5) gives "/feed".
        std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end + 2;
        while (true) {
            std::size_t e = head.find("\r\n", pos);
            // A line end right at pos is the blank line that closes the head.
            if (e == pos || e == std::string::npos) break;
            std::string line = head.substr(pos, e - pos);
            std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            // Lower-cased so that lookups do not depend on how the client spells header names. The
            // unsigned char parameter matters because tolower is undefined for negative values.
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::size_t v = line.find_first_not_of(' ', colon + 1);
            req.headers[name] = v == std::string::npos ? "" : line.substr(v);
            pos = e + 2;
        }
        {
            std::lock_guard lock(mu_);
            // Logged before the handler runs, so the handler's own request is already in
            // requests(). The lock is released first, so the handler may call requests() itself.
            log_.push_back(req);
        }
        Reply r = handler_(req);
        if (r.head_delay.count() > 0 && !pause(r.head_delay)) return;
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_of(r.status) + "\r\n";
        for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
        // Always added here, so a handler sets content_length rather than putting this header in
        // its list.
        out += "Content-Length: " + std::to_string(r.content_length.value_or(r.body.size())) + "\r\n";
        out += "Connection: close\r\n\r\n";
        if (!send_all(fd, out.data(), out.size())) return;
        // Cuts the body but not the announced length: a 100-byte body with send_bytes 40 announces
        // 100, sends 40 and closes.
        std::size_t n = std::min(r.body.size(), r.send_bytes.value_or(r.body.size()));
        if (r.drip.count() == 0) {
            send_all(fd, r.body.data(), n);
            return;
        }
        // At least 1, since a step of 0 would keep the loop below from advancing.
        const std::size_t piece = std::max<std::size_t>(1, r.drip_bytes);
        // Every piece, the first included, waits for the drip: 10 bytes in pieces of 4 go out as
        // 4, 4 and 2.
        for (std::size_t i = 0; i < n; i += piece) {
            if (!pause(r.drip) || !send_all(fd, r.body.data() + i, std::min(piece, n - i))) return;
        }
    }

    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accept_thread_;
    mutable std::mutex mu_;
    std::vector<std::thread> conns_;
    std::vector<Request> log_;
};

}  // namespace feed_test
