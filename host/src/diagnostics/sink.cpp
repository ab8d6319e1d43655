/*
 * Stores event records as lines in a file of limited size, or in a bounded list in memory when
 * that file cannot be opened. Recorder::emit filters by level, adds the sequence number, times and
 * identity, and hands the event to its sink, which turns it into a JSON line. Opening a file sink
 * first sets aside a file that does not start like JSON records, then removes rotated files that
 * are too old, and only then opens for appending. The size check, the rotation and the write
 * happen under one mutex, so threads sharing a sink cannot rotate or write at the same time.
 */
#include "diagnostics/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "diagnostics/utf8.h"

namespace diagnostics {

namespace fs = std::filesystem;

namespace {

int open_append(const fs::path& path) {
    // The mode applies only when the file is created. O_APPEND puts each write at the current end,
    // and O_CLOEXEC keeps the descriptor from programs started with exec.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

std::optional<std::uint64_t> file_length(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Continues after short writes until all bytes are out. On false, a first part of the data may
// already be in the file.
bool write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Counted as a failure, since repeating a write that makes no progress could loop forever.
        if (n == 0) return false;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t unix_seconds_now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : s;
}

}  // namespace

std::pair<std::int64_t, std::uint32_t> wall_clock_now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives zero for both parts; a negative remainder would wrap in the
    // unsigned milliseconds.
    if (d.count() < 0) return {0, 0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // 1234567 ms becomes 1234 seconds and 567 milliseconds.
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000)};
}

namespace rotate {

// Appends the number to the full name, "a.log" to "a.log.2", in the same directory, so rotation
// can use a plain rename.
fs::path rotated_path(const fs::path& path, unsigned n) {
    std::string name = path.filename().string();
    name.push_back('.');
    name += std::to_string(n);
    return path.parent_path() / name;
}

void sweep_age(const fs::path& path, unsigned keep, std::chrono::nanoseconds max_age) {
    auto now = std::chrono::system_clock::now();
    // Starts at 1, so the live file is never removed for its age; with keep 0 there is nothing to
    // do.
    for (unsigned n = 1; n <= keep; ++n) {
        fs::path p = rotated_path(path, n);
        struct stat st {};
        // A gap in the numbers is normal and does not stop the sweep.
        if (::stat(p.c_str(), &st) != 0) continue;
        auto mtime = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (mtime > now) continue;  // a time in the future says nothing about age
        if (now - mtime > max_age) {
            // A failed removal is ignored; the file stays for the next sweep.
            std::error_code ec;
            fs::remove(p, ec);
        }
    }
}

// Returns the new name only when the file was really moved. A file that cannot be read, has only
// blank lines or breaks UTF-8 before the decision stays where it is.
std::optional<fs::path> quarantine_if_corrupt(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    // Streams the file line by line with bounded memory: only the first non-blank character of
    // the first non-blank line decides, but that line must be valid UTF-8 throughout.
    utf8::StreamDecoder decoder;
    bool line_blank = true;
    char32_t first_char = 0;
    bool decided = false;
    bool corrupt = false;
    bool read_error = false;
    char buf[8192];
    // Runs at each line feed and at the end of the file. A sequence cut off by the line end counts
    // as a read error; a blank line resets the state and leaves the decision to the next one.
    auto end_line = [&]() {
        if (decoder.pending() || decoder.invalid()) {
            read_error = true;
            return;
        }
        if (!line_blank) {
            decided = true;
            // A record line is a JSON object: "  {..." passes, while "abc" marks the file as
            // corrupt.
            corrupt = first_char != U'{';
        }
        line_blank = true;
        first_char = 0;
    };
    while (!decided && !read_error) {
        std::size_t n = std::fread(buf, 1, sizeof buf, f);
        if (n == 0) {
            // fread gives 0 both for an error and for the end of the file, and only the end may
            // decide.
            if (std::ferror(f)) read_error = true;
            else end_line();  // a last line without a terminator
            break;
        }
        for (std::size_t i = 0; i < n && !decided && !read_error; ++i) {
            unsigned char b = static_cast<unsigned char>(buf[i]);
            if (b == '\n') {
                end_line();
                // Each line starts with a fresh decoder, so nothing carries over the line feed.
                decoder = utf8::StreamDecoder{};
                continue;
            }
            if (auto cp = decoder.feed(b)) {
                if (line_blank && !utf8::is_white_space(*cp)) {
                    line_blank = false;
                    first_char = *cp;
                }
            }
            if (decoder.invalid()) read_error = true;
        }
    }
    std::fclose(f);
    if (!decided || !corrupt || read_error) return std::nullopt;
    std::string name = path.filename().string() + ".corrupt-" + std::to_string(unix_seconds_now());
    fs::path target = path.parent_path() / name;
    if (::rename(path.c_str(), target.c_str()) != 0) return std::nullopt;
    return target;
}

}  // namespace rotate

namespace sink {

FileSink::FileSink(fs::path path, RotationPolicy policy) : path_(std::move(path)), policy_(policy) {}

FileSink::~FileSink() {
    if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<FileSink> FileSink::open(const fs::path& path, const RotationPolicy& policy) {
    std::shared_ptr<FileSink> sink(new FileSink(path, policy));
    std::error_code ec;
    // Must come before the file is opened: a descriptor follows a renamed file, and new records
    // would go into the one set aside.
    if (fs::exists(path, ec)) rotate::quarantine_if_corrupt(path);
    rotate::sweep_age(path, policy.keep, policy.max_age);
    sink->fd_ = open_append(path);
    if (sink->fd_ >= 0) {
        // Counts what earlier runs left in the file, so the rotation limit applies to the whole
        // file and not just to this process's share.
        sink->size_ = file_length(sink->fd_).value_or(0);
    } else {
        sink->size_ = 0;
        // Recorder::to_file reads this flag to fall back to memory.
        sink->open_failed_ = true;
    }
    return sink;
}

// The caller holds mutex_ and has an open descriptor. It is closed here and fd_ left at -1, so the
// caller must reopen whatever the result; false means the live file was not moved away.
bool FileSink::rotate_locked() {
    ::close(fd_);
    fd_ = -1;
    bool moved;
    if (policy_.keep >= 1) {
        std::error_code ec;
        fs::remove(rotate::rotated_path(path_, policy_.keep), ec);  // a failure is ignored
        moved = true;
        // Works from the highest number down, so each target is free: with keep 3, .2 goes to .3,
        // then .1 to .2, then the live file to .1.
        for (unsigned i = policy_.keep; i >= 2; --i) {
            fs::path from = rotate::rotated_path(path_, i - 1);
            if (!fs::exists(from, ec)) continue;
            if (::rename(from.c_str(), rotate::rotated_path(path_, i).c_str()) != 0) {
                // Stops here because rename replaces its target, and the next step would overwrite
                // the file that could not move.
                moved = false;
                break;
            }
        }
        if (moved) moved = ::rename(path_.c_str(), rotate::rotated_path(path_, 1).c_str()) == 0;
    } else {
        // With no rotated files kept, the live file is deleted; one that is already gone counts as
        // success.
        moved = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
    }
    return moved;
}

void FileSink::write(const Event& event) {
    std::string line;
    try {
        line = event.to_json_line();
    } catch (...) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    write_line(line);
}

void FileSink::write_line(std::string_view text) {
    std::string line;
    try {
        line.reserve(text.size() + 1);
        line.append(text);
        // The line feed is added here, so text must not bring its own.
        line.push_back('\n');
    } catch (...) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::uint64_t len = line.size();
    std::lock_guard lock(mutex_);
    // Such lines are not added to the dropped count.
    if (fd_ < 0) return;  // never opened, or lost after a failed reopen (counted then)
    // With a limit of 1000 and 990 bytes in the file, a line of 10 still fits and one of 11
    // rotates first.
    if (size_ + len > policy_.rotate_bytes) {
        bool moved = rotate_locked();
        // Reopened whether or not the rotation worked: after a failure this normally opens the
        // same file again and appending goes on.
        fd_ = open_append(path_);
        if (fd_ < 0) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (moved) {
            size_ = 0;
            rotate::sweep_age(path_, policy_.keep, policy_.max_age);
        } else if (auto current = file_length(fd_)) {
            // The old file is still in use, so its real length replaces the running count.
            size_ = *current;
        }
    }
    // Matters when a rotation failed and the file goes on growing, or when one line alone is
    // longer than the cap.
    if (size_ + len > policy_.hard_cap_bytes) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (write_all(fd_, line.data(), line.size())) {
        size_ += len;
    } else {
        dropped_.fetch_add(1, std::memory_order_relaxed);
    }
}

// At least one: with capacity 0 the loop in write would pop from an empty list.
MemorySink::MemorySink(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

void MemorySink::write(const Event& event) {
    std::string line;
    try {
        line = event.to_json_line();
    } catch (...) {
        return;
    }
    // The JSON text was built before the lock, so other threads wait only for the list update.
    std::lock_guard lock(mutex_);
    while (lines_.size() >= capacity_) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> MemorySink::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

}  // namespace sink

Recorder Recorder::with_sink(std::shared_ptr<sink::Sink> sink, std::uint8_t proc, std::string launch_id,
                             std::uint32_t gen, std::uint8_t min_level) {
    Recorder r;
    r.launch_id_ = std::move(launch_id);
    // The starting point for mono_ms in each event.
    r.started_ = std::chrono::steady_clock::now();
    r.sink_ = std::move(sink);
    r.gen_ = gen;
    r.proc_ = proc;
    r.min_level_ = min_level;
    return r;
}

Recorder Recorder::to_file(const fs::path& path, const sink::RotationPolicy& policy, std::uint8_t proc,
                           std::string launch_id, std::uint32_t gen, std::uint8_t min_level,
                           std::size_t memory_capacity) {
    auto file = sink::FileSink::open(path, policy);
    if (!file->open_failed()) return with_sink(std::move(file), proc, std::move(launch_id), gen, min_level);
    file.reset();
    Recorder r = with_sink(std::make_shared<sink::MemorySink>(memory_capacity), proc, std::move(launch_id), gen,
                           min_level);
    // Whatever the cause, the bundle reports the fallback as a permission problem.
    r.degraded_reason_ = "permission";
    return r;
}

// An atomic cannot be moved, so its value is read and a new one starts from it; numbering goes on
// where other stopped. other loses its sink, and emit on it then does nothing.
Recorder::Recorder(Recorder&& other) noexcept
    : launch_id_(std::move(other.launch_id_)),
      degraded_reason_(std::move(other.degraded_reason_)),
      started_(other.started_),
      sink_(std::move(other.sink_)),
      seq_(other.seq_.load(std::memory_order_relaxed)),
      gen_(other.gen_),
      proc_(other.proc_),
      min_level_(other.min_level_) {}

void Recorder::emit(std::string_view event, std::uint8_t level, std::string_view msg, Fields fields) {
    // Filtered events return before a sequence number is taken, so they leave no gap in the
    // numbering.
    if (level < min_level_ || !sink_) return;
    Event ev;
    // Each event gets its own number, but threads may reach the sink in another order than their
    // numbers.
    ev.seq = seq_.fetch_add(1, std::memory_order_relaxed);
    auto [secs, millis] = wall_clock_now();
    try {
        ev.ts = rfc3339_utc(secs, millis);
        ev.launch_id = launch_id_;
    } catch (...) {
        return;
    }
    // Taken from the steady clock, so a change of the system time moves ts but not mono_ms.
    auto elapsed = std::chrono::steady_clock::now() - started_;
    ev.mono_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    ev.event = event;
    ev.msg = msg;
    ev.fields = std::move(fields);
    ev.gen = gen_;
    ev.proc = proc_;
    ev.level = level;
    sink_->write(ev);
}

}  // namespace diagnostics
