#include "diagnostics/crash_stack.h"

#include <signal.h>
#include <sys/mman.h>

namespace diagnostics {

namespace {

struct ThreadCrashStack {
    void* base = nullptr;
    bool tried = false;
    ~ThreadCrashStack() {
        if (!base) return;
        // Off before the memory goes, so no late signal lands on a freed stack.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(base, CRASH_STACK_BYTES);
    }
};

thread_local ThreadCrashStack crash_stack;

}  // namespace

bool ensure_crash_stack() {
    ThreadCrashStack& cs = crash_stack;
    if (cs.tried) return cs.base != nullptr;
    cs.tried = true;
    stack_t current{};
    // Someone else (a library, the runtime) already gave this thread one: keep it.
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
    void* mem = ::mmap(nullptr, CRASH_STACK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) return false;
    stack_t st{};
    st.ss_sp = mem;
    st.ss_size = CRASH_STACK_BYTES;
    if (::sigaltstack(&st, nullptr) != 0) {
        ::munmap(mem, CRASH_STACK_BYTES);
        return false;
    }
    cs.base = mem;
    return true;
}

}  // namespace diagnostics
