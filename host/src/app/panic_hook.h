// The last word of a crashing host: an uncaught exception (std::terminate) or a fatal signal on any
// thread becomes one FATAL "app.panic" record before the previous handler runs as it would have
// without us (printing the exception, dumping core). The hook never stops or changes the crash.
#pragma once

#include <array>
#include <cstddef>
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
// Records "app.panic" for the exception being handled; call it inside a catch block that turns
// the exception into an answer, so a failure that was caught still leaves its record.
void record_caught_panic(DiagPort& diag);

// Installs the terminate handler and the fatal-signal handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) in front of the ones installed before, which they keep and call, and gives the calling
// thread an alternate signal stack. Once per process.
//
// A fatal signal may arrive anywhere, inside the allocator or holding the recorder's lock, so its
// handler runs on the alternate stack, allocates nothing and takes no lock: it writes one
// preformatted line to standard error with write(2), appends the "app.panic" record prepared by
// prepare_crash_record to the host log, and delivers the signal again with its earlier disposition.
void install_panic_hook(DiagPort& diag);

// Prepares the signal handlers' "app.panic" records from the process-wide recorder once it writes
// to its log file (called when the recorder is initialised; later calls do nothing). Before that,
// or when the recorder has no file, a fatal signal leaves only its standard-error line.
void prepare_crash_record();

inline constexpr std::string_view kPanicMessage = "the host panicked";

// The record line for one signal with four gaps filled at crash time: the time, mono_ms, seq and
// the thread's name. Plain bytes, so filling it needs no allocation.
struct CrashLine {
    static constexpr std::size_t kCapacity = 1024;
    std::array<char, kCapacity> text{};
    std::array<std::uint16_t, 4> gap{};  // where ts, mono_ms, seq and thread go, in that order
    std::uint16_t size = 0;
    bool ok = false;
};
// Splits a record line (ending in a line feed) whose ts is kTsGap, mono_ms kMonoGap, seq kSeqGap
// and thread kThreadGap into a CrashLine; ok false when the line does not fit or lacks a gap.
inline constexpr std::string_view kTsGap = "@crash-ts@";
inline constexpr std::uint64_t kMonoGap = 9'999'999'999'999'999'991ULL;
inline constexpr std::uint64_t kSeqGap = 9'999'999'999'999'999'992ULL;
inline constexpr std::string_view kThreadGap = "@crash-thread@";
CrashLine make_crash_line(std::string_view line);
// Fills the gaps into out (cap bytes); the thread's name is escaped for JSON. Answers the length,
// 0 when it does not fit. Safe inside a signal handler.
std::size_t fill_crash_line(const CrashLine& line, char* out, std::size_t cap, std::string_view ts,
                            std::uint64_t mono_ms, std::uint64_t seq, std::string_view thread);

}  // namespace app::panic
