// Unbounded multi-producer channel for the non-real-time threads (owner messages, replies, wake-ups).
// A send never blocks; a receive can wait without limit or until a deadline. Closing is explicit:
// after close() sends fail and receivers drain what is left, then see the end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace native_audio {

enum class RecvStatus { Value, Timeout, Closed };

template <typename T>
class Channel {
 public:
  // False when the channel is closed; the value is dropped.
  bool send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  // Waits without limit.
  RecvStatus recv(T& out) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    return take(out);
  }

  template <typename Clock, typename Dur>
  RecvStatus recv_until(T& out, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
    if (items_.empty() && !closed_) return RecvStatus::Timeout;
    return take(out);
  }

  template <typename Rep, typename Per>
  RecvStatus recv_for(T& out, std::chrono::duration<Rep, Per> d) {
    return recv_until(out, std::chrono::steady_clock::now() + d);
  }

  // Never waits.
  RecvStatus try_recv(T& out) {
    std::lock_guard lock(mu_);
    if (items_.empty()) return closed_ ? RecvStatus::Closed : RecvStatus::Timeout;
    out = std::move(items_.front());
    items_.pop_front();
    return RecvStatus::Value;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  RecvStatus take(T& out) {
    if (items_.empty()) return RecvStatus::Closed;
    out = std::move(items_.front());
    items_.pop_front();
    return RecvStatus::Value;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

template <typename T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

template <typename T>
ChannelPtr<T> make_channel() {
  return std::make_shared<Channel<T>>();
}

}  // namespace native_audio
