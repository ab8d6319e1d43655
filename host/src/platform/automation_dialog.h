// Test-only answer to the file chooser: the end-to-end harness cannot drive the native chooser,
// so a run started with the automation switch may name the answer in an environment variable.
// The normal program never reads it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char* kAutomationDialogAnswerEnv = "SONVEX_AUTOMATION_DIALOG_ANSWER";

// What the chooser answers instead of showing itself:
// - no answer (std::nullopt) when `automation` is off or the variable is not set: show the chooser;
// - an answer holding no value when the variable is set but empty: the user cancelled;
// - otherwise the paths, one per line (empty lines are skipped).
using DialogAnswer = std::optional<std::vector<std::string>>;
std::optional<DialogAnswer> automation_dialog_answer(bool automation,
                                                     const std::function<const char*(const char*)>& getenv_fn);

}  // namespace platform
