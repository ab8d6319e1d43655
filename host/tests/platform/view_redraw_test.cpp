#include <gtest/gtest.h>

#include "platform/view_redraw.h"

// A draw of less than the whole view (an expose of what another window uncovered) is followed by
// a draw of the whole; one of the whole, or more, is not.
TEST(ViewRedraw, OnlyADrawOfTheWholeViewCountsAsWhole) {
    struct Case {
        GdkRectangle clip;
        bool whole;
    };
    constexpr int kWidth = 800, kHeight = 600;
    const Case cases[] = {
        {{0, 0, 800, 600}, true},
        {{-10, -10, 820, 620}, true},  // beyond the view on every side
        {{28, 149, 555, 62}, false},   // a tooltip's box
        {{0, 0, 800, 599}, false},     // one row short at the bottom
        {{0, 1, 800, 599}, false},     // one row short at the top
        {{1, 0, 799, 600}, false},
        {{0, 0, 799, 600}, false},
        {{0, 149, 800, 302}, false},   // a band across, mirrored onto itself, is still a part
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::draws_whole_view(c.clip, kWidth, kHeight), c.whole)
            << c.clip.x << "," << c.clip.y << " " << c.clip.width << "x" << c.clip.height;
}
