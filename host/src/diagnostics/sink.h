// Where finished events go: the rotated log file, the in-memory fallback ring and the null sink,
// and the Recorder that pairs a sink with the identity of the process writing through it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/event.h"

namespace diagnostics {

namespace sink {

class Sink {
public:
    virtual ~Sink() = default;
    // Writes one event; never fails towards the caller (losses are counted instead).
    virtual void write(const Event& event) = 0;
    // Events this sink has lost so far.
    virtual std::uint64_t dropped() const = 0;
};

struct RotationPolicy {
    std::uint64_t rotate_bytes = 5'242'880;      // rotate before a line would pass 5 MiB
    unsigned keep = 5;                           // numbered rotations kept (.1 newest)
    std::uint64_t hard_cap_bytes = 10'485'760;   // the live file never passes 10 MiB
    std::chrono::nanoseconds max_age = std::chrono::seconds(1'209'600);  // 14 days
};

// Appends JSON lines to a log file, rotating by size and never growing past the hard cap.
class FileSink final : public Sink {
public:
    // Always answers a sink; open_failed() says whether the live file could be opened.
    static std::shared_ptr<FileSink> open(const std::filesystem::path& path, const RotationPolicy& policy);

    ~FileSink() override;
    void write(const Event& event) override;
    std::uint64_t dropped() const override { return dropped_.load(std::memory_order_relaxed); }

    bool open_failed() const { return open_failed_; }
    const std::filesystem::path& path() const { return path_; }
    const RotationPolicy& policy() const { return policy_; }

    // Writes an already formatted line (a line feed is added). Used by write() and by intakes
    // that format their own records.
    void write_line(std::string_view line);

    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

private:
    FileSink(std::filesystem::path path, RotationPolicy policy);
    bool rotate_locked();  // true when the live file was moved aside

    std::mutex mutex_;
    int fd_ = -1;                  // guarded by mutex_
    std::uint64_t size_ = 0;       // guarded by mutex_
    std::filesystem::path path_;
    std::atomic<std::uint64_t> dropped_{0};
    RotationPolicy policy_;
    bool open_failed_ = false;
};

// Keeps the newest lines in memory when the host log cannot be opened. Lines pushed out of the
// ring are not counted as dropped.
class MemorySink final : public Sink {
public:
    explicit MemorySink(std::size_t capacity);
    void write(const Event& event) override;
    std::uint64_t dropped() const override { return 0; }

    std::size_t capacity() const { return capacity_; }
    // The kept lines, oldest first, without line terminators.
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::size_t capacity_;
};

// Discards everything; used when diagnostics are switched off.
class NullSink final : public Sink {
public:
    void write(const Event&) override {}
    std::uint64_t dropped() const override { return 0; }
};

}  // namespace sink

namespace rotate {

// path's sibling named "<file name>.<n>".
std::filesystem::path rotated_path(const std::filesystem::path& path, unsigned n);

// Deletes rotations 1..keep whose modification time lies more than max_age in the past.
void sweep_age(const std::filesystem::path& path, unsigned keep, std::chrono::nanoseconds max_age);

// If the file's first non-blank line does not start with "{", moves it aside as
// "<file name>.corrupt-<unix seconds>". Answers the new path when it did.
std::optional<std::filesystem::path> quarantine_if_corrupt(const std::filesystem::path& path);

}  // namespace rotate

// The writer identity of one process: launch id, sequence counter, generation, process code and
// minimum level, over a shared sink.
class Recorder {
public:
    static Recorder with_sink(std::shared_ptr<sink::Sink> sink, std::uint8_t proc, std::string launch_id,
                              std::uint32_t gen, std::uint8_t min_level);
    // A FileSink over path, or a memory ring of memory_capacity lines with degraded reason
    // "permission" when the file cannot be opened.
    static Recorder to_file(const std::filesystem::path& path, const sink::RotationPolicy& policy,
                            std::uint8_t proc, std::string launch_id, std::uint32_t gen,
                            std::uint8_t min_level, std::size_t memory_capacity);

    Recorder(Recorder&& other) noexcept;
    Recorder& operator=(Recorder&&) = delete;
    Recorder(const Recorder&) = delete;

    // Records one event on the calling thread; events below min_level are dropped.
    void emit(std::string_view event, std::uint8_t level, std::string_view msg, Fields fields);

    const std::string& launch_id() const { return launch_id_; }
    const std::optional<std::string>& degraded_reason() const { return degraded_reason_; }
    std::chrono::steady_clock::time_point started() const { return started_; }
    const std::shared_ptr<sink::Sink>& sink() const { return sink_; }
    std::uint32_t gen() const { return gen_; }
    std::uint8_t proc() const { return proc_; }
    std::uint8_t min_level() const { return min_level_; }
    // The next sequence number that will be handed out.
    std::uint64_t next_seq() const { return seq_.load(std::memory_order_relaxed); }
    // Hands out the next sequence number without writing anything (a lock-free atomic step, so
    // the crash record may take one inside a signal handler).
    std::uint64_t take_seq() { return seq_.fetch_add(1, std::memory_order_relaxed); }

private:
    Recorder() = default;

    std::string launch_id_;
    std::optional<std::string> degraded_reason_;
    std::chrono::steady_clock::time_point started_;
    std::shared_ptr<sink::Sink> sink_;
    std::atomic<std::uint64_t> seq_{0};
    std::uint32_t gen_ = 0;
    std::uint8_t proc_ = 0;
    std::uint8_t min_level_ = LEVEL_INFO;
};

// Wall clock as (unix seconds, milliseconds); a clock before the epoch gives (0, 0).
std::pair<std::int64_t, std::uint32_t> wall_clock_now();

}  // namespace diagnostics
