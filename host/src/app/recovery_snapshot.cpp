/*
 * Keeps one text file in the data directory in step with the newest generation number seen.
 * Writing and deleting both take the state's mutex, compare their number with the shared guard and
 * raise it before they touch the disk, so the newer call wins even when calls arrive out of order.
 * New text goes to a temporary file that is renamed over the real one, which lets the reader work
 * without the lock.
 */
#include "app/recovery_snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "app/diag_port.h"
#include "diagnostics/utf8.h"

namespace app::recovery {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEvent = "audio.recovery_relaunch";

// Generations are millisecond stamps; one past the signed range is written as text rather than
// as a wrong number.
DiagValue u64_value(std::uint64_t n) {
    // 9223372036854775807 still goes out as a number; one more would turn negative in the cast.
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(n);
    }
    return std::to_string(n);
}

// Reads errno, so it has to run before close or another system call can overwrite the value.
std::string failure(std::string_view step) { return std::string(step) + ": " + std::strerror(errno); }

// Empty on success, else what failed.
std::string write_file(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return failure("create temporary file");
    std::string error;
    // A write may take only part of the bytes: if 65536 of 100000 go out, the next round offers
    // the remaining 34464. An empty payload skips the loop and leaves an empty file, which counts
    // as success.
    while (!bytes.empty() && error.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) error = failure("write temporary file");
        else bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0 && error.empty()) error = failure("close temporary file");
    return error;
}

}  // namespace

bool persist(SidecarState& state, DiagPort& diag, std::string_view payload, std::uint64_t gen) {
    std::lock_guard lock(state.recovery_gen_mutex);
    const auto bytes = static_cast<std::int64_t>(payload.size());
    // An equal generation passes: with the guard at 5, 5 is accepted and 4 refused.
    if (gen < state.recovery_gen) {
        diag.emit(kLevelInfo, kEvent, "stale recovery write refused",
                  {{"applied", u64_value(state.recovery_gen)},
                   {"bytes", bytes},
                   {"gen", u64_value(gen)},
                   {"ok", false}});
        return false;
    }
    state.recovery_gen = gen;
    const fs::path target = state.data_dir / kFileName;
    const fs::path temp = state.data_dir / kTempName;
    std::string error = write_file(temp, payload);
    // Both names share a directory, so the rename swaps the file in one step; after a failed write
    // it is skipped and the previous snapshot stays.
    if (error.empty() && ::rename(temp.c_str(), target.c_str()) != 0) error = failure("rename");
    const bool ok = error.empty();
    DiagFields fields{{"bytes", bytes}, {"ok", ok}};
    if (!ok) fields.emplace_back("error", diag.scrub(error));
    diag.emit(kLevelInfo, kEvent, "recovery snapshot persisted to file", std::move(fields));
    return ok;
}

std::optional<std::string> peek(const fs::path& data_dir, DiagPort& diag) {
    const fs::path path = data_dir / kFileName;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // No file is the normal case: nothing to restore.
        if (errno != ENOENT) {
            diag.emit(kLevelWarn, kEvent, "recovery snapshot unreadable", {{"error", diag.scrub(failure("open"))}});
        }
        return std::nullopt;
    }
    std::string text;
    std::string error;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = failure("read");
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a read boundary may split a multi-byte character.
    if (error.empty() && !diagnostics::utf8::is_valid(text)) error = "not valid UTF-8";
    if (!error.empty()) {
        diag.emit(kLevelWarn, kEvent, "recovery snapshot unreadable", {{"error", diag.scrub(error)}});
        return std::nullopt;
    }
    return text;
}

bool discard(SidecarState& state, DiagPort& diag, std::uint64_t gen) {
    std::lock_guard lock(state.recovery_gen_mutex);
    if (gen < state.recovery_gen) {
        diag.emit(kLevelInfo, kEvent, "stale recovery delete refused",
                  {{"applied", u64_value(state.recovery_gen)}, {"gen", u64_value(gen)}, {"ok", false}});
        return false;
    }
    // Raising the guard here too stops a late write: after a discard with 7, a persist with 6
    // cannot bring the file back.
    state.recovery_gen = gen;
    const fs::path target = state.data_dir / kFileName;
    if (::unlink(target.c_str()) == 0) return true;
    // A missing file is an ordinary "nothing to delete"; anything else would leave a stale
    // session to be restored later, so it is recorded.
    if (errno != ENOENT) {
        diag.emit(kLevelWarn, kEvent, "recovery snapshot delete failed",
                  {{"error", diag.scrub(failure("delete"))}, {"gen", u64_value(gen)}, {"ok", false}});
    }
    return false;
}

}  // namespace app::recovery
