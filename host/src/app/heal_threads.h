// The threads that run model heals and what surrounds them: the publication of heal snapshots
// (stored, then sent as "models-heal:state"), the start-up heal thread that the setup step starts
// when the models are missing or stale, and the retry thread of retry_models_heal. Whatever ends a
// heal thread's run (an outcome or an exception), its busy flag, and for a retry the search
// service's hold, are cleared on the way out.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "app/managed_states.h"
#include "app/neighbours.h"
#include "models_heal/heal_run.h"

namespace app {

class Application;

// Test switch of the swap's faults ("swap-rename", "swap-crash", "no-exchange"), honoured only
// under test (wire/test_switches.h).
inline constexpr const char* kHealFaultEnv = "SONVEX_DEV_MODELS_HEAL_FAULT";

// Stores the snapshot, then emits it; a front end that subscribes and then asks misses nothing.
void publish_heal_snapshot(Application& app, HealState& heal, const HealSnapshot& snapshot);

// The run's context: the download source, the state's cancel flag, this build's version.
models_heal::HealCtx heal_context(Application& app, const std::shared_ptr<HealState>& heal, const HealParams& params);

// The body of the start-up heal thread: the heal (or, without a download source, the failed
// snapshot saying so), the busy flag cleared, then the first start of the search service, unless
// the program is already exiting.
void run_startup_heal(Application& app, StartupHealJob job);

// The body of retry_models_heal: refuses without a download source or while a heal runs, else
// clears the cancel flag and starts the retry thread.
std::expected<void, std::string> start_retry_heal(Application& app, const std::shared_ptr<HealState>& heal,
                                                  const std::shared_ptr<SidecarState>& sidecar);

}  // namespace app
