// Test switches: environment variables that make the host or the search service misbehave on
// purpose (injected faults, delays, stand-in data and configuration) so that tests reach every
// path with the real programs. The programs honour them only while they run under a test harness,
// which says so with SONVEX_UNDER_TEST=1 (ctest, the end-to-end harness and the service's
// black-box tests set it; the relaunch drops it). A stray switch in a user's environment then
// changes nothing: it cannot make the shipped program crash, hang or ignore signals.
//
// Read every test switch through test_switch(); a new switch needs nothing else. Variables that
// are part of the programs' documented behaviour (diagnostics, models feed, audio soak and fill
// trace, the fill fault) are not test switches and are read directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace test_switches {

inline constexpr const char* kUnderTestEnv = "SONVEX_UNDER_TEST";

// An environment: the value of a variable, or none when it is unset.
using Lookup = std::function<std::optional<std::string>(const char* name)>;
// The process's own environment.
Lookup process_environment();

// True when the harness set SONVEX_UNDER_TEST to "1".
bool under_test(const Lookup& env = process_environment());

// The switch's value while the program runs under test; none otherwise, and when it is unset.
std::optional<std::string> test_switch(const char* name, const Lookup& env = process_environment());

// A switch that holds a decimal count (a delay in milliseconds, say): its value, at most `most`,
// while the program runs under test; none otherwise, when it is unset, and when it is not a number.
std::optional<std::uint64_t> test_switch_count(const char* name, std::uint64_t most,
                                               const Lookup& env = process_environment());

}  // namespace test_switches
