// Coming back after an update or a recovery restart: a small /bin/sh helper waits for this process
// to end and then starts the program at the path this run started from (after an update, the new
// bundle's), while this process exits the normal way.
#pragma once

#include <sys/types.h>

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/test_switches.h"

namespace app {
class Application;
}

namespace app::relaunch {

inline constexpr std::string_view kHelperName = "sonvex-relaunch";
// 150 polls of 0.2 s: the helper starts the program after at most 30 s, gone or not.
inline constexpr int kWaitPolls = 150;

// Development fault switches that must not survive into the relaunched program, and the switch
// that lets every other test switch act (wire/test_switches.h): the new run is never a test run.
inline constexpr std::array<std::string_view, 8> kDroppedVariables = {
    "SONVEX_DEV_PLAYBACK_FAULT",          "SONVEX_DEV_PLAYBACK_FAULT_MS",
    "SONVEX_DEV_STARTUP_FAULT",           "SONVEX_DEV_SIDECAR_FAULT",
    "SONVEX_DEV_SIDECAR_PORT_TIMEOUT_MS", "SONVEX_NATIVE_FILL_FAULT_MS",
    "SONVEX_DEV_MODELS_HEAL_FAULT",       test_switches::kUnderTestEnv};

// What the helper runs between two looks at the old process.
inline constexpr std::string_view kPollPause = "/bin/sleep 0.2";

// The helper's script; $1 is the old process id, $2 the program to start. `pause` is one line of
// shell (tests note each poll in it).
std::string wait_script(int polls = kWaitPolls, std::string_view pause = kPollPause);

// "/bin/sh", "-c", the script, the helper's name ($0), pid ($1), program ($2).
std::vector<std::string> helper_argv(pid_t old_pid, const std::filesystem::path& program, int polls = kWaitPolls,
                                     std::string_view pause = kPollPause);

// The host's NAME=value entries without the dropped variables.
std::vector<std::string> helper_environment(const std::vector<std::string>& host_env);

// The program to start again from the target of /proc/self/exe. When an update replaced the
// running file, the kernel reports the old one as "<path> (deleted)": the new file at <path> is
// the one to start.
std::filesystem::path program_from_exe_link(const std::filesystem::path& link_target,
                                            const std::function<bool(const std::filesystem::path&)>& exists);

// Resolves /proc/self/exe; the error is the system's text.
std::expected<std::filesystem::path, std::string> running_program();

// Starts the helper detached: its own process group, standard streams on the null device, signal
// dispositions and mask reset. The error is "could not spawn relaunch helper: " + the system's text.
std::expected<void, std::string> spawn_helper(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// The command: record "updater.relaunch", start the helper, ask the application to exit with 0.
// The error texts go to the page as they are.
std::expected<void, std::string> relaunch_app(Application& app);

}  // namespace app::relaunch
