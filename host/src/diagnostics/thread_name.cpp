#include "diagnostics/thread_name.h"

#include <pthread.h>

#include <cstring>

#include "diagnostics/crash_stack.h"
#include "diagnostics/utf8.h"

namespace diagnostics {

namespace {
// The OS keeps 16 bytes including the terminator.
constexpr std::size_t OS_NAME_MAX = 15;
// A plain buffer rather than a string: reading it allocates nothing and needs no thread-local
// constructor, so the crash handler can read it too.
thread_local char full_thread_name[THREAD_NAME_MAX + 1];
thread_local std::size_t full_thread_name_len = 0;

// The longest prefix of text of at most max bytes that does not split a UTF-8 character.
std::size_t prefix_within(std::string_view text, std::size_t max) {
    std::size_t end = 0;
    while (end < text.size()) {
        std::size_t next = end + utf8::char_len(text, end);
        if (next > max) break;
        end = next;
    }
    return end;
}
}  // namespace

std::string os_thread_name(std::string_view full_name) {
    return std::string(full_name.substr(0, prefix_within(full_name, OS_NAME_MAX)));
}

void set_current_thread_name(std::string_view full_name) {
    const std::size_t n = prefix_within(full_name, THREAD_NAME_MAX);
    std::memcpy(full_thread_name, full_name.data(), n);
    full_thread_name[n] = '\0';
    full_thread_name_len = n;
    pthread_setname_np(pthread_self(), os_thread_name(full_name).c_str());
    // A named thread is one of ours for its whole life: give it a stack to report a crash on.
    ensure_crash_stack();
}

std::string current_thread_name() { return std::string(current_thread_name_view()); }

std::string_view current_thread_name_view() { return {full_thread_name, full_thread_name_len}; }

}  // namespace diagnostics
