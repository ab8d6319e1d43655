#include <gtest/gtest.h>

#include <string>

#include "platform/tooltip_follow.h"

// Each case is what happened over the view, in order: 'm' the pointer moved, 'k' a key, a button or
// the wheel, 'd' GTK dropped its tooltip; and at each drop whether the window asks GTK again ('y')
// or not ('n').
TEST(TooltipAsk, AMoveIsAnsweredOnceUnlessAKeyOrButtonTookItBack) {
    struct Case {
        const char* events;
        const char* asks;
    };
    const Case cases[] = {
        {"d", "n"},        // nothing asked for a tooltip
        {"md", "y"},       // the move's tooltip was dropped before it showed
        {"mkd", "n"},      // the key hid tooltips after the move
        {"kmd", "y"},      // the move came after the key
        {"mmd", "y"},
        {"mdd", "yn"},     // one ask, answered once
        {"mdmd", "yy"},
        {"mkmkd", "n"},
    };
    for (const auto& c : cases) {
        platform::TooltipAsk ask;
        std::string asks;
        for (const char* e = c.events; *e; ++e) {
            if (*e == 'm') ask.pointer_moved();
            if (*e == 'k') ask.dismissed();
            if (*e == 'd') asks += ask.dropped() ? 'y' : 'n';
        }
        EXPECT_EQ(asks, c.asks) << c.events;
    }
}
