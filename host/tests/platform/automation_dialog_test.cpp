/*
 * Runs a table of cases through the dialog's automation answer, handing it a lookup backed by a
 * map in place of the process environment, so no case reads or changes a real variable. The result
 * has two levels: no answer at all leaves the chooser to be shown, while an answer that holds no
 * paths is a cancel.
 */
#include "platform/automation_dialog.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

struct Case {
    const char* name;
    bool automation;
    std::optional<std::string> value;  // the variable's value, none when unset
    std::optional<platform::DialogAnswer> expected;
};

}  // namespace

TEST(AutomationDialog, AnswersOnlyUnderTheAutomationSwitch) {
    using Paths = std::vector<std::string>;
    const Case cases[] = {
        {"normal program ignores the variable", false, std::string("/lib/sfx"), std::nullopt},
        {"automation without the variable shows the chooser", true, std::nullopt, std::nullopt},
        {"one path", true, std::string("/lib/sfx"), platform::DialogAnswer{Paths{"/lib/sfx"}}},
        {"paths one per line, blank lines and CR skipped", true, std::string("/a\r\n\n/b c\n"),
         platform::DialogAnswer{Paths{"/a", "/b c"}}},
        {"empty value is a cancel", true, std::string(""), platform::DialogAnswer{std::nullopt}},
        {"only line breaks is a cancel", true, std::string("\n\n"), platform::DialogAnswer{std::nullopt}},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> env;
        // An unset variable stays out of the map and the lookup gives null, while an empty value
        // is stored and comes back as "", which keeps the two cases apart.
        if (c.value) env[platform::kAutomationDialogAnswerEnv] = *c.value;
        auto lookup = [&env](const char* k) -> const char* {
            auto it = env.find(k);
            return it == env.end() ? nullptr : it->second.c_str();
        };
        EXPECT_EQ(platform::automation_dialog_answer(c.automation, lookup), c.expected) << c.name;
    }
}
