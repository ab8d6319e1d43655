// One started search-service process: its id, the read ends of its standard output and standard
// error, and its exit status once it has been waited for. Only the watchdog (or, before there is
// one, the start code) waits on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "sidecar/sys_error.h"

namespace sidecar {

class Child {
public:
    Child() = default;
    Child(pid_t pid, int stdout_fd, int stderr_fd) : pid_(pid), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }

    // Hands the pipe over to a reader; -1 when it was taken already.
    int take_stdout();
    int take_stderr();
    // Closes the pipes still held here.
    void close_pipes();

    // The raw wait status when the process has ended (reaps it), none while it runs; errors of
    // the poll count as still running.
    std::optional<int> try_wait();
    // Blocks until the process ends; the raw wait status, or the error of the wait.
    std::expected<int, SysError> wait();

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::optional<int> status_;
};

// "ExitStatus(unix_wait_status(N))" with N the raw wait status.
std::string exit_status_text(int raw_status);
// "Ok(ExitStatus(unix_wait_status(N)))", or "Err(...)" with the error in the same notation.
std::string wait_result_text(const std::expected<int, SysError>& result);

}  // namespace sidecar
