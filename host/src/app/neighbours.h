// Where the setup step and the exit handling reach the subsystems around the shell: the search
// service's supervision, the model files and the audio output. Each is one narrow function, so
// tests can watch the order of calls and each subsystem plugs in its real implementation when it
// lands. Until then the defaults say plainly that the subsystem is not in this build.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/managed_states.h"

namespace app {

class Application;
namespace startup_fault { class State; }

enum class ModelsCheck { Missing = 0, Stale = 1, Bundled = 2, Current = 3 };

// What every start of the search service needs.
struct SidecarConfig {
    std::filesystem::path data_dir;
    std::filesystem::path models;
    std::filesystem::path exe;
};

struct StartupHealJob {
    std::shared_ptr<HealState> heal;
    std::shared_ptr<SidecarState> sidecar;
    std::shared_ptr<startup_fault::State> fault;
    SidecarConfig config;
    std::optional<HealParams> params;
};

struct Neighbours {
    std::function<void(Application&)> report_feed_binding;
    std::function<void(Application&)> start_output_watcher;
    std::function<ModelsCheck(const std::filesystem::path& bundled, const std::filesystem::path& data)> models_check;
    std::function<void(const std::filesystem::path& data_dir, const std::filesystem::path& sidecar_exe)> orphan_cleanup;
    std::function<std::optional<HealParams>(Application&, const std::filesystem::path& bundled,
                                            const std::filesystem::path& data)> heal_params;
    // Starts the search service and waits for its port; failures become a start-up fault.
    std::function<void(Application&, startup_fault::State&, const SidecarConfig&, SidecarState&)> start_or_report;
    // Body of the start-up heal thread: heal, clear HealState::busy, then start_or_report.
    std::function<void(Application&, StartupHealJob)> startup_heal;
    // Exit handling.
    std::function<void(const std::filesystem::path& data_dir)> orphan_delete;
    std::function<void(SidecarState&, const std::filesystem::path& data_dir)> record_clean_exit_after;
};

Neighbours default_neighbours();

// The executable of the search service inside a folder of the same name.
std::filesystem::path sidecar_in(const std::filesystem::path& dir, const std::string& name);

// Texts of the commands whose subsystem is not in this build yet.
std::string not_available(const std::string& what);

}  // namespace app
