// sonvex-hostctl as a live child of a test: lines go in on its standard input, JSON lines come back.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/command_answer.h"

extern char** environ;

namespace shell_test {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The records of one event in the runner's host log under its data directory.
inline std::vector<app::Json> log_records(const std::filesystem::path& data, const std::string& event) {
    std::vector<app::Json> out;
    std::istringstream ss(slurp(data / "diagnostics" / "sonvex-host.log"));
    for (std::string line; std::getline(ss, line);) {
        app::Json j = app::Json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
    }
    return out;
}

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// The runner as a live child: lines go in on its standard input, JSON lines come back.
class LiveHostctl {
public:
    LiveHostctl(const std::vector<std::string>& args, const std::filesystem::path& stderr_file,
                const std::vector<std::string>& extra_env = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> argv{SONVEX_HOSTCTL};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        // The runner's records go to its own data directory, whatever this process was given.
        std::vector<std::string> env;
        for (char** e = ::environ; *e; ++e) {
            std::string_view v(*e);
            if (!v.starts_with("SONVEX_DIAG_DIR=") && !v.starts_with("SONVEX_DIAG_DISABLED=")) env.emplace_back(v);
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid_, SONVEX_HOSTCTL, &fa, nullptr, a.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~LiveHostctl() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Waits up to `limit` for the runner to end; its wait status, or none (it is left running).
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void send(const std::string& line) {
        std::string l = line + "\n";
        (void)!::write(in_, l.data(), l.size());
    }

    // The first line (read from now on, or seen before) that `match` accepts.
    std::optional<app::Json> wait_for(const std::function<bool(const app::Json&)>& match, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        std::size_t next = 0;
        for (;;) {
            for (; next < lines.size(); ++next) {
                if (match(lines[next])) return lines[next];
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return std::nullopt;
        }
    }
    std::optional<app::Json> answer(const std::string& cmd, std::chrono::milliseconds limit = std::chrono::seconds(40)) {
        return wait_for([&](const app::Json& j) { return j.value("cmd", "") == cmd; }, limit);
    }

    // Ends the runner's input without waiting for it.
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // End of input: the runner runs its exit handling and ends. Answers its exit status.
    int finish() {
        ::close(in_);
        in_ = -1;
        while (read_some(60'000)) {
        }
        int status = -1;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    std::vector<app::Json> lines;

private:
    // False at the end of output or when nothing came in time.
    bool read_some(int timeout_ms) {
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            lines.push_back(app::Json::parse(pending_.substr(0, nl)));
            pending_.erase(0, nl + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

}  // namespace shell_test
