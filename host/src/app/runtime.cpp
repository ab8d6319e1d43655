#include "app/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>

namespace app {

struct Runtime::Impl {
    Impl(std::size_t w, std::size_t b) : workers(w), blocking(b) {}
    asio::thread_pool workers;
    asio::thread_pool blocking;
    std::atomic<bool> stopped{false};
};

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : impl_(std::make_unique<Impl>(workers, blocking)) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::spawn(std::function<void()> task) {
    if (impl_->stopped.load()) return false;
    asio::post(impl_->workers, std::move(task));
    return true;
}

bool Runtime::spawn_blocking(std::function<void()> work) {
    if (impl_->stopped.load()) return false;
    asio::post(impl_->blocking, std::move(work));
    return true;
}

void Runtime::shutdown() {
    if (impl_->stopped.load()) return;
    // Workers first: a task may still hand work to the blocking pool while it finishes.
    impl_->workers.join();
    impl_->blocking.join();
    impl_->stopped.store(true);
}

}  // namespace app
