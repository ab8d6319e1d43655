#include "wire/test_switches.h"

#include <cstdlib>

namespace test_switches {

Lookup process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

bool under_test(const Lookup& env) { return env(kUnderTestEnv) == "1"; }

std::optional<std::string> test_switch(const char* name, const Lookup& env) {
  if (!under_test(env)) return std::nullopt;
  return env(name);
}

}  // namespace test_switches
