// The waits and pauses of the supervision. Production uses the defaults; tests shorten them
// through this one parameter so a real service can be restarted or killed in a few seconds.
#pragma once

#include <chrono>

namespace sidecar {

using std::chrono::milliseconds;

struct KillTimings {
    milliseconds grace{500};        // after SIGTERM
    milliseconds rescan{25};        // during the grace period
    int kill_rounds = 40;           // SIGKILL rounds at most
    milliseconds kill_pause{10};    // after each SIGKILL round
};

struct LivenessTimings {
    milliseconds idle_poll{10'000};        // no pid, or no port yet
    milliseconds grace{30'000};            // after a new pid
    milliseconds pause{10'000};            // after an answered probe or a failure below the threshold
    milliseconds warming_ceiling{1'800'000};
    milliseconds warming_budget{30'000};   // one warming probe
    milliseconds warming_connect{1'000};
    milliseconds warming_read{500};
    milliseconds warming_retry{250};
    milliseconds strict_timeout{5'000};
    milliseconds token_timeout{10'000};    // the token holder's request, strict regimes only
    milliseconds after_kill_wait{15'000};
    milliseconds after_kill_poll{500};
    milliseconds sleep_slice{500};
};

struct Timings {
    milliseconds port_wait{30'000};         // for the port line, first start and respawns
    milliseconds child_exit_poll{750};      // how long a missing port line waits for the exit
    milliseconds stderr_close_wait{750};    // and then for the end of standard error
    milliseconds poll_step{10};
    milliseconds respawn_pause{1'000};      // after an exit and before every respawn attempt
    milliseconds exit_record_wait{1'000};   // first respawn pass only
    milliseconds hold_poll{200};
    milliseconds respawn_backoff{5'000};    // extra pause after a failed respawn
    milliseconds exit_record_stderr_wait{750};
    milliseconds folder_wait{10'000};       // for a data folder another service still holds, before each start
    milliseconds folder_poll{50};
    KillTimings kill{};
    LivenessTimings liveness{};
};

}  // namespace sidecar
