// What the start-up heal thread does in a build that cannot download models: it publishes a
// failed heal snapshot saying so, and the search service is then started with the stable folder
// all the same.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace models_heal {

// How front-end events leave this module: the shell's emitter behind a small interface.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, const nlohmann::ordered_json& payload) = 0;
};

inline constexpr std::string_view HEAL_STATE_EVENT = "models-heal:state";
inline constexpr std::string_view NO_DOWNLOAD_ERROR =
    "This build has no update endpoint configured, so the sound-matching models cannot be downloaded. "
    "Reinstall from the full installer.";

struct HealSnapshot {
    std::string phase = "idle";
    std::string models_version = "sonvex-models-v1";
    std::optional<std::uint64_t> downloaded_bytes;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> error;
    bool can_retry = false;

    // {phase, modelsVersion, downloadedBytes, totalBytes, error, canRetry}
    nlohmann::ordered_json to_json() const;
};

// phase "failed", the no-download error, canRetry false.
HealSnapshot no_download_snapshot();

// Start-up heal without download parameters: store the failed snapshot (the shell's HealState),
// emit it as "models-heal:state", then run `then` (clear HealState::busy, start the service).
void startup_without_download(EventSink& sink, const std::function<void(const HealSnapshot&)>& store,
                              const std::function<void()>& then);

}  // namespace models_heal
