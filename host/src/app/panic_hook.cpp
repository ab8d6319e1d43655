#include "app/panic_hook.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "diagnostics/thread_name.h"

namespace app::panic {

namespace {

DiagPort* g_diag = nullptr;
std::terminate_handler g_prev_terminate = nullptr;

struct SignalSlot {
    int signo;
    const char* text;
    struct sigaction previous;
};
std::array<SignalSlot, 5> g_signals = {{{SIGSEGV, "fatal signal SIGSEGV (invalid memory access)", {}},
                                        {SIGBUS, "fatal signal SIGBUS (bus error)", {}},
                                        {SIGFPE, "fatal signal SIGFPE (arithmetic fault)", {}},
                                        {SIGILL, "fatal signal SIGILL (illegal instruction)", {}},
                                        {SIGABRT, "fatal signal SIGABRT (abort)", {}}}};

// A terminate handler ends in abort(), which raises SIGABRT: that crash is already recorded.
thread_local bool t_recording = false;

// Bounds how long a record may take inside a signal handler: if the crash happened while this
// thread held the recorder's lock, the record would never finish, and a hung host is worse than
// a missing record. SIGALRM's default action ends the process.
constexpr unsigned kSignalRecordLimitS = 3;

void on_terminate() {
    if (!t_recording && g_diag) {
        t_recording = true;
        try {
            record_panic(*g_diag, describe_exception(std::current_exception()));
        } catch (...) {
        }
    }
    // The previous handler prints the exception and aborts; t_recording stays set so the abort's
    // signal is not recorded a second time.
    if (g_prev_terminate) g_prev_terminate();
    std::abort();
}

void on_fatal_signal(int signo, siginfo_t* info, void* context) {
    SignalSlot* slot = nullptr;
    for (auto& s : g_signals) {
        if (s.signo == signo) slot = &s;
    }
    if (!t_recording && g_diag) {
        t_recording = true;
        ::alarm(kSignalRecordLimitS);
        try {
            record_panic(*g_diag, describe_signal(signo));
        } catch (...) {
        }
        ::alarm(0);
    }
    if (!slot) return;
    const struct sigaction& prev = slot->previous;
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
        prev.sa_sigaction(signo, info, context);
        return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler) {
        prev.sa_handler(signo);
        return;
    }
    // Back to the earlier disposition and deliver again: a fault re-executes the faulting
    // instruction, a raised signal stays pending until this handler returns.
    ::sigaction(signo, &prev, nullptr);
    if (signo != SIGSEGV && signo != SIGBUS && signo != SIGILL && signo != SIGFPE) ::raise(signo);
    else if (info && info->si_code <= 0) ::raise(signo);  // sent by kill(), not by a fault
}

}  // namespace

std::string_view class_word(PayloadClass payload) {
    switch (payload) {
        case PayloadClass::StaticText: return "static_text";
        case PayloadClass::OwnedText: return "owned_text";
        case PayloadClass::Other: return "other";
    }
    return "other";
}

DiagFields panic_fields(const PanicInfo& info, DiagPort& diag) {
    std::string msg = info.payload == PayloadClass::Other ? std::string(kNonStringPayload) : diag.scrub(info.text);
    return {{"location", info.file + ":" + std::to_string(info.line)},
            {"thread", info.thread.empty() ? std::string("unnamed") : info.thread},
            {"payload_class", std::string(class_word(info.payload))},
            {"panic_msg", std::move(msg)}};
}

PanicInfo describe_exception(std::exception_ptr error) {
    PanicInfo info;
    info.file = std::string(kUnknownLocation);
    if (!error) {
        info.payload = PayloadClass::StaticText;
        info.text = "terminate called without an active exception";
        return info;
    }
    try {
        std::rethrow_exception(error);
    } catch (const char* text) {
        info.payload = PayloadClass::StaticText;
        info.text = text ? text : "";
    } catch (const std::string& text) {
        info.payload = PayloadClass::OwnedText;
        info.text = text;
    } catch (const std::exception& e) {
        info.payload = PayloadClass::OwnedText;
        info.text = e.what();
    } catch (...) {
        info.payload = PayloadClass::Other;
    }
    return info;
}

PanicInfo describe_signal(int signo) {
    PanicInfo info;
    info.file = std::string(kUnknownLocation);
    info.payload = PayloadClass::StaticText;
    info.text = "fatal signal " + std::to_string(signo);
    for (const auto& s : g_signals) {
        if (s.signo == signo) info.text = s.text;
    }
    return info;
}

void record_panic(DiagPort& diag, PanicInfo info) {
    info.thread = diagnostics::current_thread_name();
    diag.emit(kLevelFatal, "app.panic", "the host panicked", panic_fields(info, diag));
}

void install_panic_hook(DiagPort& diag) {
    if (g_diag) return;
    g_diag = &diag;
    g_prev_terminate = std::set_terminate(on_terminate);
    for (auto& slot : g_signals) {
        struct sigaction sa {};
        sa.sa_sigaction = on_fatal_signal;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ::sigaction(slot.signo, &sa, &slot.previous);
    }
}

}  // namespace app::panic
