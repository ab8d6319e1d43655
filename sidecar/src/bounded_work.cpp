#include "bounded_work.h"

#include <system_error>
#include <thread>

namespace sidecar {

BoundedWork::~BoundedWork() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return outstanding_ == 0; });
}

bool BoundedWork::start(const std::string& key, std::function<void()> body, std::function<void()> publish) {
  std::lock_guard lock(mu_);
  unsigned& mine = by_key_[key];
  auto refuse = [&] {
    if (mine == 0) by_key_.erase(key);
    return false;
  };
  if (outstanding_ >= total_ || mine >= per_key_) return refuse();
  try {
    std::thread([this, key, body = std::move(body), publish = std::move(publish)]() mutable {
      body();
      body = nullptr;  // what it holds goes before its owner may
      {
        std::lock_guard done(mu_);
        if (--by_key_[key] == 0) by_key_.erase(key);
        --outstanding_;
        idle_.notify_all();
      }
      // `publish` holds only the waiter's slot, which outlives the owner safely.
      publish();
    }).detach();
  } catch (const std::system_error&) {
    return refuse();
  }
  ++mine;
  ++outstanding_;
  return true;
}

}  // namespace sidecar
