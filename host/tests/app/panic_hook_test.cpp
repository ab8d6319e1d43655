// The panic hook: what a crash's record says, and that the crash itself goes on as before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "app/panic_hook.h"
#include "diagnostics/thread_name.h"
#include "shell_fakes.h"

using namespace shell_test;
namespace panic = app::panic;

namespace {

// Writes each record to standard error, where a death test can see it.
class StderrDiag final : public app::DiagPort {
public:
    void init_for_data_dir(const std::filesystem::path&) override {}
    // Builds the whole record first and writes it with one call, so the death test can match it as
    // a single line such as "RECORD 60 app.panic ...". Fields keep the order in which they were
    // given, and a value that is not a string is shown as "?".
    void emit(std::uint8_t level, std::string_view event, std::string_view msg, app::DiagFields fields) override {
        std::string line = "RECORD " + std::to_string(level) + " " + std::string(event) + " " + std::string(msg);
        for (auto& [k, v] : fields) {
            line += " " + k + "=" + (std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "?");
        }
        line += "\n";
        std::fputs(line.c_str(), stderr);
    }
    // Uses the fake's replacement, so a path under /home/ada appears as path#0123456789abcdef and
    // the expected text can be written out in full.
    std::string scrub(std::string_view text) override { return inner.scrub(text); }
    std::string launch_id() override { return "x"; }
    void ingest_web(const std::vector<diagnostics::web_intake::WebRecord>&) override {}
    FakeDiag inner;
};

// Neither text nor derived from std::exception, so a throw of it has no message to report.
struct NotText {};

}  // namespace

TEST(PanicPayload, EachThrownKindIsClassifiedWithItsText) {
    // A literal, an owned string and a standard exception all carry text but differ in class,
    // whereas a number and a plain struct fall into Other.
    struct Case {
        std::function<void()> thrower;
        panic::PayloadClass cls;
        std::string text;
    } cases[] = {
        {[] { throw "index out of range"; }, panic::PayloadClass::StaticText, "index out of range"},
        {[] { throw std::string("bad gen 7"); }, panic::PayloadClass::OwnedText, "bad gen 7"},
        {[] { throw std::runtime_error("failed at /home/ada/x.wav"); }, panic::PayloadClass::OwnedText,
         "failed at /home/ada/x.wav"},
        {[] { throw 42; }, panic::PayloadClass::Other, ""},
        {[] { throw NotText{}; }, panic::PayloadClass::Other, ""},
    };
    for (const auto& c : cases) {
        std::exception_ptr e;
        try {
            c.thrower();
        } catch (...) {
            // A real throw and catch yields the same kind of exception pointer a terminate handler
            // sees. It is stored outside the handler so that it keeps the exception alive for the
            // call below.
            e = std::current_exception();
        }
        auto info = panic::describe_exception(e);
        EXPECT_EQ(info.payload, c.cls) << c.text;
        // For Other the table's empty text is a mere filler, so it is not compared.
        if (c.cls != panic::PayloadClass::Other) { EXPECT_EQ(info.text, c.text); }
    }
    // A null pointer stands for std::terminate called with nothing thrown, and gets a fixed text
    // of its own.
    auto none = panic::describe_exception(nullptr);
    EXPECT_EQ(none.payload, panic::PayloadClass::StaticText);
    EXPECT_EQ(none.text, "terminate called without an active exception");
}

TEST(PanicRecord, FieldsNameLocationThreadClassAndTheScrubbedMessage) {
    FakeDiag diag;
    panic::PanicInfo owned{"host/src/app/setup.cpp", 88, "", panic::PayloadClass::OwnedText, "open /home/ada/lib failed"};
    auto f = panic_fields(owned, diag);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].first, "location");
    EXPECT_EQ(std::get<std::string>(f[0].second), "host/src/app/setup.cpp:88");
    // The empty thread name given above is reported as "unnamed", so the field is present even for
    // threads nobody named.
    EXPECT_EQ(std::get<std::string>(f[1].second), "unnamed");
    EXPECT_EQ(std::get<std::string>(f[2].second), "owned_text");
    // Scrubbing replaces the path alone; the words around it stay readable.
    EXPECT_EQ(std::get<std::string>(f[3].second), "open path#0123456789abcdef failed");

    // With the class Other the text is not passed on: "ignored" must give way to the fixed
    // placeholder.
    panic::PanicInfo other{"<unknown>", 0, "sidecar-watchdog", panic::PayloadClass::Other, "ignored"};
    f = panic_fields(other, diag);
    EXPECT_EQ(std::get<std::string>(f[1].second), "sidecar-watchdog");
    EXPECT_EQ(std::get<std::string>(f[2].second), "other");
    EXPECT_EQ(std::get<std::string>(f[3].second), "<non-string-payload>");
    EXPECT_EQ(panic::class_word(panic::PayloadClass::StaticText), "static_text");
}

TEST(PanicRecord, TheThreadNameComesFromOurRegistry) {
    FakeDiag diag;
    // The name is set on a short-lived thread, so it does not stick to the one running the other
    // tests. The signal is only described, not raised, and the join ensures the record is there
    // before the snapshot is taken.
    std::thread([&] {
        diagnostics::set_current_thread_name("models-heal-startup");
        panic::record_panic(diag, panic::describe_signal(SIGSEGV));
    }).join();
    auto recs = diag.snapshot();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, 60);
    EXPECT_EQ(recs[0].event, "app.panic");
    EXPECT_EQ(recs[0].text("thread"), "models-heal-startup");
    EXPECT_EQ(recs[0].text("payload_class"), "static_text");
    EXPECT_EQ(recs[0].text("panic_msg"), "fatal signal SIGSEGV (invalid memory access)");
}

TEST(PanicHookDeathTest, AnUncaughtExceptionOnAnUnnamedThreadIsRecordedOnceAndStillReported) {
    // The threadsafe style runs the test binary afresh for the dying statement, so the child does
    // not inherit a fork of whatever threads earlier tests left running. The recorder in that
    // statement is static because the hook uses it after the installing call has returned.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern has the record followed directly by the library's own terminate message, so it
    // covers both the content of the record and the fact that normal termination still goes on
    // after the hook.
    EXPECT_DEATH(
        {
            static StderrDiag diag;
            panic::install_panic_hook(diag);
            std::thread([] { throw std::runtime_error("lost /home/ada/take1.wav"); }).join();
        },
        "RECORD 60 app.panic the host panicked location=<unknown>:0 thread=unnamed payload_class=owned_text "
        "panic_msg=lost path#0123456789abcdef\n"
        "terminate called after throwing an instance of 'std::runtime_error'");
}

TEST(PanicHookDeathTest, AFatalSignalIsRecordedAndStillKillsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Checks the cause of death as well as the output: a handler that returned normally or called
    // exit after writing its line would fail the signal condition.
    EXPECT_EXIT(
        {
            static StderrDiag diag;
            panic::install_panic_hook(diag);
            ::raise(SIGSEGV);
        },
        // The handler allocates nothing, so it never goes through the recorder port: it writes its
        // prepared line (the record in the host log is checked with the real recorder elsewhere).
        ::testing::KilledBySignal(SIGSEGV), "\\[panic\\] fatal signal SIGSEGV \\(invalid memory access\\) on thread "
                                             "unnamed\n");
}

TEST(PanicCrashLine, TheFilledLineIsTheRecordersLineWithTheGapsFilled) {
    diagnostics::Event ev;
    ev.launch_id = "0b5d1c2e-1111-4222-8333-444455556666";
    ev.level = 60;
    ev.event = "app.panic";
    ev.msg = panic::kPanicMessage;
    // Produces the expected text through the recorder's own serialiser, so the crash line is
    // compared with what an ordinary record would look like. A change to the record format reaches
    // both sides of the comparison.
    auto shape = [&](std::string ts, std::uint64_t mono, std::uint64_t seq, std::string thread) {
        diagnostics::Event e = ev;
        e.ts = std::move(ts);
        e.mono_ms = mono;
        e.seq = seq;
        e.fields = {{"location", "<unknown>:0"},
                    {"panic_msg", "fatal signal SIGABRT (abort)"},
                    {"payload_class", "static_text"},
                    {"thread", std::move(thread)}};
        return e.to_json_line() + "\n";
    };
    // The template is a normal record whose time, counters and thread hold the gap values. The
    // crash path later replaces just these, which spares it from serialising anything.
    const auto line = panic::make_crash_line(
        shape(std::string(panic::kTsGap), panic::kMonoGap, panic::kSeqGap, std::string(panic::kThreadGap)));
    ASSERT_TRUE(line.ok);
    // The rows cover the extremes: counters of 0 are a single digit, 18446744073709551615 is the
    // largest 64-bit value with 20 digits, and the last thread name needs escapes for its quotes,
    // backslash and tab.
    struct Case {
        std::string ts;
        std::uint64_t mono, seq;
        std::string thread;
    } cases[] = {{"2024-05-01T10:20:30.040Z", 0, 0, "native-audio-stream"},
                 {"2024-05-01T10:20:30.999Z", 123456789, 18446744073709551615ull, "unnamed"},
                 {"1970-01-01T00:00:00.000Z", 7, 9, "odd \"name\" \\ with\ttab"}};
    for (const auto& c : cases) {
        char out[2048];
        const std::size_t n = panic::fill_crash_line(line, out, sizeof out, c.ts, c.mono, c.seq, c.thread);
        // The text is taken by the returned length, so the check does not depend on a terminating
        // zero.
        EXPECT_EQ(std::string(out, n), shape(c.ts, c.mono, c.seq, c.thread)) << c.thread;
    }
    char small[64];
    // A buffer that is too small yields 0, so a caller can tell that there is no line to write and
    // never gets half of one.
    EXPECT_EQ(panic::fill_crash_line(line, small, sizeof small, "t", 1, 2, "x"), 0u) << "a line that does not fit";
    // Neither this line nor the next input contains the gap values, so both are refused through ok
    // and not by an exception.
    EXPECT_FALSE(panic::make_crash_line("{\"ts\":\"no gaps\"}\n").ok);
    EXPECT_FALSE(panic::make_crash_line(std::string(2000, 'x')).ok);
}

namespace {

// The status is the raw value from waitpid and has to be read with WIFSIGNALED and WTERMSIG. Only
// app.panic records from the helper's log are kept, so the size of panics is the number of crashes
// recorded.
struct CrashRun {
    int status = -1;
    std::string err;
    std::vector<app::Json> panics;
};

// Runs the helper and waits up to 20 s; a helper that hangs is killed (status SIGKILL).
CrashRun crash(const std::filesystem::path& dir, const std::string& mode) {
    CrashRun r;
    std::filesystem::create_directories(dir);
    const auto err = dir / "stderr.txt";
    pid_t pid = ::fork();
    if (pid == 0) {
        // Redirected before the exec, since the open descriptor carries over and the helper's own
        // output then lands in the file.
        std::freopen(err.c_str(), "w", stderr);
        ::execl(CRASH_IN_ALLOCATION, CRASH_IN_ALLOCATION, dir.c_str(), mode.c_str(), nullptr);
        ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // With WNOHANG the call returns 0 while the helper is still running and its process id once it
    // has ended, at which point the status is filled in and the loop stops.
    while (::waitpid(pid, &r.status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &r.status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Both files are read only after the helper has been reaped, so nothing is still being written
    // to them.
    std::ifstream e(err);
    r.err.assign(std::istreambuf_iterator<char>(e), {});
    std::ifstream log(dir / "diagnostics" / "sonvex-host.log");
    for (std::string l; std::getline(log, l);) {
        // A line that is not valid JSON is passed over without an exception, and a log that does
        // not exist simply gives no records.
        auto j = app::Json::parse(l, nullptr, false);
        if (!j.is_discarded() && j.value("event", "") == "app.panic") r.panics.push_back(j);
    }
    return r;
}

}  // namespace

TEST(PanicCrashRecord, ACrashInsideAnAllocationRecordsTheRealSignal) {
    struct Case {
        const char* mode;
        int signal;
        const char* text;
    } cases[] = {{"segv", SIGSEGV, "fatal signal SIGSEGV (invalid memory access)"},
                 {"abort", SIGABRT, "fatal signal SIGABRT (abort)"},
                 // Only a handler on its own stack can run once the thread's stack is used up.
                 {"overflow", SIGSEGV, "fatal signal SIGSEGV (invalid memory access)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto dir = unique_test_dir(std::string("crash-") + c.mode);
        CrashRun r = crash(dir, c.mode);
        // A hung helper also ends by a signal, SIGKILL, so the comparison with the expected signal
        // below is what tells a timeout from the intended crash.
        ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status << "\n" << r.err;
        EXPECT_EQ(WTERMSIG(r.status), c.signal) << "the crash must die of its own signal\n" << r.err;
        EXPECT_NE(r.err.find(std::string("[panic] ") + c.text + " on thread crash-helper\n"), std::string::npos) << r.err;
        // One record exactly: a crash that was lost and a crash that was recorded twice both fail
        // here, before the first element is used.
        ASSERT_EQ(r.panics.size(), 1u) << r.err;
        const app::Json& p = r.panics[0];
        std::vector<std::string> keys;
        // Keys are compared in sequence, so a crash record must have the same fields in the same
        // order as listed, not merely contain them.
        for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"ts", "mono_ms", "launch_id", "proc", "gen", "seq", "level", "event",
                                                  "msg", "fields"}));
        EXPECT_EQ(p["level"], "FATAL");
        EXPECT_EQ(p["proc"], "host");
        EXPECT_EQ(p["msg"], "the host panicked");
        // A UUID in text form has 36 characters: 32 hex digits and four hyphens.
        EXPECT_EQ(p["launch_id"].get<std::string>().size(), 36u);
        // The length of a UTC time with milliseconds, such as 2024-05-01T10:20:30.040Z.
        EXPECT_EQ(p["ts"].get<std::string>().size(), 24u);
        EXPECT_EQ(p["fields"]["panic_msg"], c.text);
        EXPECT_EQ(p["fields"]["payload_class"], "static_text");
        EXPECT_EQ(p["fields"]["thread"], "crash-helper");
        EXPECT_EQ(p["fields"]["location"], "<unknown>:0");
        // Reached only when the fatal checks above have passed; a failed one returns earlier and
        // leaves the helper's files in place.
        std::filesystem::remove_all(dir);
    }
}
