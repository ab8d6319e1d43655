#include <gtest/gtest.h>

#include <string>

#include "platform/tooltip_hold.h"

// Each case is what happened, in order: 'o' a dialog opened, 'c' one closed, 'y' or 'n' the web view
// turned its tooltip on or off; and at each open and close whether the view's tooltips go off
// ('-'), come back ('+', with what the view last asked for: '+y' or '+n') or stay as they are ('=').
TEST(TooltipHold, TheFirstDialogTakesTooltipsAwayAndTheLastGivesBackWhatTheViewAskedFor) {
    struct Case {
        const char* events;
        const char* told;
    };
    const Case cases[] = {
        {"yoc", "-+y"},
        {"noc", "-+n"},
        {"yonc", "-+n"},      // the pointer left the titled element while the dialog was open
        {"noyc", "-+y"},
        {"yoocc", "-==+y"},   // a second dialog over the first: back only after both
        {"yocoyc", "-+y-+y"},
        {"c", "="},           // a close without an open changes nothing
        {"ycoc", "=-+y"},
    };
    for (const auto& c : cases) {
        platform::TooltipHold hold;
        std::string told;
        for (const char* e = c.events; *e; ++e) {
            if (*e == 'y' || *e == 'n') hold.view_asked(*e == 'y');
            if (*e == 'o') told += hold.opened() ? "-" : "=";
            if (*e == 'c') {
                if (hold.closed())
                    told += hold.wanted() ? "+y" : "+n";
                else
                    told += "=";
            }
        }
        EXPECT_EQ(told, c.told) << c.events;
    }
}
