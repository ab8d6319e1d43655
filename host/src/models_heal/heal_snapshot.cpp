/*
 * Turns the state of a heal into what others read. A snapshot starts in at(), callers fill in byte
 * counts or an error, and to_json() writes it with the names from phase_text; debug_text() renders
 * the final outcome as one line. Nothing is kept between calls.
 */
#include "models_heal/heal_snapshot.h"

#include <cstdio>

#include "models_heal/models_dir.h"

namespace models_heal {

std::string_view phase_text(HealPhase phase) {
    switch (phase) {
        case HealPhase::Idle: return "idle";
        case HealPhase::Checking: return "checking";
        case HealPhase::Waiting: return "waiting";
        case HealPhase::Downloading: return "downloading";
        case HealPhase::Verifying: return "verifying";
        case HealPhase::Installing: return "installing";
        case HealPhase::Done: return "done";
        case HealPhase::Degraded: return "degraded";
        case HealPhase::Failed: return "failed";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "failed";
}

HealSnapshot HealSnapshot::at(HealPhase phase) {
    HealSnapshot s;
    s.phase = phase;
    s.models_version = std::string(MODELS_VERSION);
    return s;
}

// ordered_json keeps the order of insertion, so the keys come out in the order written here.
nlohmann::ordered_json HealSnapshot::to_json() const {
    nlohmann::ordered_json j;
    j["phase"] = std::string(phase_text(phase));
    j["modelsVersion"] = models_version;
    if (downloaded_bytes) j["downloadedBytes"] = *downloaded_bytes;
    if (total_bytes) j["totalBytes"] = *total_bytes;
    if (error) j["error"] = *error;
    j["canRetry"] = can_retry;
    return j;
}

HealSnapshot no_download_snapshot() {
    HealSnapshot s = HealSnapshot::at(HealPhase::Failed);
    s.error = std::string(NO_DOWNLOAD_ERROR);
    return s;
}

namespace {

// A quoted string with quotes, backslashes and control characters escaped.
std::string quoted_escaped(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

std::string HealOutcome::debug_text() const {
    if (healed) return "Healed";
    return "Failed { error: " + quoted_escaped(error) + ", stale_present: " + (stale_present ? "true" : "false") + " }";
}

}  // namespace models_heal
