/*
 * Shows each record to the observer, if one is set, and then passes it to the process-wide
 * recorder or, for console lines, to standard error. The observer runs on the calling thread, so a
 * slow one delays the caller. The observer pointer is the state shared between threads here, and
 * its mutex guards it.
 */
#include "sidecar/diag_bridge.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "diagnostics/global.h"

namespace sidecar::diag {
namespace {

std::mutex observer_mutex;
std::shared_ptr<const Observer> observer;

void notify(const Record& record) {
    // The pointer is copied under the lock and called outside it: an observer may itself record or
    // call set_observer without a deadlock, and one that is replaced lives on until its running
    // calls end.
    std::shared_ptr<const Observer> current;
    {
        std::lock_guard lock(observer_mutex);
        current = observer;
    }
    if (current && *current) (*current)(record);
}

}  // namespace

void set_observer(Observer fn) {
    std::lock_guard lock(observer_mutex);
    observer = fn ? std::make_shared<const Observer>(std::move(fn)) : nullptr;
}

void emit(std::string_view event, std::uint8_t level, std::string_view msg, Fields fields) {
    // The record takes a copy of fields, so it must be built before they are moved into the
    // recorder.
    notify(Record{How::Emit, event, level, msg, fields, 0, {}});
    diagnostics::global::emit(event, level, msg, std::move(fields));
}

bool post_host(std::string_view event, std::uint8_t level, std::string_view msg, Fields fields) {
    notify(Record{How::PostHost, event, level, msg, fields, 0, {}});
    return diagnostics::global::post_to(diagnostics::ProcKind::Host, 0, event, level, msg,
                                        std::move(fields));
}

bool post_service(std::uint32_t gen, std::string_view event, std::uint8_t level, std::string_view msg,
                  Fields fields) {
    notify(Record{How::PostService, event, level, msg, fields, gen, {}});
    return diagnostics::global::post_to(diagnostics::ProcKind::Python, gen, event, level, msg,
                                        std::move(fields));
}

void console(std::string line) {
    notify(Record{How::Console, {}, 0, {}, {}, 0, line});
    line.push_back('\n');
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        // write may accept only part of the line, so the loop goes on after the bytes taken.
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string scrub(std::string_view text) { return diagnostics::global::scrub(text); }

const std::string& launch_id() { return diagnostics::global::LAUNCH_ID(); }

}  // namespace sidecar::diag
