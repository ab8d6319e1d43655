// The one shared record of the search service's state: whether it is up, where it listens, and
// whether it may be started again. Created once per run by the setup step, shared by reference.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sidecar {

// What every start of the search service needs.
struct SidecarConfig {
    std::filesystem::path data_dir;  // the application data directory
    std::filesystem::path models;    // the models directory chosen at start-up
    std::filesystem::path exe;       // the search-service executable
};

struct SidecarState {
    explicit SidecarState(std::filesystem::path dir) : data_dir(std::move(dir)) {}
    SidecarState(const SidecarState&) = delete;
    SidecarState& operator=(const SidecarState&) = delete;

    const std::filesystem::path data_dir;

    // The running (or last) service's process id. Not cleared when the service exits: it keeps
    // naming the dead process until a respawn replaces it or a stop takes it out.
    std::mutex pid_mutex;
    std::optional<std::uint32_t> pid;

    std::mutex port_ready_mutex;
    bool port_ready = false;
    std::condition_variable port_ready_cv;

    std::mutex recovery_gen_mutex;
    std::uint64_t recovery_gen = 0;

    std::atomic<std::uint16_t> port{0};   // 0: no port known
    std::atomic<bool> shutdown{false};    // set once at exit or before an update; never cleared
    std::atomic<bool> hold{false};        // while set, the watchdog does not respawn

    std::optional<std::uint32_t> copy_pid();
    std::optional<std::uint32_t> take_pid();
    void store_pid(std::uint32_t value);

    // Exit (or an update) begins: sets the shutdown flag, then passes through the pid lock, so a
    // start already under way has recorded its service (which the stop that follows then finds)
    // and every later start sees the flag and starts nothing (launch.h, spawn_recorded).
    void begin_shutdown();
};

// Stores the port, then raises the flag and wakes every waiter: a waiter that sees the flag
// sees the port.
void signal_port_ready(SidecarState& state, std::uint16_t port);
// The service ended: port 0 first, then the flag down (waiters are not woken).
void clear_port(SidecarState& state);

struct SidecarEndpoint {
    std::uint16_t port = 0;
    std::string token;
    // {"port": ..., "token": ...} in this order.
    nlohmann::ordered_json to_json() const;
};

// The kind text of the current start-up fault ("resources_missing", "sidecar_start_failed"),
// or nothing when there is none.
using FaultKindLookup = std::function<std::optional<std::string>()>;

inline constexpr std::chrono::milliseconds kEndpointWait{30'000};

// The body of the command get_sidecar_endpoint. Blocks for up to `limit` when no port is known
// yet, so the shell runs it on a blocking-pool thread. Errors are the command's texts; the shell
// passes them through its command-error recorder.
std::expected<SidecarEndpoint, std::string> get_sidecar_endpoint(
    SidecarState& state, const FaultKindLookup& fault_kind,
    std::chrono::milliseconds limit = kEndpointWait);

// The command's text when the blocking task itself could not deliver a result.
std::string port_wait_task_failed(std::string_view task_error);

}  // namespace sidecar
