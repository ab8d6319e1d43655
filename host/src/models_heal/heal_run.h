// One heal run: make the stable models folder hold the current model set. It takes the heal lock
// (waiting for another process's run), looks again whether a heal is needed, clears what earlier
// runs left, fetches and verifies the signed manifest, checks the free space, downloads the signed
// archive with resume, verifies it, unpacks and checks it in a staging folder, marks it and swaps
// it in. Progress goes out as snapshots; the run ends with an outcome, never an exception of its
// own. It blocks the calling heal thread; the cancel flag is honoured at every step up to the swap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "feed/http_get.h"
#include "models_heal/heal_download.h"
#include "models_heal/heal_install.h"
#include "models_heal/heal_snapshot.h"
#include "models_heal/model_feed.h"

namespace models_heal {

struct HealCtx {
    std::string shipped_models;
    std::string data_models;
    std::string models_base;
    std::string pubkey;
    bool allow_http = false;
    std::shared_ptr<const std::atomic<bool>> cancel;  // the application's cancel flag
    std::string app_version;                          // for the user agent
    SwapFaults faults;

    static HealCtx from(const HealParams& params, std::shared_ptr<const std::atomic<bool>> cancel,
                        std::string app_version, SwapFaults faults = {});
};

using OnSnapshot = std::function<void(const HealSnapshot&)>;
// Stops the search service before the swap (a retry), or does nothing (the start-up heal).
using StopService = std::function<void()>;

// What tests replace: time, the disk, the network's limits.
struct HealHooks {
    feed::NetLimits limits;
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_disk;  // default: statvfs
    std::function<std::chrono::steady_clock::time_point()> now;                           // default: steady clock
    std::function<void(std::chrono::milliseconds)> sleep;                                 // default: sleep_for
    Pause attempt_pause = cancellable_pause;
    std::chrono::milliseconds lock_poll{500};
};

inline constexpr std::uint64_t HEAL_HEADROOM = 1'073'741'824;  // 1 GiB beyond archive and models
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{200};

// "Not enough free disk space to restore the sound-matching models: …" (GB of 10^9 bytes).
std::string heal_disk_message(std::uint64_t need, std::uint64_t free);

HealOutcome run_heal(const HealCtx& ctx, const OnSnapshot& on_snapshot, const StopService& stop,
                     const HealHooks& hooks = {});

}  // namespace models_heal
