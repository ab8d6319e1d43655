// Thread names. Linux keeps at most 15 bytes of a thread's name, so the full name lives in our
// own per-thread registry and the OS is given a shortened copy (cut on a character boundary).
#pragma once

#include <string>
#include <string_view>

namespace diagnostics {

// Names the calling thread: full name kept for current_thread_name, OS name shortened.
void set_current_thread_name(std::string_view full_name);
// The full name given by set_current_thread_name, or the empty text for an unnamed thread.
std::string current_thread_name();
// The name handed to the OS for full_name: at most 15 bytes, never splitting a UTF-8 character.
std::string os_thread_name(std::string_view full_name);

}  // namespace diagnostics
