// Thread names. Linux keeps at most 15 bytes of a thread's name, so the full name lives in our
// own per-thread registry and the OS is given a shortened copy (cut on a character boundary).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace diagnostics {

// Longest full name kept (longer names are cut at a character boundary).
inline constexpr std::size_t THREAD_NAME_MAX = 127;

// Names the calling thread: full name kept for current_thread_name, OS name shortened. The
// thread also gets its alternate signal stack (crash_stack.h).
void set_current_thread_name(std::string_view full_name);
// The full name given by set_current_thread_name, or the empty text for an unnamed thread.
std::string current_thread_name();
// The same without a copy; allocates nothing, so a signal handler may call it.
std::string_view current_thread_name_view();
// The name handed to the OS for full_name: at most 15 bytes, never splitting a UTF-8 character.
std::string os_thread_name(std::string_view full_name);

}  // namespace diagnostics
