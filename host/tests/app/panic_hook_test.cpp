// The panic hook: what a crash's record says, and that the crash itself goes on as before.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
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
    void emit(std::uint8_t level, std::string_view event, std::string_view msg, app::DiagFields fields) override {
        std::string line = "RECORD " + std::to_string(level) + " " + std::string(event) + " " + std::string(msg);
        for (auto& [k, v] : fields) {
            line += " " + k + "=" + (std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "?");
        }
        line += "\n";
        std::fputs(line.c_str(), stderr);
    }
    std::string scrub(std::string_view text) override { return inner.scrub(text); }
    std::string launch_id() override { return "x"; }
    void ingest_web(const std::vector<diagnostics::web_intake::WebRecord>&) override {}
    FakeDiag inner;
};

struct NotText {};

}  // namespace

TEST(PanicPayload, EachThrownKindIsClassifiedWithItsText) {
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
            e = std::current_exception();
        }
        auto info = panic::describe_exception(e);
        EXPECT_EQ(info.payload, c.cls) << c.text;
        if (c.cls != panic::PayloadClass::Other) EXPECT_EQ(info.text, c.text);
    }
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
    EXPECT_EQ(std::get<std::string>(f[1].second), "unnamed");
    EXPECT_EQ(std::get<std::string>(f[2].second), "owned_text");
    EXPECT_EQ(std::get<std::string>(f[3].second), "open path#0123456789abcdef failed");

    panic::PanicInfo other{"<unknown>", 0, "sidecar-watchdog", panic::PayloadClass::Other, "ignored"};
    f = panic_fields(other, diag);
    EXPECT_EQ(std::get<std::string>(f[1].second), "sidecar-watchdog");
    EXPECT_EQ(std::get<std::string>(f[2].second), "other");
    EXPECT_EQ(std::get<std::string>(f[3].second), "<non-string-payload>");
    EXPECT_EQ(panic::class_word(panic::PayloadClass::StaticText), "static_text");
}

TEST(PanicRecord, TheThreadNameComesFromOurRegistry) {
    FakeDiag diag;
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
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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
    EXPECT_EXIT(
        {
            static StderrDiag diag;
            panic::install_panic_hook(diag);
            ::raise(SIGSEGV);
        },
        ::testing::KilledBySignal(SIGSEGV), "RECORD 60 app.panic the host panicked .*payload_class=static_text "
                                             "panic_msg=fatal signal SIGSEGV");
}
