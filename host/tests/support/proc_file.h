// Reading a file of another process under /proc. That process may end at any moment, also between
// the open and the read, and the kernel then fails the read (ESRCH) where a stream would throw: the
// file of a process that has gone reads as nothing.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace proc_test {

// The whole file; none when it cannot be opened or read (the process has gone, or it is not ours).
inline std::optional<std::string> read_proc_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// A NUL-separated environment block as its NAME=value entries.
inline std::vector<std::string_view> environ_entries(std::string_view block) {
    std::vector<std::string_view> out;
    while (!block.empty()) {
        const auto end = block.find('\0');
        if (end != 0) out.push_back(block.substr(0, end));
        if (end == std::string_view::npos) break;
        block.remove_prefix(end + 1);
    }
    return out;
}

// Whether the process at `proc_dir` (/proc/PID) runs: it has a status line and is not a zombie
// (the state follows the last ')', as the name may hold one).
inline bool running(const std::filesystem::path& proc_dir) {
    const auto stat = read_proc_file(proc_dir / "stat");
    if (!stat) return false;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

}  // namespace proc_test
