#include "app/runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "diagnostics/crash_stack.h"

namespace app {

struct GrowingPool::State {
    State(std::size_t k, std::chrono::milliseconds idle) : kept(k), idle_retire(idle) {}

    const std::size_t kept;
    const std::chrono::milliseconds idle_retire;
    mutable std::mutex mu;
    std::condition_variable work_cv;  // work arrived, or the pool stops accepting
    std::condition_variable done_cv;  // a thread ended, or a piece of work finished
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t waiting = 0;  // threads blocked waiting for work
    std::size_t running = 0;  // pieces of work in progress
    bool accepting = true;
};

GrowingPool::GrowingPool(std::size_t kept, std::chrono::milliseconds idle_retire)
    : state_(std::make_shared<State>(kept, idle_retire)) {}

GrowingPool::~GrowingPool() { stop_accepting(); }

bool GrowingPool::submit(std::function<void()> work) {
    bool start = false;
    {
        std::lock_guard lock(state_->mu);
        if (!state_->accepting) return false;
        state_->queue.push_back(std::move(work));
        // Every queued piece needs a waiting thread of its own; otherwise one more thread.
        start = state_->waiting < state_->queue.size() && state_->threads < kMaxThreads;
        if (start) ++state_->threads;
    }
    if (!start) {
        state_->work_cv.notify_one();
        return true;
    }
    try {
        std::thread(&GrowingPool::thread_main, state_).detach();
    } catch (...) {
        // No thread to be had: the work waits for one that frees itself.
        std::lock_guard lock(state_->mu);
        --state_->threads;
    }
    return true;
}

void GrowingPool::stop_accepting() {
    {
        std::lock_guard lock(state_->mu);
        state_->accepting = false;
    }
    state_->work_cv.notify_all();
}

void GrowingPool::drain() {
    stop_accepting();
    std::unique_lock lock(state_->mu);
    state_->done_cv.wait(lock, [&] { return state_->queue.empty() && state_->running == 0; });
}

std::size_t GrowingPool::threads() const {
    std::lock_guard lock(state_->mu);
    return state_->threads;
}

void GrowingPool::thread_main(std::shared_ptr<State> s) {
    // Unnamed, but a crash on it still gets its record written on a stack of its own.
    diagnostics::ensure_crash_stack();
    std::unique_lock lock(s->mu);
    for (;;) {
        if (!s->queue.empty()) {
            auto work = std::move(s->queue.front());
            s->queue.pop_front();
            ++s->running;
            lock.unlock();
            work();
            work = nullptr;  // whatever the work held is released before the count drops
            lock.lock();
            --s->running;
            s->done_cv.notify_all();
            continue;
        }
        if (!s->accepting) break;
        ++s->waiting;
        const bool woken = s->work_cv.wait_for(lock, s->idle_retire, [&] { return !s->queue.empty() || !s->accepting; });
        --s->waiting;
        if (!woken && s->threads > s->kept) break;
    }
    --s->threads;
    s->done_cv.notify_all();
}

Runtime::Runtime(std::size_t workers, std::size_t blocking, std::chrono::milliseconds idle_retire)
    : workers_(workers, idle_retire), blocking_(blocking, idle_retire) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::function<void()> task) { return workers_.submit(std::move(task)); }

bool Runtime::spawn_blocking(std::function<void()> work) { return blocking_.submit(std::move(work)); }

void Runtime::stop_accepting() {
    workers_.stop_accepting();
    blocking_.stop_accepting();
}

void Runtime::shutdown() {
    // Tasks first: one may still hand work to the blocking pool while it finishes.
    workers_.drain();
    blocking_.drain();
}

std::size_t Runtime::task_threads() const { return workers_.threads(); }
std::size_t Runtime::blocking_threads() const { return blocking_.threads(); }

}  // namespace app
