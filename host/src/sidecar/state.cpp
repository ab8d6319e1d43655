/*
 * Keeps the shared record's pid and port consistent across threads and turns them into the
 * endpoint the page asks for. The pid sits behind pid_mutex and the ready flag behind
 * port_ready_mutex; no function here holds both. signal_port_ready releases callers blocked in
 * get_sidecar_endpoint, and clear_port makes later callers wait again.
 */
#include "sidecar/state.h"

#include "sidecar/token.h"

namespace sidecar {

std::optional<std::uint32_t> SidecarState::copy_pid() {
    std::lock_guard lock(pid_mutex);
    return pid;
}

std::optional<std::uint32_t> SidecarState::take_pid() {
    std::lock_guard lock(pid_mutex);
    // Copy and reset happen under one lock, so of two concurrent callers only one receives the pid
    // and the other gets nothing.
    auto out = pid;
    pid.reset();
    return out;
}

void SidecarState::store_pid(std::uint32_t value) {
    std::lock_guard lock(pid_mutex);
    pid = value;
}

void SidecarState::begin_shutdown() {
    shutdown.store(true, std::memory_order_seq_cst);
    std::lock_guard barrier(pid_mutex);
}

void signal_port_ready(SidecarState& state, std::uint16_t port) {
    state.port.store(port);
    std::lock_guard lock(state.port_ready_mutex);
    state.port_ready = true;
    state.port_ready_cv.notify_all();
}

void clear_port(SidecarState& state) {
    state.port.store(0);
    std::lock_guard lock(state.port_ready_mutex);
    state.port_ready = false;
}

nlohmann::ordered_json SidecarEndpoint::to_json() const {
    nlohmann::ordered_json out;
    out["port"] = port;
    out["token"] = token;
    return out;
}

std::expected<SidecarEndpoint, std::string> get_sidecar_endpoint(
    SidecarState& state, const FaultKindLookup& fault_kind, std::chrono::milliseconds limit) {
    std::string token = sidecar_token::TOKEN();
    if (std::uint16_t port = state.port.load(); port != 0) return SidecarEndpoint{port, token};
    // Asked once, before the wait begins, so a known launch failure is answered at once instead of
    // after the full limit. An empty function skips the check.
    if (fault_kind) {
        if (auto kind = fault_kind()) {
            return std::unexpected("sidecar is not coming: launch failed (" + *kind + ")");
        }
    }
    // One absolute deadline, so spurious wake-ups never extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(state.port_ready_mutex);
    // The flag is tested under the lock before sleeping, so a port signalled since the load above
    // is seen without any wait.
    state.port_ready_cv.wait_until(lock, deadline, [&] { return state.port_ready; });
    if (state.port_ready) return SidecarEndpoint{state.port.load(), token};
    return std::unexpected(std::string("timed out waiting for sidecar to report its port"));
}

std::string port_wait_task_failed(std::string_view task_error) {
    return "port wait task failed: " + std::string(task_error);
}

}  // namespace sidecar
