// The edition key of this build and the launch context the page tags its records with.
#pragma once

#include <string>
#include <string_view>

#include "app/command_answer.h"

namespace app {

// "ornit" when the product name holds those five letters in a row (ASCII case ignored), else "plenda".
std::string build_variant(std::string_view product_name);

struct LaunchContext {
    std::string launch_id;
    std::string app_version;
    std::string variant;

    Json to_json() const;
};

}  // namespace app
