/*
 * Each reader takes its environment as a Lookup, so a caller can supply its own variables, and the
 * harness variable is checked before the switch is looked up.
 */
#include "wire/test_switches.h"

#include <algorithm>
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

std::optional<std::uint64_t> test_switch_count(const char* name, std::uint64_t most, const Lookup& env) {
  const auto value = test_switch(name, env);
  if (!value) return std::nullopt;
  const char* text = value->c_str();
  char* end = nullptr;
  const unsigned long long count = std::strtoull(text, &end, 10);
  // Text without digits or with anything after them is refused, so "250ms" gives none, not 250.
  if (end == text || *end != '\0') return std::nullopt;
  return std::min<std::uint64_t>(count, most);
}

}  // namespace test_switches
