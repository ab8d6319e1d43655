// Test switches' way to hold a piece of work at a chosen point until the test lets it go: the work
// makes a marker file and waits until the test has removed it, so a test of what happens at that
// point never depends on timing.
#pragma once
#include <functional>
#include <string>

namespace sidecar {

// Makes `marker` and waits until it is gone, calling `each_poll` (when given) at every look. A hold
// the test does not end within 30 s ends by itself, saying so on standard error with `what`.
void hold_until_removed(const std::string& marker, const std::string& what,
                        const std::function<void()>& each_poll = {});

}  // namespace sidecar
