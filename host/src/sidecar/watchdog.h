// The respawn watchdog keeps the search service running after its first successful start, and
// stop_current_sidecar is the orderly stop used at exit and before an update.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "diagnostics/sidecar_output_intake.h"
#include "sidecar/child.h"
#include "sidecar/state.h"
#include "sidecar/timings.h"

namespace sidecar {

// Starts the watchdog thread for the running child (never joined; the process stops if the thread
// cannot be started).
void start_sidecar_watchdog(SidecarConfig config, Child child, std::shared_ptr<diagnostics::StderrTail> tail,
                            std::shared_ptr<SidecarState> state, Timings timings = {});

// Takes the pid out of the state and kills that service with everything carrying its tag.
// Answers the service's spawn tag (the clean-exit token), or none when no pid was recorded or no
// tag was registered for it. Callers set SidecarState::shutdown first.
std::optional<std::string> stop_current_sidecar(SidecarState& state, const KillTimings& timings = {});

}  // namespace sidecar
