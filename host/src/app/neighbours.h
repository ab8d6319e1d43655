// Where the setup step, the exit handling and a few commands reach the subsystems around the
// shell: the search service's supervision, the model files, the audio output, the region render's
// stretch kit and the process itself. Each is one narrow function, so tests can watch the order of
// calls, replace what would start or stop real processes and make a step fail;
// default_neighbours() wires the real implementations.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/managed_states.h"
#include "models_heal/heal_run.h"
#include "models_heal/models_dir.h"
#include "native_export/region_render.h"

namespace app {

class Application;
namespace startup_fault { class State; }

using ModelsCheck = models_heal::ModelsCheck;
using SidecarConfig = sidecar::SidecarConfig;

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
    // Stops the search services that crashed earlier runs left behind.
    std::function<void(const std::filesystem::path& data_dir, const std::filesystem::path& sidecar_exe)> orphan_cleanup;
    std::function<std::optional<HealParams>(Application&, const std::filesystem::path& bundled,
                                            const std::filesystem::path& data)> heal_params;
    // Starts the search service and waits for its port; failures become a start-up fault.
    std::function<void(Application&, startup_fault::State&, const SidecarConfig&, std::shared_ptr<SidecarState>)>
        start_or_report;
    // Body of the start-up heal thread: heal, clear HealState::busy, then start_or_report.
    std::function<void(Application&, StartupHealJob)> startup_heal;
    // One heal run on the calling thread (start-up or retry heal thread).
    std::function<models_heal::HealOutcome(const models_heal::HealCtx&, const models_heal::OnSnapshot&,
                                           const models_heal::StopService&)>
        run_heal;

    // Exit and update preparation.
    std::function<void(const std::filesystem::path& data_dir)> orphan_delete;
    // Takes the pid out of the state, stops that service; answers its instance tag.
    std::function<std::optional<std::string>(SidecarState&)> stop_current_sidecar;
    std::function<void(std::chrono::milliseconds)> pause;

    // The stretch kit the region render command renders a changed rate or pitch with.
    native_export::StretchKitMaker make_region_kit = native_audio::make_stretch_kit;

    // Relaunch and the updater: this program's path as it was at start-up.
    std::function<std::expected<std::filesystem::path, std::string>()> running_program;
    std::function<std::expected<void, std::string>(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& env)> spawn_relaunch_helper;
    // Asks the shell to leave its event loop; the normal exit handling follows.
    std::function<void(int code)> request_exit;
};

Neighbours default_neighbours();

// The executable of the search service inside a folder of the same name.
std::filesystem::path sidecar_in(const std::filesystem::path& dir, const std::string& name);

}  // namespace app
