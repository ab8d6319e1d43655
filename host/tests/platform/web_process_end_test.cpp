/*
 * Checks whether a page is loaded again after its web process ends, given the kind of end and the
 * seconds since the last reload, and which name each end is recorded under.
 */
#include "platform/web_process_end.h"

#include <gtest/gtest.h>

#include <optional>

using platform::WebProcessEnd;

TEST(WebProcessEnd, ADeadPageIsLoadedAgainUnlessWeEndedItOrItJustWas) {
    struct Case {
        WebProcessEnd end;
        std::optional<double> since_last_reload;
        bool reload;
    };
    // The ten-second bound is inclusive: a crash 9.99 s after a reload is left alone, one at 10.0
    // s reloads. A requested end never reloads, even after an hour.
    const Case cases[] = {
        {WebProcessEnd::Crashed, std::nullopt, true},
        {WebProcessEnd::ExceededMemory, std::nullopt, true},
        {WebProcessEnd::Requested, std::nullopt, false},
        {WebProcessEnd::Crashed, 0.5, false},  // the reloaded page died at once
        {WebProcessEnd::Crashed, 9.99, false},
        {WebProcessEnd::Crashed, 10.0, true},
        {WebProcessEnd::ExceededMemory, 3600.0, true},
        {WebProcessEnd::Requested, 3600.0, false},
    };
    for (const auto& c : cases) {
        // A printed -1 s means there was no earlier reload.
        EXPECT_EQ(platform::reload_after_web_process_end(c.end, c.since_last_reload), c.reload)
            << platform::web_process_end_name(c.end) << " after " << c.since_last_reload.value_or(-1) << " s";
    }
}

TEST(WebProcessEnd, ReasonsAreRecordedByTheirNames) {
    EXPECT_EQ(platform::web_process_end_name(WebProcessEnd::Crashed), "crashed");
    EXPECT_EQ(platform::web_process_end_name(WebProcessEnd::ExceededMemory), "exceeded_memory");
    EXPECT_EQ(platform::web_process_end_name(WebProcessEnd::Requested), "requested");
}
