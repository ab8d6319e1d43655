/*
 * Drives exit recording from a raw wait status to a JSON file named after the generation, in a
 * folder per launch id under sidecar_exits, with a fresh temporary folder for each test that
 * writes. The synchronous record_now returns an outcome that carries either no error or an error
 * text, and logging that outcome is a separate call to report. The asynchronous path waits on the
 * stderr tail, signals a Done object and logs by itself. Tests that look at events create their
 * Recorded before anything is logged.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>

#include "sidecar/exit_record.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace sx = sidecar::sidecar_exit;
using sidecar_test::Recorded;
using sidecar_test::TempDir;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// The tail is closed before it is handed over, so record_now has no open stderr to wait for; the
// async test builds its own open tail instead.
std::shared_ptr<diagnostics::StderrTail> closed_tail(bool fault_dump = false) {
    auto tail = std::make_shared<diagnostics::StderrTail>();
    if (fault_dump) tail->mark_fault_dump();
    tail->mark_closed();
    return tail;
}

// In a wait status the low seven bits hold the signal, 0x80 is the core dump flag and the next
// byte is the exit status. So 15 | 0x80 = 143 still gives signal 15 once the flag is masked off,
// and 3 << 8 = 768 gives code 3. A low byte of 0x7f means stopped, so 0x137f must give neither
// value.
TEST(ExitRecord, SignalAndCodeFromTheRawWaitStatus) {
    struct Case {
        int raw;
        std::optional<std::int64_t> signal, code;
    } cases[] = {
        {9, 9, std::nullopt},           // killed by SIGKILL
        {15 | 0x80, 15, std::nullopt},  // SIGTERM with a core dump flag
        {3 << 8, std::nullopt, 3},      // exit status 3
        {0, std::nullopt, 0},
        {0x137f, std::nullopt, std::nullopt},  // stopped, not ended
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sx::signal_of(c.raw), c.signal) << c.raw;
        EXPECT_EQ(sx::code_of(c.raw), c.code) << c.raw;
    }
}

TEST(ExitRecord, WritesTheCompactRecordAtomically) {
    TempDir dir;
    auto outcome = sx::record_now(dir.path(), "L-1", 5, sx::Exit(9), closed_tail(true));
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(outcome.signal, 9);
    EXPECT_FALSE(outcome.code);
    EXPECT_TRUE(outcome.fault_dump);
    const fs::path folder = dir.path() / "sidecar_exits" / "L-1";
    std::string text = read_all(folder / "5.json");
    // The pattern has to match the whole text, which fixes the key order and rules out spaces and
    // a trailing newline. Only the shape of the time is checked, as its value changes with each
    // run.
    std::regex form(
        R"(\{"v":1,"launch_id":"L-1","gen":5,"signal":9,"code":null,"fault_dump":true,"at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"\})");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    EXPECT_FALSE(fs::exists(folder / "5.json.tmp"));

    // An exit status swaps the null from code to signal, and the new generation gets its own file
    // beside 5.json.
    auto second = sx::record_now(dir.path(), "L-1", 6, sx::Exit(3 << 8), closed_tail());
    ASSERT_FALSE(second.error);
    EXPECT_NE(read_all(folder / "6.json").find("\"signal\":null,\"code\":3,\"fault_dump\":false"), std::string::npos);
}

TEST(ExitRecord, PrunesTo64AndLeavesForeignFilesAlone) {
    TempDir dir;
    const fs::path folder = dir.path() / "sidecar_exits" / "L-2";
    fs::create_directories(folder);
    for (int g = 0; g < 70; ++g) touch(folder / (std::to_string(g) + ".json"));
    // None of these parses as a generation: no digits after the plus, a letter after the digits,
    // or the wrong suffix. They must neither be deleted nor count towards the 64.
    const std::vector<std::string> foreign = {"notes.json", "+.json", "12a.json", "3.json.tmp", "readme.txt"};
    for (const auto& f : foreign) touch(folder / f);

    // Generations 0 to 69 are present and 70 is being added, which makes 71. Keeping 64 means the
    // seven lowest go, 0 to 6, and 7 to 70 stay.
    auto outcome = sx::record_now(dir.path(), "L-2", 70, sx::Exit(9), closed_tail());
    ASSERT_FALSE(outcome.error);
    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename().string());
    for (int g = 0; g <= 6; ++g) EXPECT_FALSE(left.contains(std::to_string(g) + ".json")) << g;
    for (int g = 7; g <= 70; ++g) EXPECT_TRUE(left.contains(std::to_string(g) + ".json")) << g;
    for (const auto& f : foreign) EXPECT_TRUE(left.contains(f)) << f;
}

TEST(ExitRecord, PruningOrdersByGenerationNotByName) {
    std::vector<std::string> names;
    for (int g = 0; g < 64; ++g) names.push_back(std::to_string(g) + ".json");
    // A leading plus is accepted, so this counts as generation 100, the highest here, although its
    // name sorts before all the digits.
    names.push_back("+100.json");
    auto gone = sx::records_to_prune(names);
    // 65 present, one more coming: the two lowest generations go, "9" before "10" despite names.
    EXPECT_EQ(gone, (std::vector<std::string>{"0.json", "1.json"}));
    EXPECT_EQ(sx::record_generation("+7.json"), 7u);
    EXPECT_FALSE(sx::record_generation("-7.json"));
    EXPECT_FALSE(sx::record_generation("7.json.tmp"));
    // This is 2^32, one more than 32 bits can hold. It must be refused, since wrapping round to 0
    // would make it the first record to prune.
    EXPECT_FALSE(sx::record_generation("4294967296.json"));
}

TEST(ExitRecord, AFailedWriteBecomesAFailedOutcomeWithTheErrorKind) {
    TempDir dir;
    // A regular file where the folder should be: the folder cannot be created.
    touch(dir.path() / "sidecar_exits");
    Recorded rec;
    auto outcome = sx::record_now(dir.path(), "L-3", 1, sx::Exit(9), closed_tail());
    ASSERT_TRUE(outcome.error);
    // Either kind is accepted, because the failure can show as the name being taken or as a path
    // component that is not a directory.
    EXPECT_TRUE(*outcome.error == "NotADirectory" || *outcome.error == "AlreadyExists") << *outcome.error;
    outcome.report(1);
    auto recs = rec.events("sidecar.exit_record");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, 40);
    EXPECT_EQ(recs[0].msg, "sidecar exit not recorded");
    EXPECT_EQ(sidecar_test::text_field(recs[0], "outcome"), "failed");
    EXPECT_EQ(sidecar_test::text_field(recs[0], "error"), *outcome.error);
    EXPECT_EQ(sidecar_test::int_field(recs[0], "signal"), 9);
    EXPECT_TRUE(recs[0].fields.at("code").is_null());
}

TEST(ExitRecord, AFailedWaitIsRecordedWithoutAFile) {
    TempDir dir;
    // A text in place of a status means that the wait itself failed. The error is that text behind
    // "wait: ", no folder is created, and a null tail is accepted on this path.
    auto outcome = sx::record_now(dir.path(), "L-4", 2, sx::Exit(std::string("Os { code: 10 }")), nullptr);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, "wait: Os { code: 10 }");
    EXPECT_FALSE(fs::exists(dir.path() / "sidecar_exits"));
}

TEST(ExitRecord, AsyncRecordSignalsThenReportsWritten) {
    TempDir dir;
    Recorded rec;
    auto tail = std::make_shared<diagnostics::StderrTail>();  // still open: the record waits for it
    auto done = sx::record_async(dir.path(), "L-5", 3, sx::Exit(9), tail, {std::chrono::milliseconds(300)});
    // The stderr wait holds the record back: a watchdog waiting 50 ms would report it late.
    EXPECT_EQ(done->wait_for(std::chrono::milliseconds(50)), sx::Done::Wait::TimedOut);
    tail->mark_closed();
    EXPECT_EQ(done->wait_for(std::chrono::milliseconds(5000)), sx::Done::Wait::Arrived);
    // The Done signal can arrive before the event is logged, so the test waits for the event
    // before it reads recs[0].
    ASSERT_TRUE(rec.wait_for("sidecar.exit_record"));
    auto recs = rec.events("sidecar.exit_record");
    EXPECT_EQ(sidecar_test::text_field(recs[0], "outcome"), "written");
    EXPECT_EQ(recs[0].msg, "sidecar exit recorded");
    EXPECT_TRUE(fs::exists(dir.path() / "sidecar_exits" / "L-5" / "3.json"));

    sx::report_late(3);
    // The late report uses the same event name as the written one, so the newest entry is the one
    // to check.
    auto late = rec.events("sidecar.exit_record").back();
    EXPECT_EQ(sidecar_test::text_field(late, "outcome"), "late");
    EXPECT_EQ(late.level, 40);
}

}  // namespace
