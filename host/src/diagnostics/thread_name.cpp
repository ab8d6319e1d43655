#include "diagnostics/thread_name.h"

#include <pthread.h>

#include "diagnostics/utf8.h"

namespace diagnostics {

namespace {
// The OS keeps 16 bytes including the terminator.
constexpr std::size_t OS_NAME_MAX = 15;
thread_local std::string full_thread_name;
}  // namespace

std::string os_thread_name(std::string_view full_name) {
    std::size_t end = 0;
    while (end < full_name.size()) {
        std::size_t next = end + utf8::char_len(full_name, end);
        if (next > OS_NAME_MAX) break;
        end = next;
    }
    return std::string(full_name.substr(0, end));
}

void set_current_thread_name(std::string_view full_name) {
    full_thread_name.assign(full_name);
    pthread_setname_np(pthread_self(), os_thread_name(full_name).c_str());
}

std::string current_thread_name() { return full_thread_name; }

}  // namespace diagnostics
