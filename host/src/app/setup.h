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

// The record of a normal end of the run; stops the search service for good.
void on_exit(Application& app);

}  // namespace app
