// A bounded hand-off queue with its own consumer thread: offers never wait, a full queue refuses.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "diagnostics/global.h"

namespace diagnostics::global {

class Poster {
public:
    using Handler = std::function<void(Posted&&)>;

    // Starts the consumer thread (named thread_name) that hands each message to handler in queue
    // order. dropped counts refused offers.
    Poster(std::size_t capacity, Handler handler, std::atomic<std::uint64_t>& dropped,
           std::string thread_name = "diag-post");
    // Stops the consumer after the queued messages. The process-wide poster is never destroyed.
    ~Poster();

    Poster(const Poster&) = delete;
    Poster& operator=(const Poster&) = delete;

    // Never blocks: answers false (and counts) when the queue is full or the thread never started.
    bool offer(Posted message);

    bool started() const { return started_; }
    std::size_t queued() const;
    // Waits until every queued message has been handled, or the time runs out; true when idle.
    bool wait_idle(std::chrono::milliseconds limit);

private:
    void run();

    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable idle_;
    bool busy_ = false;  // a message is being handled
    std::deque<Posted> queue_;
    std::size_t capacity_;
    Handler handler_;
    std::atomic<std::uint64_t>& dropped_;
    std::string thread_name_;
    bool stopping_ = false;
    bool started_ = false;
    std::unique_ptr<std::thread> thread_;
};

}  // namespace diagnostics::global
