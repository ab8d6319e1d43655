// The orderly end of the search service: the exit handling, the stop before an update is
// installed, and the clean-exit token. The token names the stopped service's instance tag, so the
// service's next start knows that its predecessor was stopped on purpose and not lost in a crash.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/managed_states.h"
#include "app/neighbours.h"

namespace app {

class Application;
class DiagPort;

inline constexpr std::string_view kCleanExitToken = ".ingest_clean_exit";
inline constexpr std::string_view kCleanExitTokenTmp = ".ingest_clean_exit.tmp";

// The system calls of the token write. Tests wrap them to watch the order (the token must reach
// the disk before it replaces the old one) and to make single steps fail.
struct TokenFileOps {
    std::function<int(const char* path, int flags, mode_t mode)> open;
    std::function<ssize_t(int fd, const void* data, size_t size)> write;
    std::function<int(int fd)> fsync;
    std::function<int(int fd)> close;
    std::function<int(const char* from, const char* to)> rename;
    std::function<int(const char* path)> unlink;
};
TokenFileOps system_token_file_ops();

// Writes `tag` (no line end) to data_dir/.ingest_clean_exit through the temporary file, synced
// before the rename, then syncs the directory. A failure leaves the old token as it was, removes
// the temporary file and is recorded as "app.clean_exit_token"; it never stops the caller.
void write_clean_exit_token(DiagPort& diag, const std::filesystem::path& data_dir, std::string_view tag,
                            const TokenFileOps& ops = system_token_file_ops());

// Stops the current service once and leaves its token; nothing is written when no service was
// recorded, so a token left by an earlier update preparation stays in place.
void record_clean_exit_after(DiagPort& diag, const Neighbours& nb, SidecarState& state,
                             const std::filesystem::path& data_dir);

// Before an update replaces the program: the service must stay stopped. Five stops 250 ms apart
// catch a service the watchdog was respawning while the flag went up; the last tag wins.
void prepare_for_update(DiagPort& diag, const Neighbours& nb, SidecarState& state);

inline constexpr int kUpdateStops = 5;
inline constexpr std::chrono::milliseconds kUpdateStopPause{250};

// Before the models are replaced by a heal: keep the watchdog from respawning, stop the service
// (with its workers), then give the watchdog time to see the exit.
void stop_sidecar_for_heal(SidecarState& state, const std::function<void(std::uint32_t pid)>& kill,
                           const std::function<void(std::chrono::milliseconds)>& pause);

inline constexpr std::chrono::milliseconds kHealStopSettle{1500};

}  // namespace app
