/*
 * Passes messages from many callers to one thread. A single mutex guards the queue and the
 * stopping and busy flags; not_empty_ wakes the consumer, idle_ wakes those in wait_idle. The
 * handler runs outside the lock, so offers need not wait for a slow delivery.
 */
#include "diagnostics/poster.h"

#include "diagnostics/thread_name.h"

namespace diagnostics::global {

Poster::Poster(std::size_t capacity, Handler handler, std::atomic<std::uint64_t>& dropped, std::string thread_name)
    : capacity_(capacity), handler_(std::move(handler)), dropped_(dropped), thread_name_(std::move(thread_name)) {
    try {
        thread_ = std::make_unique<std::thread>([this] { run(); });
        started_ = true;
    } catch (...) {
        started_ = false;  // every later offer is dropped and counted
    }
}

Poster::~Poster() {
    {
        // Set under the lock, so the consumer cannot miss it between testing its condition and
        // going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    not_empty_.notify_all();
    if (thread_ && thread_->joinable()) thread_->join();
}

bool Poster::offer(Posted message) {
    if (!started_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    {
        std::unique_lock lock(mutex_);
        if (stopping_ || queue_.size() >= capacity_) {
            lock.unlock();
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        queue_.push_back(std::move(message));
    }
    not_empty_.notify_one();
    return true;
}

std::size_t Poster::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

bool Poster::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!started_) return queue_.empty();
    // An empty queue is not enough, since the last message leaves it before its handler has
    // finished.
    return idle_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
}

void Poster::run() {
    set_current_thread_name(thread_name_);
    for (;;) {
        Posted message;
        {
            std::unique_lock lock(mutex_);
            not_empty_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Stopping ends the loop only once the queue is empty, so messages accepted earlier
            // are still handled.
            if (queue_.empty()) return;
            message = std::move(queue_.front());
            queue_.pop_front();
            // Changed under the same lock as the pop, so wait_idle never sees the message in
            // neither place.
            busy_ = true;
        }
        try {
            handler_(std::move(message));
        } catch (...) {
            // A failing delivery loses that one record; the poster keeps going.
        }
        {
            std::lock_guard lock(mutex_);
            busy_ = false;
        }
        idle_.notify_all();
    }
}

}  // namespace diagnostics::global
