// The wait before a start for a data folder another service holds, on a scripted probe: how it ends
// and what it tells the log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/folder_wait.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;
using data_folder_lock::Holder;
using sidecar::FolderWait;

// Answers the script's holders one look at a time, the last one for ever after.
struct ScriptedProbe {
    std::vector<std::optional<Holder>> script;
    std::size_t looks = 0;
    std::optional<Holder> operator()() {
        const std::size_t at = looks < script.size() ? looks : script.size() - 1;
        ++looks;
        return script[at];
    }
};

std::size_t lines_starting(const std::vector<std::string>& lines, const std::string& start) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.starts_with(start) ? 1 : 0;
    return n;
}

TEST(FolderWait, WaitsOnlyWhileTheFolderIsHeldAndTellsTheLog) {
    const Holder service{42, "sonvex-ornit-sidecar"};
    const Holder other{43, ""};
    struct Case {
        const char* what;
        std::vector<std::optional<Holder>> script;
        std::chrono::milliseconds bound;
        bool shutting_down;
        FolderWait outcome;
        std::size_t held_lines;  // "is held by ..." lines
        const char* first_held;  // the holder the first one names
        std::size_t free_records;
        std::size_t still_held_records;
    };
    const Case cases[] = {
        {"free at once", {std::nullopt}, 10s, false, FolderWait::Free, 0, "", 0, 0},
        {"let go after a while", {service, service, service, std::nullopt}, 10s, false, FolderWait::LetGo, 1,
         "process 42, sonvex-ornit-sidecar", 1, 0},
        {"taken over by another, then let go", {service, other, other, std::nullopt}, 10s, false, FolderWait::LetGo, 2,
         "process 42, sonvex-ornit-sidecar", 1, 0},
        {"a holder the file does not name", {Holder{}, std::nullopt}, 10s, false, FolderWait::LetGo, 1,
         "a process that cannot be named", 1, 0},
        {"held past the bound", {service}, 30ms, false, FolderWait::StillHeld, 1, "process 42, sonvex-ornit-sidecar", 0,
         1},
        {"exit begins during the wait", {service}, 10s, true, FolderWait::ShuttingDown, 1,
         "process 42, sonvex-ornit-sidecar", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sidecar_test::Recorded rec;
        ScriptedProbe probe{c.script};
        const std::atomic<bool> shutdown{c.shutting_down};
        const FolderWait got = sidecar::wait_for_folder(std::ref(probe), shutdown, c.bound, 1ms);
        EXPECT_EQ(got, c.outcome);
        const auto lines = rec.console();
        const std::string held = "[sidecar-watchdog] the data folder is held by ";
        EXPECT_EQ(lines_starting(lines, held), c.held_lines);
        if (c.held_lines > 0) {
            EXPECT_EQ(lines_starting(lines, held + c.first_held + ";"), 1u);
        }
        EXPECT_EQ(rec.events("sidecar.folder_held").size(), c.held_lines);
        EXPECT_EQ(rec.events("sidecar.folder_free").size(), c.free_records);
        EXPECT_EQ(lines_starting(lines, "[sidecar-watchdog] the data folder was let go after "), c.free_records);
        EXPECT_EQ(rec.events("sidecar.folder_still_held").size(), c.still_held_records);
        EXPECT_EQ(lines_starting(lines, "[sidecar-watchdog] the data folder is still held by "), c.still_held_records);
        // A free folder is looked at once; a held one until it is let go (or the wait ends).
        if (c.outcome == FolderWait::Free) {
            EXPECT_EQ(probe.looks, 1u);
        } else if (c.outcome == FolderWait::LetGo) {
            EXPECT_EQ(probe.looks, c.script.size());
        }
    }
}

}  // namespace
