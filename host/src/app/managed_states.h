// The managed states the setup step registers besides the start-up fault state: the search
// service's state (owned by the supervision) and the models heal's state.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "models_heal/model_feed.h"
#include "models_heal/heal_snapshot.h"
#include "sidecar/state.h"

namespace app {

using SidecarState = sidecar::SidecarState;

// The heal's state as the page sees it (camelCase keys on the wire).
using HealSnapshot = models_heal::HealSnapshot;

// Where a heal downloads from; filled by the setup step when the start-up verdict asks for a heal.
using HealParams = models_heal::HealParams;

struct HealState {
    std::mutex mu;  // guards snapshot and params, each only for a copy or a replacement
    HealSnapshot snapshot;               // guarded by mu
    std::optional<HealParams> params;    // guarded by mu
    std::atomic<bool> cancel{false};
    std::atomic<bool> busy{false};

    HealSnapshot current() {
        std::lock_guard lock(mu);
        return snapshot;
    }
    void store(const HealSnapshot& s) {
        std::lock_guard lock(mu);
        snapshot = s;
    }
};

}  // namespace app
