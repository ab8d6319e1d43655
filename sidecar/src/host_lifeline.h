// The host's lifeline: the host hands the service the read end of a pipe whose write end only the
// host holds, and names its descriptor in SONVEX_HOST_LIFELINE_FD. However the host ends (an
// orderly exit, a crash, SIGKILL), the kernel closes the write end, the read end reports end of
// file, and the service stops as if it had been sent SIGTERM. Without the variable nothing is
// watched (a service started by hand runs until it is stopped).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace sidecar {

inline constexpr const char* kHostLifelineEnv = "SONVEX_HOST_LIFELINE_FD";

// The descriptor named by the variable: a decimal number above 2 (0 to 2 are the standard
// streams). Anything else is no lifeline.
std::optional<int> parse_lifeline_fd(const std::optional<std::string>& value);

// Starts a detached thread that waits on fd and calls on_gone once, when the host's end is closed.
// Data written to the pipe is read and ignored. False when fd is not open or the thread could not
// start.
bool watch_host_lifeline(int fd, std::function<void()> on_gone);

}  // namespace sidecar
