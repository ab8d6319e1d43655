// Background work (indexing, analysis, index checks) runs below the threads that
// answer requests, so a busy machine slows indexing down before it delays "/ping"
// or the page. Threads started from a lowered thread inherit its priority.
#pragma once

#include <functional>

namespace sidecar {

inline constexpr int kBackgroundNice = 10;

// Lowers the calling thread (only that thread) to kBackgroundNice; a failure leaves it as it was.
void lower_this_thread_priority();

// Runs `work` on a thread of its own at kBackgroundNice and waits for it to end. A lowered thread
// cannot be raised again without privilege, and even an idle one must be given the processor to
// end: on a busy machine that held the end of the process for up to a second after its stop. So
// no lowered thread outlives its work. When no thread can be made, `work` runs on the caller's.
void run_at_background_priority(const std::function<void()>& work);

}  // namespace sidecar
