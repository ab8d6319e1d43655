// The last word of a crashing host: an uncaught exception (std::terminate) or a fatal signal on any
// thread becomes one FATAL "app.panic" record before the previous handler runs as it would have
// without us (printing the exception, dumping core). The hook never stops or changes the crash.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "app/diag_port.h"

namespace app::panic {

// What the crash carried. A fixed text (a thrown string literal, a signal name) and a text made
// at run time (an exception's message) are told apart in the record.
enum class PayloadClass { StaticText, OwnedText, Other };
std::string_view class_word(PayloadClass payload);

inline constexpr std::string_view kNonStringPayload = "<non-string-payload>";
inline constexpr std::string_view kUnknownLocation = "<unknown>";

struct PanicInfo {
    std::string file;        // kUnknownLocation when the crash does not say where it happened
    std::uint32_t line = 0;
    std::string thread;      // empty for an unnamed thread
    PayloadClass payload = PayloadClass::Other;
    std::string text;        // the payload's text; ignored for Other
};

// The four fields of the record: location "file:line", thread ("unnamed" when empty),
// payload_class, and panic_msg (the text scrubbed, or "<non-string-payload>").
DiagFields panic_fields(const PanicInfo& info, DiagPort& diag);

// Classifies what std::terminate is about to report: the exception in flight (or none).
PanicInfo describe_exception(std::exception_ptr error);
// The payload of a fatal signal: a fixed text naming the signal.
PanicInfo describe_signal(int signo);

// Records "app.panic" (level 60) for `info` on the calling thread, taking the thread's name.
void record_panic(DiagPort& diag, PanicInfo info);

// Installs the terminate handler and the fatal-signal handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) in front of the ones installed before, which they keep and call. Once per process.
void install_panic_hook(DiagPort& diag);

}  // namespace app::panic
