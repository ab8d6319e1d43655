/*
 * Turns two JSON texts, the configuration and the permissions, into one context object, and
 * answers lookups on it. Both build functions end in the same parse step, which fills the
 * settings, flattens the grants into a sorted list and attaches the asset table; the window icon
 * is added only once parsing has succeeded. Parse errors come back as a message in the result. The
 * grant lookup depends on the sorting done during the parse.
 */
#include "app/app_context.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace app {

// Returns the first window with this label, or null. The pointer refers into `config.windows`, so
// it is valid only while that vector is alive and unchanged.
const WindowConfig* ApplicationContext::window(std::string_view label) const {
    for (const auto& w : config.windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

// Needs the full "plugin:<plug-in>|<command>" form and an exact match. The binary search is
// correct only while `access_grant` stays sorted.
bool ApplicationContext::plugin_command_granted(std::string_view command) const {
    return std::binary_search(access_grant.begin(), access_grant.end(), command);
}

std::expected<ApplicationContext, std::string> parse_application_context(
    std::string_view config_json, std::string_view permissions_json, std::span<const EmbeddedAsset> assets) {
    using json = Json;  // keeps the configured member order
    // `at` and `get` throw on a missing key or a wrong type, so one handler covers every required
    // field and no half-filled context gets out.
    try {
        json c = json::parse(config_json);
        json p = json::parse(permissions_json);
        ApplicationContext ctx;
        ctx.config.product_name = c.at("productName").get<std::string>();
        ctx.config.version = c.at("version").get<std::string>();
        ctx.config.identifier = c.at("identifier").get<std::string>();
        for (const auto& w : c.at("app").at("windows")) {
            ctx.config.windows.push_back(WindowConfig{
                w.at("label").get<std::string>(), w.at("url").get<std::string>(),
                w.at("title").get<std::string>(), w.at("width").get<int>(), w.at("height").get<int>(),
                w.at("minWidth").get<int>(), w.at("minHeight").get<int>()});
        }
        const json& plugins = c.at("plugins");
        // The "shell" entry is required, but a missing "open" inside it means false.
        ctx.config.shell_open = plugins.at("shell").value("open", false);
        ctx.config.plugins = plugins;
        const json& pkg = c.at("package");
        ctx.package = PackageInfo{pkg.at("name").get<std::string>(), pkg.at("version").get<std::string>(),
                                  pkg.at("description").get<std::string>(),
                                  pkg.at("packageName").get<std::string>()};
        // A grant of {"shell": ["open"]} becomes the entry "plugin:shell|open".
        for (const auto& [plugin, commands] : p.at("grant").items()) {
            for (const auto& cmd : commands) {
                ctx.access_grant.push_back("plugin:" + plugin + "|" + cmd.get<std::string>());
            }
        }
        std::sort(ctx.access_grant.begin(), ctx.access_grant.end());
        // Only the span is stored, so the asset table must outlive the context.
        ctx.assets = assets;
        return ctx;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("malformed application configuration: ") + e.what());
    }
}

std::expected<ApplicationContext, std::string> build_application_context() {
    return build_application_context_from(generated::kConfigJson);
}

std::expected<ApplicationContext, std::string> build_application_context_from(std::string_view config_json) {
    auto ctx = parse_application_context(config_json, generated::kPermissionsJson, asset_table());
    if (ctx) ctx->window_icon = generated::kWindowIconRgba;
    return ctx;
}

}  // namespace app
