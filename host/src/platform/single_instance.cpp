/*
 * Makes the process that locks a file in a private directory the primary, and lets later ones ask
 * it over a Unix socket to show itself. claim drives this: it tries for the lock, and when another
 * process holds it, knocks on the socket, repeating both until it has the lock, the request is
 * taken or patience runs out. The lock alone decides who is primary. The socket only carries
 * requests, so it is made after the lock is taken and removed before the lock is let go.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLock = "instance.lock";
constexpr const char* kSocket = "instance.sock";
constexpr std::string_view kShow = "show\n";

std::string sys_error(const std::string& what) { return what + ": " + std::strerror(errno); }

bool socket_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::string p = path.string();
    // The terminating NUL must fit too: with Linux's 108-byte sun_path the longest path is 107
    // bytes.
    if (p.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

}  // namespace

std::vector<fs::path> instance_dirs(const std::string& app_id) {
    std::vector<fs::path> out;
    auto absolute = [](const char* name) -> const char* {
        const char* v = std::getenv(name);
        // Empty and relative values count as unset; a relative one would give a different lock for
        // each working directory.
        return v && *v && fs::path(v).is_absolute() ? v : nullptr;
    };
    // /tmp is shared between users, so the fallback carries the uid: app_id "app" and uid 1000
    // give /tmp/app-1000.
    if (const char* run = absolute("XDG_RUNTIME_DIR")) out.push_back(fs::path(run) / app_id);
    else out.push_back(fs::path("/tmp") / (app_id + "-" + std::to_string(::getuid())));
    if (const char* cache = absolute("XDG_CACHE_HOME")) out.push_back(fs::path(cache) / app_id);
    else if (const char* home = absolute("HOME")) out.push_back(fs::path(home) / ".cache" / app_id);
    return out;
}

namespace {

// A directory of this user that nobody else may enter (lstat: a link is not one).
bool is_private(const fs::path& dir) {
    struct stat st{};
    // The mask keeps the group and other bits: 0700 passes, 0750 leaves 050 and fails.
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

// `dir` made when missing (0700, its parents as mkdir -p makes them), then checked to be private.
std::expected<void, std::string> private_dir(const fs::path& dir) {
    std::error_code ec;
    // Only the parents are made here, so that the directory itself gets its 0700 from mkdir. A
    // failure here surfaces as mkdir's error.
    if (!fs::exists(dir.parent_path(), ec)) fs::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sys_error("mkdir " + dir.string()));
    if (!is_private(dir)) return std::unexpected(dir.string() + " is not a private directory of this user");
    return {};
}

// Whether a running instance holds the lock in `dir` (which is not made when missing).
bool held(const fs::path& dir) {
    if (!is_private(dir)) return false;
    // Without O_CREAT, a missing lock file simply means that nobody holds it.
    int fd = ::open((dir / kLock).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    // If the lock is free, this test takes it for a moment and the close lets it go. Errors other
    // than EWOULDBLOCK count as not held.
    bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return taken;
}

}  // namespace

std::expected<SingleInstance, std::string> SingleInstance::acquire(const fs::path& dir) {
    if (auto ready = private_dir(dir); !ready) return std::unexpected(ready.error());
    return take(dir);
}

std::expected<SingleInstance, std::string> SingleInstance::acquire_first(const std::vector<fs::path>& dirs) {
    std::string refused;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        if (auto ready = private_dir(dirs[i]); !ready) {
            refused += (refused.empty() ? "" : "; ") + ready.error();
            continue;
        }
        auto got = take(dirs[i]);
        // Only an unusable directory moves the search on; an error while taking the lock ends it.
        if (!got || got->role() == Role::Secondary) return got;
        // An earlier run may have found this directory unusable and locked a later one. With dirs
        // {A, B}, we get A, find B held and become secondary to B; leaving the function destroys
        // got, which releases A.
        for (std::size_t j = i + 1; j < dirs.size(); ++j)
            if (held(dirs[j])) return SingleInstance(Role::Secondary, dirs[j], -1, -1);
        return got;
    }
    return std::unexpected(refused.empty() ? std::string("no directory for the instance lock") : refused);
}

std::expected<SingleInstance, std::string> SingleInstance::take(const fs::path& dir) {
    fs::path lock_path = dir / kLock;
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return std::unexpected(sys_error("open " + lock_path.string()));
    // The lock lives as long as this open descriptor, so the kernel drops it even when the process
    // crashes. O_CLOEXEC keeps programs we start from holding it on.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(lock_fd);
        if (e == EWOULDBLOCK) return SingleInstance(Role::Secondary, dir, -1, -1);
        errno = e;
        return std::unexpected(sys_error("lock " + lock_path.string()));
    }
    // We hold the lock, so any socket file left here belongs to a run that has ended.
    fs::path sock_path = dir / kSocket;
    ::unlink(sock_path.c_str());
    sockaddr_un addr{};
    if (!socket_address(sock_path, addr)) {
        ::close(lock_fd);
        return std::unexpected("socket path too long: " + sock_path.string());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        // The text is built before the closes, which may overwrite errno.
        std::string e = sys_error("listen on " + sock_path.string());
        if (fd >= 0) ::close(fd);
        ::close(lock_fd);
        return std::unexpected(e);
    }
    return SingleInstance(Role::Primary, dir, lock_fd, fd);
}

SingleInstance::SingleInstance(SingleInstance&& o) noexcept
    : role_(o.role_), dir_(std::move(o.dir_)), lock_fd_(o.lock_fd_), listen_fd_(o.listen_fd_) {
    // With -1 in both, the destructor of the moved-from object neither closes the descriptors nor
    // removes the socket file.
    o.lock_fd_ = -1;
    o.listen_fd_ = -1;
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
    // The socket goes while the lock is still held; the other way round, this could delete the
    // socket of a new primary. A second release does nothing.
    stop_listening();
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
}

std::expected<SingleInstance, ClaimError> SingleInstance::claim(const std::vector<fs::path>& dirs,
                                                               const LockPatience& patience) {
    const auto step = std::max(patience.step, std::chrono::milliseconds{1});
    // A limit of 1000 ms with steps of 50 ms gives 20 looks; a limit shorter than the step still
    // gives one. The 1 ms minimum above prevents a division by zero.
    const long long looks = std::max<long long>(1, patience.limit / step);
    for (long long look = 1;; ++look) {
        // Each look tries for the lock again, because the holder may have left since the last one,
        // which makes us the primary.
        auto got = acquire_first(dirs);
        if (!got) return std::unexpected(ClaimError{ClaimError::Kind::NoLock, got.error()});
        if (got->role() == Role::Primary) return std::move(*got);
        // A window that listens answers at once; a busy one may take a while, but no longer than
        // what is left of the limit.
        const auto left = std::max<std::chrono::milliseconds>(step, patience.limit - step * (look - 1));
        // The time left follows from the number of looks: look 5 of the 1000 ms example may wait
        // 800 ms.
        auto knocked = got->knock(left);
        // A silent holder has used up all the time left, so there is no further look.
        if (!knocked) return std::unexpected(ClaimError{ClaimError::Kind::NoAnswer, knocked.error()});
        if (*knocked == Knock::Taken) return std::move(*got);
        if (look >= looks)
            return std::unexpected(ClaimError{ClaimError::Kind::NoAnswer,
                                              "the window holding the lock in " + got->dir().string() +
                                                  " neither took the request to show itself nor let go of the "
                                                  "lock within " +
                                                  std::to_string(patience.limit.count()) + " ms"});
        if (patience.pause) patience.pause(step);
        else std::this_thread::sleep_for(step);
    }
}

std::expected<SingleInstance::Knock, std::string> SingleInstance::knock(std::chrono::milliseconds answer_limit) const {
    sockaddr_un addr{};
    if (!socket_address(dir_ / kSocket, addr)) return std::unexpected(std::string("socket path too long"));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(sys_error("socket"));
    // No socket, nobody listening, or a backlog nobody takes from: the holder is starting or leaving.
    timeval tv{static_cast<time_t>(answer_limit.count() / 1000),
               static_cast<suseconds_t>(answer_limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The send timeout also bounds connect, which blocks while the backlog is full. MSG_NOSIGNAL
    // makes a vanished peer an error instead of a SIGPIPE.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd, kShow.data(), kShow.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kShow.size())) {
        ::close(fd);
        return Knock::NotListening;
    }
    // The primary reads the request and closes: end of file. A knock still queued when the
    // primary stops listening is dropped, and the connection is reset.
    const auto until = std::chrono::steady_clock::now() + answer_limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A negative timeout would make poll wait forever, so an expired one skips poll and counts
        // as no answer.
        const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            ::close(fd);
            return std::unexpected("the running window did not answer within " + std::to_string(answer_limit.count()) +
                                   " ms");
        }
        char buf[16];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        ::close(fd);
        // A reset means that the request was dropped unread, so claim looks again.
        return n == 0 ? Knock::Taken : Knock::NotListening;
    }
}

void SingleInstance::stop_listening() {
    if (listen_fd_ < 0) return;
    ::close(listen_fd_);
    listen_fd_ = -1;
    // Still ours to remove: the lock is held, so no later run has bound a socket here.
    ::unlink((dir_ / kSocket).c_str());
}

bool SingleInstance::accept_request() const {
    // The listener does not block, so this returns at once when nobody waits. The accepted socket
    // does not inherit that on Linux, hence the timeout below.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    // A knock is a few bytes; don't let a silent peer hold the main loop.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Larger than the 5 bytes of a knock: closing with bytes unread would reset the connection,
    // which the knocker takes for NotListening.
    char buf[16];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ::close(fd);
    return n >= 4 && std::string_view(buf, 4) == "show";
}

}  // namespace platform
