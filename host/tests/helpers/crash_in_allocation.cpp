// A program that crashes inside an allocation, for the panic hook's tests. It replaces malloc with
// one that holds a lock of its own around the real allocator, the way an allocator holds its
// arena lock; when told to, it crashes while holding it. A crash handler that allocated would wait
// on that lock for ever. Usage: crash_in_allocation DATA_DIR segv|abort|overflow
//
//   segv      SIGSEGV inside malloc (a write through a null pointer)
//   abort     abort() inside malloc, as the allocator does when it finds its heap corrupt
//   overflow  SIGSEGV from a stack overflow (the handler needs its alternate stack)
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/diag_port.h"
#include "app/panic_hook.h"
#include "diagnostics/thread_name.h"

extern "C" void* __libc_malloc(std::size_t size);

namespace {

pthread_mutex_t g_alloc_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_crash{0};  // 0 none, 1 segv, 2 abort

// Never returns, on purpose: it runs until the stack is gone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int recurse(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    return recurse(depth + 1) + frame[0];
}
#pragma GCC diagnostic pop

}  // namespace

extern "C" void* malloc(std::size_t size) {
    pthread_mutex_lock(&g_alloc_lock);
    if (const int crash = g_crash.load(std::memory_order_relaxed)) {
        if (crash == 2) std::abort();
        *static_cast<volatile int*>(nullptr) = 1;
    }
    void* p = __libc_malloc(size);
    pthread_mutex_unlock(&g_alloc_lock);
    return p;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: crash_in_allocation DATA_DIR segv|abort|overflow\n", stderr);
        return 2;
    }
    const std::string mode = argv[2];
    app::DiagPort& diag = app::global_diag();
    app::panic::install_panic_hook(diag);
    diag.init_for_data_dir(argv[1]);
    diagnostics::set_current_thread_name("crash-helper");
    // Another thread, as in the host: the process is multi-threaded when it crashes.
    std::thread([] { for (;;) pause(); }).detach();

    if (mode == "overflow") return recurse(0);
    g_crash.store(mode == "abort" ? 2 : 1);
    void* p = std::malloc(64);
    std::printf("%p\n", p);
    return 0;
}
