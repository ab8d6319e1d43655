/*
 * Works out where models are downloaded from, which key text goes with that source and whether
 * plain http is allowed. The updater settings must supply a key in either case; a usable
 * environment override then decides the address, and otherwise the first configured endpoint is
 * rewritten into a models address. Unusable settings give no source instead of an error, and only
 * a failed rewrite is logged.
 */
#include "models_heal/model_feed.h"

#include <cstdio>

#include "diagnostics/sidecar_output_intake.h"
#include "models_heal/models_dir.h"

namespace models_heal {

std::expected<std::string, std::string> derive_models_base(std::string_view endpoint, std::string_view tag,
                                                           bool insecure_allowed) {
    const std::string quoted = "'" + std::string(endpoint) + "'";
    if (!endpoint.starts_with("https://") && !(insecure_allowed && endpoint.starts_with("http://"))) {
        return std::unexpected("refusing non-https update endpoint " + quoted + " for model downloads");
    }
    constexpr std::string_view kLatest = "/latest.json";
    if (!endpoint.ends_with(kLatest)) {
        return std::unexpected("update endpoint " + quoted + " does not end in /latest.json");
    }
    std::string_view head = endpoint.substr(0, endpoint.size() - kLatest.size());
    // If the host itself is "latest.json", the cut above took one of the two slashes after the
    // scheme, so no "://" is left and the endpoint is refused here.
    std::size_t sep = head.find("://");
    if (sep == std::string_view::npos) return std::unexpected("malformed update endpoint " + quoted);
    std::size_t last_slash = head.rfind('/');
    // Drops one folder at most. For "https" the host begins at sep + 3 = 8; with no folder the
    // last slash is at 7, part of "://", and must stay. ".../a/b" becomes ".../a".
    if (last_slash != std::string_view::npos && last_slash >= sep + 3) head = head.substr(0, last_slash);
    return std::string(head) + "/models/" + std::string(tag) + "/";
}

std::optional<HealParams> heal_params_from_config(const nlohmann::ordered_json& plugins, const std::string& shipped_models,
                                                  const std::string& data_models, const EnvLookup& env) {
    if (!plugins.is_object()) return std::nullopt;
    auto updater = plugins.find("updater");
    if (updater == plugins.end() || !updater->is_object()) return std::nullopt;
    auto pubkey = updater->find("pubkey");
    if (pubkey == updater->end() || !pubkey->is_string()) return std::nullopt;
    bool insecure = false;
    // A missing or non-boolean setting leaves the flag false, so only an explicit true permits
    // http.
    if (auto it = updater->find("dangerousInsecureTransportProtocol"); it != updater->end() && it->is_boolean()) {
        insecure = it->get<bool>();
    }
    HealParams params{shipped_models, data_models, "", pubkey->get<std::string>(), insecure};

    // An empty lookup function counts as an unset variable.
    const char* raw = env ? env(MODELS_BASE_URL_ENV) : nullptr;
    std::string_view override_url = raw ? std::string_view(raw) : std::string_view();
    // An override that is not valid UTF-8 or is blank is treated as unset, and the configured
    // endpoint is used.
    if (raw && diagnostics::utf8_lossy::valid(override_url)) override_url = models_dir::trim_white_space(override_url);
    else override_url = {};
    if (!override_url.empty()) {
        while (override_url.ends_with('/')) override_url.remove_suffix(1);
        params.models_base = std::string(override_url) + "/models/" + std::string(MODELS_VERSION) + "/";
        params.allow_http = true;  // the override names a test or mirror server deliberately
        return params;
    }

    auto endpoints = updater->find("endpoints");
    // The order of the tests matters: element 0 may only be read once the value is known to be a
    // non-empty array. Later endpoints are not consulted.
    if (endpoints == updater->end() || !endpoints->is_array() || endpoints->empty() || !(*endpoints)[0].is_string()) {
        return std::nullopt;
    }
    auto base = derive_models_base((*endpoints)[0].get<std::string>(), MODELS_VERSION, insecure);
    if (!base) {
        std::fprintf(stderr, "[models-heal] cannot derive models URL: %s\n", base.error().c_str());
        return std::nullopt;
    }
    params.models_base = std::move(*base);
    return params;
}

}  // namespace models_heal
