// Work that may wait on the file system without end (a file on a mount that
// stopped answering) runs on a thread of its own while the request that needs
// it waits a limited time: past it the request answers and frees its thread,
// and the work ends whenever it ends. At most `per_key` pieces of work of one
// key (a library: a mount that hangs takes its whole library) and `total` in
// all are under way at once; past that new work is refused at once, so requests
// for files that never answer hold neither threads nor memory without bound,
// and the other libraries keep being served.
#pragma once
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace sidecar {

class BoundedWork {
 public:
  enum class Refusal { TimedOut, Busy };

  BoundedWork(unsigned per_key, unsigned total) : per_key_(per_key), total_(total) {}
  // Waits for the work under way: it may still use what its owner owns.
  ~BoundedWork();
  BoundedWork(const BoundedWork&) = delete;
  BoundedWork& operator=(const BoundedWork&) = delete;

  // Runs `work` aside and waits for its result up to `limit`. A result that
  // comes later is dropped (T's destructor releases what it holds). What the
  // work throws is thrown here.
  template <class T>
  std::expected<T, Refusal> run(const std::string& key, std::function<T()> work, std::chrono::milliseconds limit);

 private:
  // Starts `body` on a thread of its own, then, once the body and what it holds are gone and its
  // place is free again, `publish`: a waiter that hears of the result finds the place free. False
  // when too much is under way or no thread can be made.
  bool start(const std::string& key, std::function<void()> body, std::function<void()> publish);

  const unsigned per_key_, total_;
  std::mutex mu_;
  std::condition_variable idle_;
  unsigned outstanding_ = 0;
  std::map<std::string, unsigned> by_key_;
};

template <class T>
std::expected<T, BoundedWork::Refusal> BoundedWork::run(const std::string& key, std::function<T()> work,
                                                        std::chrono::milliseconds limit) {
  struct Slot {
    std::mutex mu;
    std::condition_variable done;
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
  };
  auto slot = std::make_shared<Slot>();
  const bool started = start(
      key,
      [slot, work = std::move(work)] {
        std::optional<T> value;
        std::exception_ptr error;
        try {
          value.emplace(work());
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard lock(slot->mu);
        slot->value = std::move(value);
        slot->error = error;
      },
      [slot] {
        std::lock_guard lock(slot->mu);
        slot->finished = true;
        slot->done.notify_all();
      });
  if (!started) return std::unexpected(Refusal::Busy);
  std::unique_lock lock(slot->mu);
  if (!slot->done.wait_for(lock, limit, [&] { return slot->finished; })) return std::unexpected(Refusal::TimedOut);
  if (slot->error) std::rethrow_exception(slot->error);
  return std::move(*slot->value);
}

}  // namespace sidecar
