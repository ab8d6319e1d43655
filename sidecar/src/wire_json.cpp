#include "wire_json.h"

#include "wire/wire_names.h"

#include <string>
#include <string_view>

namespace sidecar {
namespace {

using nlohmann::json;

// `changes` says cheaply whether `convert` would alter a text, so most texts are not copied.
template <class Changes, class Convert>
void convert_texts(json& j, const Changes& changes, const Convert& convert) {
  if (j.is_string()) {
    auto& s = j.get_ref<std::string&>();
    if (changes(s)) s = convert(s);
  } else if (j.is_array()) {
    for (auto& x : j) convert_texts(x, changes, convert);
  } else if (j.is_object()) {
    bool keys = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
      convert_texts(it.value(), changes, convert);
      keys = keys || changes(it.key());
    }
    if (!keys) return;
    json out = json::object();
    for (auto it = j.begin(); it != j.end(); ++it) out[convert(it.key())] = std::move(it.value());
    j = std::move(out);
  }
}

}  // namespace

void json_to_wire(json& j) {
  convert_texts(j, [](std::string_view s) { return wire_names::needs_wire(s); },
                [](std::string_view s) { return wire_names::to_wire(s); });
}

void json_from_wire(json& j) {
  // Every escape character begins with the byte 0xEE.
  convert_texts(j, [](std::string_view s) { return s.find('\xEE') != std::string_view::npos; },
                [](std::string_view s) { return wire_names::from_wire(s); });
}

}  // namespace sidecar
