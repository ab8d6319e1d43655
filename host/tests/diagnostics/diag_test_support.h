// Helpers shared by the diagnostics tests: scratch directories, file reading and a way to run a
// body that touches the process-wide recorder in a child process of its own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace diag_test {

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "sonvex-diag-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        path_ = made ? std::filesystem::path(made) : std::filesystem::path();
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(p));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Collects failures inside a child process, where gtest assertions cannot report.
struct Checks {
    std::string failures;
    void expect(bool ok, const std::string& what) {
        if (!ok) failures += what + "\n";
    }
};

// Runs body in a forked child so process-wide state (initialised once per process) starts fresh;
// answers the child's failure text, empty when every check passed.
inline std::string run_in_child(const std::function<void(Checks&)>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        Checks checks;
        try {
            body(checks);
        } catch (...) {
            checks.failures += "exception in child\n";
        }
        const char* p = checks.failures.data();
        std::size_t left = checks.failures.size();
        while (left > 0) {
            ssize_t n = ::write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "child did not exit cleanly\n";
    return out;
}

}  // namespace diag_test
