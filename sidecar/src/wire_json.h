// Every text of a JSON value, object keys included, as wire text and back
// (wire/wire_names.h): replies carry file names exactly whatever their bytes,
// and what a request sends is read back into those bytes.
#pragma once
#include <nlohmann/json.hpp>

namespace sidecar {

void json_to_wire(nlohmann::json& j);
void json_from_wire(nlohmann::json& j);

}  // namespace sidecar
