// The asynchronous runtime: a few worker threads for command tasks and a larger blocking pool for
// waits and file work, so a slow file system never holds a worker.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace app {

class Runtime {
public:
    Runtime(std::size_t workers = 2, std::size_t blocking = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // False when the runtime has shut down and the work was not queued.
    bool spawn(std::function<void()> task);
    bool spawn_blocking(std::function<void()> work);
    // Waits for every queued task and stops the threads; later spawns are dropped.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace app
