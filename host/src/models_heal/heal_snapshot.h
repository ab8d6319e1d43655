// What the front end sees of a heal: the snapshot published as "models-heal:state" and answered by
// get_models_heal_state, and the outcome a heal run ends with (printed by the heal threads).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace models_heal {

inline constexpr std::string_view HEAL_STATE_EVENT = "models-heal:state";
inline constexpr std::string_view NO_DOWNLOAD_ERROR =
    "This build has no update endpoint configured, so the sound-matching models cannot be downloaded. "
    "Reinstall from the full installer.";

enum class HealPhase { Idle, Checking, Waiting, Downloading, Verifying, Installing, Done, Degraded, Failed };
std::string_view phase_text(HealPhase phase);

struct HealSnapshot {
    HealPhase phase = HealPhase::Idle;
    std::string models_version = "sonvex-models-v1";
    std::optional<std::uint64_t> downloaded_bytes;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> error;
    bool can_retry = false;

    // The phase with the tag, no byte counts, no error, canRetry false.
    static HealSnapshot at(HealPhase phase);
    // {phase, modelsVersion, downloadedBytes, totalBytes, error, canRetry}; an absent value is left
    // out, never written as null.
    nlohmann::ordered_json to_json() const;
};

// phase "failed", the no-download error, canRetry false.
HealSnapshot no_download_snapshot();

struct HealOutcome {
    bool healed = false;
    std::string error;           // when not healed: the snapshot's error
    bool stale_present = false;  // when not healed: the stable folder still held the required file

    static HealOutcome ok() { return {true, {}, false}; }
    static HealOutcome failed(std::string error, bool stale_present) { return {false, std::move(error), stale_present}; }
    // Healed, or Failed { error: "…", stale_present: true }.
    std::string debug_text() const;
};

}  // namespace models_heal
