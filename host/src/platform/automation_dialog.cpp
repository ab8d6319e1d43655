/*
 * Turns one environment variable, read through the caller's lookup function, into the file
 * chooser's answer by splitting its text at newlines.
 */
#include "platform/automation_dialog.h"

namespace platform {

std::optional<DialogAnswer> automation_dialog_answer(bool automation,
                                                     const std::function<const char*(const char*)>& getenv_fn) {
    if (!automation || !getenv_fn) return std::nullopt;
    const char* value = getenv_fn(kAutomationDialogAnswerEnv);
    if (!value) return std::nullopt;
    std::vector<std::string> paths;
    std::string text(value);
    size_t start = 0;
    // With "a\n" the second pass starts at size() and finds an empty line, which is dropped; start
    // then exceeds size() and the loop ends.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) paths.push_back(std::move(line));
        start = end + 1;
    }
    // Text of nothing but line breaks also counts as cancelled.
    if (paths.empty()) return DialogAnswer{std::nullopt};
    return DialogAnswer{std::move(paths)};
}

}  // namespace platform
