// Before each start of the search service: one data folder serves one service (the service holds
// a lock on it for its life and refuses to start beside another), so a start first waits, with a
// bound, for a service that still holds the folder to let go of it. That is one still ending its
// stop (a crashed host's service ending on its lifeline, a relaunch that came quickly) or one
// started by hand. The wait is told in the log; past the bound the service is started all the
// same, and its refusal, which names the folder and the holder, becomes the start's fault.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "wire/data_folder_lock.h"

namespace sidecar {

enum class FolderWait {
    Free,          // nobody held it
    LetGo,         // held at first, then let go within the bound
    StillHeld,     // still held when the bound ran out
    ShuttingDown,  // exit began during the wait: nothing is to be started
};

// Who holds the folder now, or nothing.
using HolderProbe = std::function<std::optional<data_folder_lock::Holder>()>;

// Looks every `poll` until the probe finds nobody, for at most `bound`, or until `shutdown` is set.
// Says in the log when it must wait (naming the holder, again when another takes its place) and
// how the wait ended.
FolderWait wait_for_folder(const HolderProbe& probe, const std::atomic<bool>& shutdown,
                           std::chrono::milliseconds bound, std::chrono::milliseconds poll);

// The same on the data folder's own lock.
FolderWait wait_for_data_folder(const std::filesystem::path& data_dir, const std::atomic<bool>& shutdown,
                                std::chrono::milliseconds bound, std::chrono::milliseconds poll);

}  // namespace sidecar
