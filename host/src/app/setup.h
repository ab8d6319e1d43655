// The setup step: runs once when the event loop starts, after the window exists. It never fails;
// problems end as fallbacks or as start-up faults the page can read.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace app {

class Application;

struct LaunchPaths {
    std::filesystem::path bundled_models;
    std::filesystem::path data_models;
    std::filesystem::path sidecar_exe;
};

std::expected<LaunchPaths, std::string> resolve_launch_paths(const Application& app,
                                                             const std::filesystem::path& data_dir);

void on_setup(Application& app);

// The end of the event loop (closing the window, the end of the headless runner's input):
// "app.exit", a running heal and update download told to end, then, when the setup step
// registered the service's state, the shutdown flag, the orphan record and the stop with its
// clean-exit token, in that order (clean_exit.cpp).
void on_exit(Application& app);

}  // namespace app
