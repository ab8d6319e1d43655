/*
 * Turns an uncaught exception or a fatal signal into a crash record, then hands the crash to the
 * handler that was there before. The terminate path may allocate, so it builds its record through
 * record_panic and the DiagPort. The signal path only fills gaps in lines that
 * prepare_crash_record stored in g_crash beforehand, and g_crash_ready tells it whether they
 * exist. t_recording is shared by both paths and keeps one thread from recording the same crash
 * twice.
 */
#include "app/panic_hook.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "diagnostics/crash_stack.h"
#include "diagnostics/global.h"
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
// A slot's position is also the index of its line in g_crash.lines, so both arrays must keep the
// same length and order.
std::array<SignalSlot, 5> g_signals = {{{SIGSEGV, "fatal signal SIGSEGV (invalid memory access)", {}},
                                        {SIGBUS, "fatal signal SIGBUS (bus error)", {}},
                                        {SIGFPE, "fatal signal SIGFPE (arithmetic fault)", {}},
                                        {SIGILL, "fatal signal SIGILL (illegal instruction)", {}},
                                        {SIGABRT, "fatal signal SIGABRT (abort)", {}}}};

// A terminate handler ends in abort(), which raises SIGABRT: that crash is already recorded.
thread_local bool t_recording = false;

// What a signal handler needs to append its record, made before any crash. Written once by the
// thread that prepares it, then published through g_crash_ready.
struct CrashRecordState {
    std::array<char, 4096> log_path{};
    diagnostics::Recorder* recorder = nullptr;
    std::chrono::steady_clock::time_point started;
    std::array<CrashLine, 5> lines;  // one per g_signals slot
};
CrashRecordState g_crash;
std::atomic<bool> g_crash_ready{false};
std::atomic<bool> g_crash_preparing{false};

// Appends text to buf at n without passing cap; answers the new length.
std::size_t put(char* buf, std::size_t n, std::size_t cap, std::string_view text) {
    for (char c : text) {
        if (n >= cap) break;
        buf[n++] = c;
    }
    return n;
}

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t w = ::write(fd, data, size);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        data += w;
        size -= static_cast<std::size_t>(w);
    }
}

// Everything here is async-signal-safe: no allocation, no lock, only write, open, close,
// clock_gettime and lock-free atomics.
void write_crash(std::size_t slot_index, const char* text) {
    std::string_view thread = diagnostics::current_thread_name_view();
    if (thread.empty()) thread = "unnamed";

    char buf[CrashLine::kCapacity + 256];
    // The cap of sizeof buf - 1 keeps one byte free, so the line feed below fits even when the
    // text was cut.
    std::size_t n = put(buf, 0, sizeof buf - 1, "[panic] ");
    n = put(buf, n, sizeof buf - 1, text);
    n = put(buf, n, sizeof buf - 1, " on thread ");
    n = put(buf, n, sizeof buf - 1, thread);
    buf[n++] = '\n';
    write_all(STDERR_FILENO, buf, n);

    // The acquire load pairs with the release store in prepare_crash_record, so true means all of
    // g_crash can be read. An index equal to the array size stands for a signal outside the table,
    // which has no prepared line.
    if (!g_crash_ready.load(std::memory_order_acquire) || slot_index >= g_crash.lines.size()) return;
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    char ts[diagnostics::RFC3339_MAX];
    // A clock set before 1970 is recorded as the epoch with zero milliseconds. Otherwise
    // nanoseconds are cut down: 123'456'789 becomes 123.
    const std::int64_t secs = wall.tv_sec < 0 ? 0 : wall.tv_sec;
    const auto millis = wall.tv_sec < 0 ? 0u : static_cast<std::uint32_t>(wall.tv_nsec / 1'000'000);
    const std::size_t ts_len = diagnostics::rfc3339_utc_into(ts, secs, millis);
    const auto mono = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           g_crash.started);
    const std::uint64_t seq = g_crash.recorder->take_seq();
    n = fill_crash_line(g_crash.lines[slot_index], buf, sizeof buf, std::string_view(ts, ts_len),
                        mono.count() < 0 ? 0 : static_cast<std::uint64_t>(mono.count()), seq, thread);
    if (n == 0) return;
    // Without O_CREAT a log that was removed is not created again; O_APPEND puts the record at the
    // end whatever other descriptors have written.
    int fd = ::open(g_crash.log_path.data(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    write_all(fd, buf, n);
    ::close(fd);
}

void on_terminate() {
    if (!t_recording && g_diag) {
        // Set before recording, so a fatal signal raised inside record_panic on this thread does
        // not start a second record.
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
    // Restored before the chained handler runs, so it sees the errno of the interrupted code, not
    // one left by open or write.
    const int saved_errno = errno;
    SignalSlot* slot = nullptr;
    std::size_t index = g_signals.size();
    for (std::size_t i = 0; i < g_signals.size(); ++i) {
        if (g_signals[i].signo == signo) {
            slot = &g_signals[i];
            index = i;
        }
    }
    // Another fatal signal on this thread, even one raised while write_crash runs, skips the
    // record and goes on to the earlier handling.
    if (!t_recording) {
        t_recording = true;
        write_crash(index, slot ? slot->text : "fatal signal");
    }
    errno = saved_errno;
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
    // Of the five signals SIGABRT takes this branch: it has no faulting instruction that would
    // bring it back.
    if (signo != SIGSEGV && signo != SIGBUS && signo != SIGILL && signo != SIGFPE) ::raise(signo);
    else if (info && info->si_code <= 0) ::raise(signo);  // sent by kill(), not by a fault
}

// Digits of v into buf (at least 20 bytes); answers the count.
std::size_t decimal(char* buf, std::uint64_t v) {
    // Twenty digits hold the largest 64-bit value, 18446744073709551615, so to_chars cannot run
    // out of room.
    auto res = std::to_chars(buf, buf + 20, v);
    return static_cast<std::size_t>(res.ptr - buf);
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
    // An exception_ptr cannot be inspected directly, so it is rethrown and sorted by the catch
    // clause that matches its type.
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
    // Stands for a signal outside the table, so 15 gives "fatal signal 15"; a table match replaces
    // it.
    info.text = "fatal signal " + std::to_string(signo);
    for (const auto& s : g_signals) {
        if (s.signo == signo) info.text = s.text;
    }
    return info;
}

void record_panic(DiagPort& diag, PanicInfo info) {
    info.thread = diagnostics::current_thread_name();
    diag.emit(kLevelFatal, "app.panic", kPanicMessage, panic_fields(info, diag));
}

void record_caught_panic(DiagPort& diag) { record_panic(diag, describe_exception(std::current_exception())); }

CrashLine make_crash_line(std::string_view line) {
    CrashLine out;
    // The check counts the markers too, so a line can be refused although its text without them
    // would fit. It also keeps each offset within 1024, which fits the 16-bit fields.
    if (line.size() > out.text.size()) return out;
    char mono[24], seq[24];
    const std::string_view gaps[4] = {kTsGap, std::string_view(mono, decimal(mono, kMonoGap)),
                                      std::string_view(seq, decimal(seq, kSeqGap)), kThreadGap};
    std::size_t from = 0, size = 0;
    // Each search starts behind the previous marker, so the markers must appear in the order ts,
    // mono_ms, seq, thread. The text is stored without them and gap holds offsets into that
    // shorter text: for "A@crash-ts@B", at is 1, gap[0] becomes 1 and from moves to 11, so "B"
    // directly follows "A".
    for (std::size_t g = 0; g < 4; ++g) {
        const std::size_t at = line.find(gaps[g], from);
        if (at == std::string_view::npos) return out;
        std::memcpy(out.text.data() + size, line.data() + from, at - from);
        size += at - from;
        out.gap[g] = static_cast<std::uint16_t>(size);
        from = at + gaps[g].size();
    }
    std::memcpy(out.text.data() + size, line.data() + from, line.size() - from);
    size += line.size() - from;
    out.size = static_cast<std::uint16_t>(size);
    out.ok = true;
    return out;
}

std::size_t fill_crash_line(const CrashLine& line, char* out, std::size_t cap, std::string_view ts,
                            std::uint64_t mono_ms, std::uint64_t seq, std::string_view thread) {
    if (!line.ok) return 0;
    std::size_t n = 0, from = 0;
    auto copy = [&](std::size_t to) {
        n = put(out, n, cap, std::string_view(line.text.data() + from, to - from));
        from = to;
    };
    char digits[24];
    copy(line.gap[0]);
    n = put(out, n, cap, ts);
    copy(line.gap[1]);
    n = put(out, n, cap, std::string_view(digits, decimal(digits, mono_ms)));
    copy(line.gap[2]);
    n = put(out, n, cap, std::string_view(digits, decimal(digits, seq)));
    copy(line.gap[3]);
    // The escape callback captures nothing and gets only a context pointer, so the output position
    // travels through Sink and is copied back afterwards.
    struct Sink {
        char* out;
        std::size_t n, cap;
    } sink{out, n, cap};
    diagnostics::event::json_escape_to(
        thread,
        [](void* ctx, std::string_view piece) {
            auto* k = static_cast<Sink*>(ctx);
            k->n = put(k->out, k->n, k->cap, piece);
        },
        &sink);
    n = sink.n;
    copy(line.size);
    // put stops silently at cap, so n equal to cap may mean a cut line. It counts as not fitting,
    // even after an exact fill.
    return n >= cap ? 0 : n;
}

void prepare_crash_record() {
    // The claim is not given back: after a call that returns early below, later calls return here.
    // The recorder must therefore have its open log file first.
    if (g_crash_ready.load(std::memory_order_acquire) || g_crash_preparing.exchange(true)) return;
    diagnostics::global::DiagState* state = diagnostics::global::DIAG_mut();
    if (!state || state->disabled) return;
    auto* file = dynamic_cast<diagnostics::sink::FileSink*>(state->recorder.sink().get());
    if (!file || file->open_failed()) return;
    const std::string path = file->path().string();
    if (path.size() + 1 > g_crash.log_path.size()) return;
    std::memcpy(g_crash.log_path.data(), path.c_str(), path.size() + 1);
    diagnostics::Recorder& rec = state->recorder;
    for (std::size_t i = 0; i < g_signals.size(); ++i) {
        // These values are markers that make_crash_line finds and cuts out. Building and
        // formatting an event allocates, so it happens here and not in the handler.
        diagnostics::Event ev;
        ev.ts = std::string(kTsGap);
        ev.mono_ms = kMonoGap;
        ev.seq = kSeqGap;
        ev.launch_id = rec.launch_id();
        ev.proc = rec.proc();
        ev.gen = rec.gen();
        ev.level = kLevelFatal;
        ev.event = "app.panic";
        ev.msg = kPanicMessage;
        ev.fields = {{"location", std::string(kUnknownLocation) + ":0"},
                     {"panic_msg", diagnostics::global::scrub(g_signals[i].text)},
                     {"payload_class", std::string(class_word(PayloadClass::StaticText))},
                     {"thread", std::string(kThreadGap)}};
        g_crash.lines[i] = make_crash_line(ev.to_json_line() + "\n");
    }
    // The handler calls take_seq through this pointer, so the recorder must stay alive as long as
    // signals are handled.
    g_crash.recorder = &rec;
    g_crash.started = rec.started();
    g_crash_ready.store(true, std::memory_order_release);
}

void install_panic_hook(DiagPort& diag) {
    // A second install would save on_terminate and on_fatal_signal as their own predecessors, and
    // each would then call itself without end.
    if (g_diag) return;
    g_diag = &diag;
    diagnostics::ensure_crash_stack();
    g_prev_terminate = std::set_terminate(on_terminate);
    for (auto& slot : g_signals) {
        struct sigaction sa {};
        sa.sa_sigaction = on_fatal_signal;
        // SA_ONSTACK lets the handler run after a stack overflow, when the normal stack has no
        // room left; SA_SIGINFO supplies the si_code that on_fatal_signal tests.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        ::sigaction(slot.signo, &sa, &slot.previous);
    }
}

}  // namespace app::panic
