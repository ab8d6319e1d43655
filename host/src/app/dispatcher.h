// The one entry for every command of the page: match the name, read the arguments, hand in the
// managed states, run the command (at once, or as a task) and answer exactly once.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "app/command_answer.h"

namespace app {

class Application;

enum class Runs {
    Sync,      // runs to its end on the dispatching thread
    Task,      // a task on the runtime's workers answers later
    TaskPool,  // a task whose work belongs on the blocking pool
};

struct Call {
    Application& app;
    std::string_view name;
    const Json& args;
};

using CommandFn = CommandAnswer (*)(Call&);

struct CommandSpec {
    std::string_view name;
    Runs runs;
    CommandFn run;
};

std::span<const CommandSpec> command_table();

// Exact, case-sensitive match; nullptr for anything else.
const CommandSpec* find_command(std::string_view name);

using Responder = std::function<void(CommandAnswer)>;

// False when `name` is not a command (the caller answers that itself); otherwise `respond` is
// called exactly once, now for sync commands or later from a task.
bool dispatch(Application& app, const std::string& name, Json args, Responder respond);

}  // namespace app
