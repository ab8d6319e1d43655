// The asynchronous runtime: the command tasks and the blocking pool for the waits and file work
// they push off. Both pools grow on demand, so a command never waits behind another command's
// wait (four endpoint waits do not hold up a fifth command), and threads that stay idle retire.
// Exit never waits for them: the programs stop accepting work and end the process, and whatever
// still runs ends with it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace app {

// A pool that starts a thread whenever work arrives and no thread is free (up to a ceiling, past
// which work queues), and lets threads above `kept` retire after `idle_retire` without work.
class GrowingPool {
public:
    static constexpr std::size_t kMaxThreads = 256;

    GrowingPool(std::size_t kept, std::chrono::milliseconds idle_retire);
    ~GrowingPool();
    GrowingPool(const GrowingPool&) = delete;
    GrowingPool& operator=(const GrowingPool&) = delete;

    // False once the pool stopped accepting; the work is then dropped.
    bool submit(std::function<void()> work);
    // Later submissions are refused; queued and running work goes on by itself.
    void stop_accepting();
    // stop_accepting, then waits until every queued and running piece of work has finished.
    void drain();
    // Threads alive now (running or idle).
    std::size_t threads() const;

private:
    struct State;
    // A pool thread's life; it shares the state, so it may outlive the pool object itself.
    static void thread_main(std::shared_ptr<State> s);
    std::shared_ptr<State> state_;
};

class Runtime {
public:
    static constexpr std::chrono::milliseconds kIdleRetire{10'000};

    // `workers` and `blocking`: threads each pool keeps once started; both grow beyond on demand.
    explicit Runtime(std::size_t workers = 2, std::size_t blocking = 0,
                     std::chrono::milliseconds idle_retire = kIdleRetire);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // False when the runtime no longer accepts work and the work was not queued.
    bool spawn(std::function<void()> task);
    bool spawn_blocking(std::function<void()> work);
    // At exit: refuse new work, wait for none.
    void stop_accepting();
    // Refuses new work and waits for every queued task and piece of work (tests, whose tasks must
    // not outlive what they refer to).
    void shutdown();

    std::size_t task_threads() const;
    std::size_t blocking_threads() const;

private:
    GrowingPool workers_;
    GrowingPool blocking_;
};

}  // namespace app
