/*
 * Turns a pinch phase, scale and position into the compact JSON text of the page's pinch event,
 * holding no state.
 */
#include "platform/touchpad_pinch.h"

#include <nlohmann/json.hpp>

namespace platform {

std::string pinch_payload(PinchPhase phase, double scale, double x, double y) {
    const char* name = phase == PinchPhase::Begin ? "begin" : phase == PinchPhase::Update ? "update" : "end";
    return nlohmann::json{{"phase", name}, {"scale", scale}, {"x", x}, {"y", y}}.dump();
}

}  // namespace platform
