// Events posted from any thread, handed to the main loop in the order they were posted. At most
// one drain is pending at a time: the post that finds none pending is told to schedule one.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace platform {

// A host event, or a message for one of the page's callback channels when `channel` is set.
struct PageEvent {
    std::string name;
    std::string payload_json;
    std::optional<std::uint64_t> channel = std::nullopt;
};

class OrderedEventQueue {
public:
    // True when the caller must schedule a drain on the main loop.
    bool push(PageEvent event) {
        std::lock_guard lock(mu_);
        events_.push_back(std::move(event));
        if (drain_pending_) return false;
        drain_pending_ = true;
        return true;
    }

    // Called by the drain: everything posted so far, oldest first. Posts after this schedule
    // a new drain, which the main loop runs after this one.
    std::deque<PageEvent> take() {
        std::lock_guard lock(mu_);
        drain_pending_ = false;
        return std::exchange(events_, {});
    }

private:
    std::mutex mu_;
    std::deque<PageEvent> events_;
    bool drain_pending_ = false;
};

}  // namespace platform
