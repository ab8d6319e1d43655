// The managed states the setup step registers besides the start-up fault state: the search
// service's state and the models heal's state. Their owners (the supervision and the heal)
// extend them; the fields here are the ones the shell, the commands and the exit handling use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace app {

struct SidecarState {
    explicit SidecarState(std::filesystem::path dir) : data_dir(std::move(dir)) {}

    const std::filesystem::path data_dir;

    SidecarState(const SidecarState&) = delete;
    SidecarState& operator=(const SidecarState&) = delete;

    std::mutex pid_mutex;
    std::optional<std::uint32_t> pid;

    std::mutex port_ready_mutex;
    bool port_ready = false;
    std::condition_variable port_ready_cv;

    std::mutex recovery_gen_mutex;
    std::uint64_t recovery_gen = 0;

    std::atomic<std::uint16_t> port{0};

    std::atomic<bool> shutdown{false};
    std::atomic<bool> hold{false};
};

// The heal's state as the page sees it (camelCase keys on the wire).
struct HealSnapshot {
    std::string phase = "idle";
    std::string models_version = "sonvex-models-v1";
    std::optional<std::uint64_t> downloaded_bytes;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> error;
    bool can_retry = false;

    nlohmann::ordered_json to_json() const;
};

// Where a heal would download from; filled by the heal once it exists in this build.
struct HealParams {
    std::string base_url;
};

struct HealState {
    std::mutex mu;
    HealSnapshot snapshot;               // guarded by mu
    std::optional<HealParams> params;    // guarded by mu
    std::atomic<bool> cancel{false};
    std::atomic<bool> busy{false};

    HealSnapshot current() {
        std::lock_guard lock(mu);
        return snapshot;
    }
};

}  // namespace app
