// Helpers shared by the supervision tests: temporary folders, child processes with chosen
// environments, waiting for processes to go, and a recorder of what the supervision records.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sidecar/diag_bridge.h"
#include "sidecar/identity.h"

extern char** environ;

namespace sidecar_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "sonvex-sup-XXXXXX").string();
        char* made = ::mkdtemp(templ.data());
        path_ = made ? fs::path(made) : fs::path();
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Starts /bin/sh -c script with the host's environment plus extra entries; answers the pid.
inline pid_t spawn_shell(const std::string& script, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env;
    for (char** e = ::environ; *e; ++e) env.emplace_back(*e);
    for (const auto& e : extra_env) env.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string sh = "/bin/sh", c = "-c", s = script;
    char* argv[] = {sh.data(), c.data(), s.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

// True while the process exists and is not a zombie.
inline bool running(std::uint32_t pid) {
    auto info = sidecar::sidecar_identity::proc_info(pid);
    return info && !info->zombie;
}

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Reaps a child of the test (so it does not linger as a zombie) without blocking for long.
inline void reap(pid_t pid) {
    int status;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid, &status, WNOHANG) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The pids of processes whose marker equals tag.
inline std::vector<std::uint32_t> tagged(const std::string& tag) {
    std::vector<std::uint32_t> out;
    for (const auto& p : sidecar::sidecar_identity::scan())
        if (p.marker && *p.marker == tag && running(p.pid)) out.push_back(p.pid);
    return out;
}

// Collects the supervision's records while it lives.
class Recorded {
public:
    Recorded() {
        sidecar::diag::set_observer([this](const sidecar::diag::Record& r) {
            std::lock_guard lock(mutex_);
            records_.push_back(r);
            cv_.notify_all();
        });
    }
    ~Recorded() { sidecar::diag::set_observer({}); }

    std::vector<sidecar::diag::Record> all() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<sidecar::diag::Record> events(std::string_view name) const {
        std::vector<sidecar::diag::Record> out;
        for (auto& r : all())
            if (r.event == name) out.push_back(r);
        return out;
    }
    std::vector<std::string> console() const {
        std::vector<std::string> out;
        for (auto& r : all())
            if (r.how == sidecar::diag::How::Console) out.push_back(r.line);
        return out;
    }
    // Waits until `count` records of the event exist.
    bool wait_for(std::string_view name, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (auto& r : records_)
                if (r.event == name) ++n;
            return n >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<sidecar::diag::Record> records_;
};

inline std::string text_field(const sidecar::diag::Record& r, const std::string& key) {
    auto it = r.fields.find(key);
    if (it == r.fields.end()) return "<absent>";
    if (auto* s = std::get_if<std::string>(&it->second.value())) return *s;
    return "<not text>";
}
inline std::optional<std::int64_t> int_field(const sidecar::diag::Record& r, const std::string& key) {
    auto it = r.fields.find(key);
    if (it == r.fields.end()) return std::nullopt;
    if (auto* n = std::get_if<std::int64_t>(&it->second.value())) return *n;
    return std::nullopt;
}

}  // namespace sidecar_test
