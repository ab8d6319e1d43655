// Start-up faults: failures that leave the window open but the program unable to work (no
// resources directory, no search service). The latest one is kept, shown on standard error,
// recorded, and sent to the page at once; the page can also ask for it later.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/command_answer.h"

namespace app {
class Application;
class DiagPort;
}

namespace app::startup_fault {

enum class FaultKind { ResourcesMissing, SidecarStartFailed };

std::string_view kind_text(FaultKind kind);

struct Fault {
    FaultKind kind;
    std::string detail;  // always scrubbed
    // The data folder, as it is, when the fault is that the service cannot use it: the user has to
    // find that folder, and the scrubbed detail cannot name it. Only the page gets it, as
    // "data_folder"; records and standard error keep to the detail.
    std::string data_folder = {};
    // The search service's own reason for refusing to start, the line it wrote before it ended, as
    // it wrote it: the scrubbed detail may have lost it. Only the page gets it, as "reason".
    std::string reason = {};

    Json to_json() const;
    bool operator==(const Fault&) const = default;
};

class State {
public:
    void set(Fault fault);
    std::optional<Fault> get() const;

private:
    mutable std::mutex mu_;
    std::optional<Fault> fault_;
};

// Scrubs the detail, writes the "[startup-fault]" line to standard error, records
// "startup.fault", stores the fault (the latest wins) and emits "startup:fault".
void publish(Application& app, State& state, FaultKind kind, std::string_view detail,
             std::string_view data_folder = {}, std::string_view reason = {});

// The alert shown when the application cannot be built: a fixed sentence, a blank line, the detail.
std::string fatal_alert_text(std::string_view detail);

// Shows a critical alert that closes itself after a while; false when none could be shown.
using OsDialog = std::function<bool(const std::string& text)>;

// For a failure before the application exists: standard-error line, record (dropped when the
// recorder is not initialised), alert, exit code 70. Does not return.
[[noreturn]] void fatal(std::string_view detail, DiagPort& diag, const OsDialog& show_os_dialog);

inline constexpr int kFatalExitCode = 70;

}  // namespace app::startup_fault
