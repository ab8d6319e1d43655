/*
 * Holds the pipe descriptors of a process and the exit status once it is known, with -1 standing
 * for a descriptor that was taken, closed or moved away. Handing one over swaps in -1, so it has
 * one owner and is closed once. The first successful wait is stored in status_ and answers later
 * calls to try_wait and wait, because the system gives out an exit status only once.
 */
#include "sidecar/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace sidecar {

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      stderr_fd_(std::exchange(o.stderr_fd_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The old pipes are closed before their numbers are overwritten, or they would leak.
        close_pipes();
        pid_ = std::exchange(o.pid_, -1);
        stdout_fd_ = std::exchange(o.stdout_fd_, -1);
        stderr_fd_ = std::exchange(o.stderr_fd_, -1);
        status_ = std::exchange(o.status_, std::nullopt);
    }
    return *this;
}

// A child that was never waited for is left to whoever owns it next (the process is not killed
// or reaped here).
Child::~Child() { close_pipes(); }

int Child::take_stdout() { return std::exchange(stdout_fd_, -1); }
int Child::take_stderr() { return std::exchange(stderr_fd_, -1); }

void Child::close_pipes() {
    if (stdout_fd_ >= 0) ::close(std::exchange(stdout_fd_, -1));
    if (stderr_fd_ >= 0) ::close(std::exchange(stderr_fd_, -1));
}

std::optional<int> Child::try_wait() {
    if (status_) return status_;
    // waitpid reads 0 and -1 as a whole set of children, so an empty or moved-from Child stops
    // here.
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = status;
    return status_;
}

std::expected<int, SysError> Child::wait() {
    if (status_) return *status_;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) {
            status_ = status;
            return status;
        }
        if (r < 0 && errno == EINTR) continue;
        return std::unexpected(SysError{errno});
    }
}

std::string exit_status_text(int raw_status) {
    return "ExitStatus(unix_wait_status(" + std::to_string(raw_status) + "))";
}

std::string wait_result_text(const std::expected<int, SysError>& result) {
    if (result) return "Ok(" + exit_status_text(*result) + ")";
    return "Err(" + result.error().debug() + ")";
}

}  // namespace sidecar
