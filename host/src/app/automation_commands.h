// Commands that exist only for the end-to-end harness: they give the page each answer shape and
// host activity from worker threads that no real command produces on demand. The dispatcher finds
// them only when the application was started with the automation switch.
#pragma once

#include <string_view>

#include "app/dispatcher.h"

namespace app {

// The event the worker command emits.
inline constexpr std::string_view kAutomationWorkerEvent = "automation:worker-event";

// nullptr unless `name` is one of the automation commands.
const CommandSpec* find_automation_command(std::string_view name);

}  // namespace app
