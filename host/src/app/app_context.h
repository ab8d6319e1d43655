// The fixed configuration the shell needs before it opens the window: product, version, window
// geometry, plug-in settings, the access grant of the page and the embedded assets. Built once
// per run from data compiled into the program.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_answer.h"
#include "app/embedded_assets.h"

namespace app {

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    bool shell_open = false;
    // The plug-in settings as configured. The updater's entry is read by the update-feed binding
    // (which rewrites its endpoints) and by the models heal; an odd entry there fails closed in
    // those readers instead of failing the whole configuration.
    Json plugins = Json::object();
};

inline constexpr int kWindowIconSize = 32;

struct PackageInfo {
    std::string name;
    std::string version;
    std::string description;
    std::string package_name;
};

struct ApplicationContext {
    AppConfig config;
    PackageInfo package;
    std::span<const EmbeddedAsset> assets;
    std::vector<std::string> access_grant;  // "plugin:<plug-in>|<command>", sorted
    // The default window icon: kWindowIconSize x kWindowIconSize pixels, RGBA, rows top to bottom.
    std::span<const unsigned char> window_icon;

    const WindowConfig* window(std::string_view label) const;
    bool plugin_command_granted(std::string_view command) const;
};

// Parses the given configuration and permission texts. Fails only on malformed build data.
std::expected<ApplicationContext, std::string> parse_application_context(
    std::string_view config_json, std::string_view permissions_json, std::span<const EmbeddedAsset> assets);

// The context from the data compiled into this program.
std::expected<ApplicationContext, std::string> build_application_context();
// The same with another configuration text (the headless runner's --config, for tests).
std::expected<ApplicationContext, std::string> build_application_context_from(std::string_view config_json);

}  // namespace app
