/*
 * Builds the failed heal snapshot for a build without model downloads, hands it to the store
 * callback and the event sink, then runs the continuation.
 */
#include "models_heal/startup_heal.h"

namespace models_heal {

nlohmann::ordered_json HealSnapshot::to_json() const {
    nlohmann::ordered_json j;
    j["phase"] = phase;
    j["modelsVersion"] = models_version;
    // An unset optional becomes JSON null, so the key is present either way.
    j["downloadedBytes"] = downloaded_bytes ? nlohmann::ordered_json(*downloaded_bytes) : nlohmann::ordered_json();
    j["totalBytes"] = total_bytes ? nlohmann::ordered_json(*total_bytes) : nlohmann::ordered_json();
    j["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json();
    j["canRetry"] = can_retry;
    return j;
}

HealSnapshot no_download_snapshot() {
    HealSnapshot s;
    s.phase = "failed";
    s.error = std::string(NO_DOWNLOAD_ERROR);
    s.can_retry = false;
    return s;
}

void startup_without_download(EventSink& sink, const std::function<void(const HealSnapshot&)>& store,
                              const std::function<void()>& then) {
    const HealSnapshot snapshot = no_download_snapshot();
    // Stored before it is emitted, so a listener that reads the stored state on the event finds
    // this snapshot.
    if (store) store(snapshot);
    sink.emit(HEAL_STATE_EVENT, snapshot.to_json());
    if (then) then();
}

}  // namespace models_heal
