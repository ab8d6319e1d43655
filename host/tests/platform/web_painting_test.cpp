/*
 * Tabulates the painting choice for combinations of user setting, forced software GL and render
 * node, checking both the CPU decision and its reason, so a right decision for the wrong reason
 * still fails.
 */
#include "platform/web_painting.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using platform::PaintingFacts;

TEST(WebPainting, ThePageIsPaintedOnTheCpuWhereGlOnlyEmulatesAGpu) {
    struct Case {
        std::optional<std::string> user_choice;
        bool software_gl_forced;
        bool render_node;
        bool cpu;
        std::string reason;
    };
    // Forced software GL means the CPU even with a render node present, while a user's "0" keeps
    // the GPU even without one.
    const Case cases[] = {
        {std::nullopt, false, true, false, "gpu"},
        {std::nullopt, false, false, true, "no_gpu"},
        {std::nullopt, true, true, true, "software_gl"},
        // The user's own setting stands either way, read as WebKit reads it.
        {"0", false, false, false, "user_choice"},
        {"1", false, true, true, "user_choice"},
        {"", false, true, true, "user_choice"},
    };
    for (const auto& c : cases) {
        PaintingFacts facts{c.user_choice, c.software_gl_forced, c.render_node};
        const auto choice = platform::choose_painting(facts);
        EXPECT_EQ(choice.cpu, c.cpu) << c.reason;
        EXPECT_EQ(std::string(choice.reason), c.reason);
    }
}
