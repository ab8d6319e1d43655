// An alternate signal stack for the calling thread, so a crash handler still runs when the thread
// dies of a stack overflow. Linux does not hand one to new threads: each thread that wants one
// calls ensure_crash_stack (named threads do so when they take their name). The stack is released
// when the thread ends.
#pragma once

#include <cstddef>

namespace diagnostics {

inline constexpr std::size_t CRASH_STACK_BYTES = 64 * 1024;

// Installs the calling thread's alternate signal stack once; later calls do nothing. False when
// it could not be made (the thread then crashes on its own stack, as before).
bool ensure_crash_stack();

}  // namespace diagnostics
