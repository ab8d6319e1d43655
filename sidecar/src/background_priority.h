// Background work (indexing, analysis, index checks) runs below the threads that
// answer requests, so a busy machine slows indexing down before it delays "/ping"
// or the page. Threads started from a lowered thread inherit its priority.
#pragma once

namespace sidecar {

inline constexpr int kBackgroundNice = 10;

// Lowers the calling thread (only that thread) to kBackgroundNice; a failure leaves it as it was.
void lower_this_thread_priority();

}  // namespace sidecar
