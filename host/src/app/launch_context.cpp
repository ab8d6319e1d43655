/*
 * Picks the edition key by searching a lowercased copy of the product name, and writes the launch
 * context as JSON under its fields' own names.
 */
#include "app/launch_context.h"

namespace app {

std::string build_variant(std::string_view product_name) {
    std::string lower(product_name);
    for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return lower.find("ornit") != std::string::npos ? "ornit" : "plenda";
}

Json LaunchContext::to_json() const {
    Json j = Json::object();
    j["launch_id"] = launch_id;
    j["app_version"] = app_version;
    j["variant"] = variant;
    return j;
}

}  // namespace app
