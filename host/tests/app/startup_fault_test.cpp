/*
 * Exercises how a launch failure is published and how a fatal one ends the process. One published
 * fault goes four ways: a line on stderr, a diagnostic record, an event for the page, and a state
 * object that can be read later. The publishing tests capture stderr around the call and then
 * compare what each of these received. The fatal path takes no application, just a diagnostics
 * sink and a callback that shows the alert, so it is run in a child process and judged by exit
 * code and stderr.
 */
#include <gtest/gtest.h>

#include "app/startup_fault.h"
#include "shell_fakes.h"

using namespace shell_test;
using app::startup_fault::FaultKind;

TEST(StartupFault, NothingPublishedMeansNoFault) {
    app::startup_fault::State s;
    EXPECT_FALSE(s.get().has_value());
}

TEST(StartupFault, PublishScrubsOnceAndEverySinkCarriesTheScrubbedDetail) {
    TestApp t(app::ShellDirs{std::filesystem::path("/x"), std::filesystem::path("/y")});
    app::startup_fault::State state;
    ::testing::internal::CaptureStderr();
    // The whole path in the detail is replaced by one reference, while the words before it stay,
    // and the same scrubbed text must turn up in all four places.
    app::startup_fault::publish(t.application, state, FaultKind::ResourcesMissing,
                                "cannot locate /home/ada/Apps/sonvex");
    std::string err = ::testing::internal::GetCapturedStderr();
    const std::string scrubbed = "cannot locate path#0123456789abcdef";

    EXPECT_EQ(err, "[startup-fault] kind=resources_missing detail=" + scrubbed + "\n");
    auto recs = t.diag.snapshot();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].event, "startup.fault");
    EXPECT_EQ(recs[0].level, 50);
    EXPECT_EQ(recs[0].msg, "launch failure surfaced");
    EXPECT_EQ(recs[0].text("kind"), "resources_missing");
    EXPECT_EQ(recs[0].text("detail"), scrubbed);
    ASSERT_TRUE(state.get().has_value());
    EXPECT_EQ(state.get()->detail, scrubbed);
    auto events = t.events.snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "startup:fault");
    // Comparing the dumped text also pins the member order, and shows that data_folder and reason
    // are left out when the caller passes neither.
    EXPECT_EQ(events[0].payload.dump(), R"({"kind":"resources_missing","detail":")" + scrubbed + R"("})");
}

TEST(StartupFault, TheDataFolderAndTheServicesReasonGoToThePageAloneAsTheyAre) {
    TestApp t(app::ShellDirs{std::filesystem::path("/x"), std::filesystem::path("/y")});
    app::startup_fault::State state;
    ::testing::internal::CaptureStderr();
    // The last two arguments are the data folder and the service's reason. The event carries both
    // unscrubbed, but its detail is scrubbed like everywhere else.
    app::startup_fault::publish(t.application, state, FaultKind::SidecarStartFailed,
                                "data folder unusable: /home/ada/.local/share/sonvex is a file",
                                "/home/ada/.local/share/sonvex",
                                "data folder unusable: /home/ada/.local/share/sonvex: it is a file, not a folder");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("/home/ada"), std::string::npos) << err;
    auto recs = t.diag.snapshot();
    ASSERT_EQ(recs.size(), 1u);
    // A null pointer means that the record has no such field.
    EXPECT_EQ(recs[0].field("data_folder"), nullptr);
    EXPECT_EQ(recs[0].field("reason"), nullptr);
    auto events = t.events.snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["detail"], "data folder unusable: path#0123456789abcdef is a file");
    EXPECT_EQ(events[0].payload["data_folder"], "/home/ada/.local/share/sonvex");
    EXPECT_EQ(events[0].payload["reason"], "data folder unusable: /home/ada/.local/share/sonvex: it is a file, not a folder");
    EXPECT_EQ(state.get()->to_json(), events[0].payload) << "the page finds it when it asks, too";
}

TEST(StartupFault, TheLatestPublicationWins) {
    TestApp t(app::ShellDirs{std::filesystem::path("/x"), std::filesystem::path("/y")});
    app::startup_fault::State state;
    ::testing::internal::CaptureStderr();
    app::startup_fault::publish(t.application, state, FaultKind::ResourcesMissing, "first");
    app::startup_fault::publish(t.application, state, FaultKind::SidecarStartFailed, "second");
    ::testing::internal::GetCapturedStderr();
    // The state holds one fault, so the second call replaces the first, whereas events and records
    // add up to two.
    EXPECT_EQ(state.get(), (app::startup_fault::Fault{FaultKind::SidecarStartFailed, "second"}));
    auto events = t.events.snapshot();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload["kind"], "sidecar_start_failed");
    EXPECT_EQ(t.diag.snapshot().size(), 2u);
}

TEST(StartupFault, FatalAlertTextIsTheSentenceABlankLineAndTheDetail) {
    std::string text = app::startup_fault::fatal_alert_text("could not build the application: boom");
    EXPECT_TRUE(text.starts_with("Sonvex could not start. Open Sonvex again; if it still will not start, reinstall Sonvex from "));
    EXPECT_TRUE(text.ends_with(".\n\ncould not build the application: boom"));
}

TEST(StartupFaultDeathTest, FatalWritesItsLineShowsTheAlertAndExitsWith70) {
    // The fake recorder is built inside the lambda, so it belongs to the child process that fatal
    // ends.
    auto run = [](bool dialog_shows) {
        FakeDiag diag;
        app::startup_fault::fatal("could not build the application: no display", diag, [&](const std::string& text) {
            // The last 12 characters are ": no display", enough to show that the detail closes the
            // alert text.
            std::fprintf(stderr, "ALERT<%s>\n", text.substr(text.size() - 12).c_str());
            return dialog_shows;
        });
    };
    // The pattern is a regular expression, hence the escaped brackets. It also fixes the order:
    // the stderr line is out before the alert is shown.
    EXPECT_EXIT(run(true), ::testing::ExitedWithCode(70),
                "\\[startup-fault\\] kind=app_build_failed detail=could not build the application: no display\n"
                "ALERT<: no display>");
    // No alert could be shown: the exit code stays.
    EXPECT_EXIT(run(false), ::testing::ExitedWithCode(70), "kind=app_build_failed");
}
