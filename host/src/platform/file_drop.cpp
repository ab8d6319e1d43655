/*
 * Turns the URIs of a desktop drag into local paths, and a drag phase with its position and paths
 * into JSON text. The two functions share no state.
 */
#include "platform/file_drop.h"

#include <glib.h>

#include <nlohmann/json.hpp>

#include "wire/wire_names.h"

namespace platform {

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
    std::vector<std::string> paths;
    for (const auto& uri : uris) {
        // Only local files can be added to a library; remote and special URIs are not paths.
        gchar* host = nullptr;
        gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
        bool local = !host || !*host || std::string_view(host) == "localhost";
        if (path && *path && local) paths.emplace_back(path);
        g_free(path);
        g_free(host);
    }
    return paths;
}

std::string file_drop_payload(DropPhase phase, double x, double y, const std::vector<std::string>& paths) {
    nlohmann::json p = nlohmann::json::object();
    switch (phase) {
        case DropPhase::Enter: p["type"] = "enter"; break;
        case DropPhase::Over: p["type"] = "over"; break;
        case DropPhase::Drop: p["type"] = "drop"; break;
        case DropPhase::Leave: p["type"] = "leave"; break;
    }
    if (phase == DropPhase::Drop) {
        p["paths"] = nlohmann::json::array();
        // Linux paths are raw bytes, and dump() throws on strings that are not UTF-8, so paths are
        // converted first.
        for (const auto& path : paths) p["paths"].push_back(wire_names::to_wire(path));
    }
    if (phase != DropPhase::Leave) p["position"] = {{"x", x}, {"y", y}};
    return p.dump();
}

}  // namespace platform
