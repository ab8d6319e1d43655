/*
 * Writes a heal snapshot as JSON with all six keys present each time: an absent byte count or
 * error becomes null, so a reader need not test for missing keys.
 */
#include "app/managed_states.h"

namespace app {

nlohmann::ordered_json HealSnapshot::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["phase"] = phase;
    j["modelsVersion"] = models_version;
    j["downloadedBytes"] = downloaded_bytes ? nlohmann::ordered_json(*downloaded_bytes) : nlohmann::ordered_json(nullptr);
    j["totalBytes"] = total_bytes ? nlohmann::ordered_json(*total_bytes) : nlohmann::ordered_json(nullptr);
    j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    j["canRetry"] = can_retry;
    return j;
}

}  // namespace app
