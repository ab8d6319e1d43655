// Intake of the search service's standard error: each line is classified (ordinary output or a
// fatal-error dump), redacted, kept in a small tail until the service's port is known, and written
// as a record into the service's log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/global.h"

namespace diagnostics {

// The last ordinary standard-error lines of one started service, collected from its start until
// its port is known, so that a service that dies before announcing its port can be explained.
class StderrTail {
public:
    static constexpr std::size_t kMaxLines = 60;

    struct Snapshot {
        std::vector<std::string> lines;  // oldest first
        std::uint64_t overflowed = 0;    // lines pushed out to keep kMaxLines
        // The newest line as the service wrote it, before redaction: a service that refuses to
        // start says why in one line, which the user's own screen shows even when redaction had to
        // drop it whole. Never recorded.
        std::string last_as_written;
    };

    // Keeps line (redacted) while armed; beyond kMaxLines the oldest goes and overflowed counts
    // it. as_written is the line before redaction (the line itself when not given); only the newest
    // is kept.
    void push(std::string line, std::optional<std::string> as_written = std::nullopt);
    // Stops collecting and forgets the kept lines; overflowed and the flags stay.
    void disarm();
    Snapshot snapshot() const;
    bool armed() const;

    // Set by the forwarder when the stream has ended.
    bool closed() const { return closed_.load(); }
    void mark_closed() { closed_.store(true); }
    // Set by the forwarder when the service printed a fatal-error dump.
    bool fault_dump() const { return fault_dump_.load(); }
    void mark_fault_dump() { fault_dump_.store(true); }

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::string last_as_written_;
    std::uint64_t overflowed_ = 0;
    bool armed_ = true;
    std::atomic<bool> closed_{false};
    std::atomic<bool> fault_dump_{false};
};

namespace global {

// Text that marks the start of the service's fatal-error dump.
inline constexpr std::string_view FATAL_DUMP_MARK = "Fatal Python error:";
// A line longer than this is cut to it before it is classified or scrubbed, so one endless line
// cannot take the host's memory.
inline constexpr std::size_t MAX_STDERR_LINE_BYTES = 64 * 1024;

struct StderrClass {
    std::string_view event;
    std::uint8_t level;
    std::string_view msg;
    bool operator==(const StderrClass&) const = default;
};

// Fault output once any line of the stream was fault output (the latch); otherwise an ordinary
// line. Fault output sets the latch.
StderrClass classify_stderr_line(bool& latch, std::string_view line);

// One raw line (bytes without the line feed) as it is handled: invalid UTF-8 replaced by U+FFFD
// and one carriage return before the line feed dropped (had_newline); none when the line is empty
// or white space only.
std::optional<std::string> stderr_line_text(std::string_view raw, bool had_newline);

struct ForwardTarget {
    // Where records go; null: the process-wide state (records are dropped before it exists).
    DiagState* state = nullptr;
    // How lines are redacted; empty: diagnostics::global::scrub.
    std::function<std::string(std::string_view)> scrub;
};

// The body of the forwarder thread of one started service: reads fd line by line until it ends,
// then marks the tail closed and closes fd. gen is the service's spawn generation.
void forward_sidecar_stderr(std::shared_ptr<StderrTail> tail, int fd, std::uint32_t gen,
                            ForwardTarget target = {});

}  // namespace global

namespace utf8_lossy {
// bytes with every invalid sequence replaced by U+FFFD.
std::string decode(std::string_view bytes);
bool valid(std::string_view bytes);
// True when text is empty or holds only Unicode white space.
bool blank(std::string_view text);
}  // namespace utf8_lossy

}  // namespace diagnostics
