// The headless runner as a live child process for end-to-end tests, and the small HTTP and log
// helpers those tests use to talk to the real search service it starts.
#pragma once

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <thread>
#include <vector>

#include "app/command_answer.h"
#include "sidecar/identity.h"

extern char** environ;

namespace live_hostctl {

namespace fs = std::filesystem;
using app::Json;

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool running(std::uint32_t pid) {
    auto info = sidecar::sidecar_identity::proc_info(pid);
    return info && !info->zombie;
}

inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

// The runner as a live child: lines go in on its standard input, JSON lines come back.
class LiveHostctl {
public:
    // extra_env: NAME=value entries added to (or replacing) this process's environment. wrapper:
    // a program and its arguments that end by running the runner with its arguments appended
    // (found on the PATH; it must exec the runner, so that pid() stays the runner's).
    LiveHostctl(const std::vector<std::string>& args, const fs::path& stderr_file,
                const std::vector<std::string>& extra_env = {}, const std::vector<std::string>& wrapper = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> argv = wrapper;
        argv.push_back(SONVEX_HOSTCTL);
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        // The runner's records go to its own data directory, whatever this process was given.
        std::vector<std::string> env;
        auto replaced = [&](std::string_view v) {
            for (const auto& x : extra_env) {
                if (v.starts_with(x.substr(0, x.find('=') + 1))) return true;
            }
            return false;
        };
        for (char** e = ::environ; *e; ++e) {
            std::string_view v(*e);
            if (!v.starts_with("SONVEX_DIAG_DIR=") && !v.starts_with("SONVEX_DIAG_DISABLED=") && !replaced(v)) {
                env.emplace_back(v);
            }
        }
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, a.data(), envp.data()) != 0) pid_ = -1;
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

    void send(const std::string& line) {
        std::string l = line + "\n";
        (void)!::write(in_, l.data(), l.size());
    }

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

    // Ends the runner's input without waiting for it.
    void close_input() {
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }

    // The first line from index `from` on (read from now on, or seen before) that `match` accepts.
    std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds limit,
                                 std::size_t from = 0) {
        auto until = std::chrono::steady_clock::now() + limit;
        std::size_t next = from;
        for (;;) {
            for (; next < lines.size(); ++next) {
                if (match(lines[next])) return lines[next];
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return std::nullopt;
        }
    }
    std::optional<Json> answer(const std::string& cmd, std::chrono::milliseconds limit = std::chrono::seconds(40)) {
        return wait_for([&](const Json& j) { return j.value("cmd", "") == cmd; }, limit);
    }

    // End of input: the runner runs its exit handling and ends. Answers its exit status.
    int finish() {
        ::close(in_);
        in_ = -1;
        return wait_exit();
    }

    // Waits for the runner to end on its own (its input stays open). Answers its exit status.
    int wait_exit() {
        while (read_some(60'000)) {
        }
        int status = -1;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

    std::vector<Json> lines;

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
            lines.push_back(Json::parse(pending_.substr(0, nl)));
            pending_.erase(0, nl + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

struct HttpReply {
    long status = 0;
    std::string body;
};

inline std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

inline HttpReply http(const std::string& method, std::uint16_t port, const std::string& path, const std::string& token,
               const std::string& body = "") {
    HttpReply r;
    CURL* c = curl_easy_init();
    if (!c) return r;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_slist* headers = nullptr;
    if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10'000L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    if (method == "POST") curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return r;
}

inline std::vector<Json> log_records(const fs::path& data, const std::string& event) {
    std::vector<Json> out;
    std::istringstream ss(slurp(data / "diagnostics" / "sonvex-host.log"));
    for (std::string line; std::getline(ss, line);) {
        Json j = Json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("event", "") == event) out.push_back(j);
    }
    return out;
}

// The layout the bundle assembly makes: the service in a folder of its own name, the model file.
inline void install_models(const fs::path& res) {
    fs::create_directories(res / "models");
    fs::copy_file(fs::path(SONVEX_SOURCE_DIR) / "sidecar" / "models" / "sonvex-descriptor-v1.json",
                  res / "models" / "sonvex-descriptor-v1.json", fs::copy_options::overwrite_existing);
}
inline void install_service(const fs::path& res) {
    install_models(res);
    fs::create_directories(res / "binaries" / "sonvex-ornit-sidecar");
    fs::create_symlink(SONVEX_SIDECAR_EXE, res / "binaries" / "sonvex-ornit-sidecar" / "sonvex-ornit-sidecar");
}

}  // namespace live_hostctl
