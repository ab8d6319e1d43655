// Where the model feed lives and which key signs it, taken once at start-up from the updater's
// settings in the application configuration (after the update-feed binding has fixed its
// endpoints to this build's major version) or from SONVEX_MODELS_BASE_URL. The feed sits beside
// the update feed: ".../ornit-1/latest.json" gives ".../models/<tag>/".
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace models_heal {

inline constexpr const char* MODELS_BASE_URL_ENV = "SONVEX_MODELS_BASE_URL";

struct HealParams {
    std::string shipped_models;
    std::string data_models;
    std::string models_base;  // ends with "/models/" + tag + "/"
    std::string pubkey;       // the updater's key text as configured
    // Plain http was allowed for this base (the insecure-transport setting or the override);
    // otherwise every request and redirect must stay on https.
    bool allow_http = false;
};

using EnvLookup = std::function<const char*(const char*)>;

// The download source, or none when the configuration does not name one. `plugins` is the
// configuration's plug-in settings object.
std::optional<HealParams> heal_params_from_config(const nlohmann::ordered_json& plugins, const std::string& shipped_models,
                                                  const std::string& data_models, const EnvLookup& env);

// The models base URL for an update endpoint: scheme, host and port kept, the feed's own folder
// and "latest.json" replaced by "models/<tag>/".
std::expected<std::string, std::string> derive_models_base(std::string_view endpoint, std::string_view tag,
                                                           bool insecure_allowed);

}  // namespace models_heal
