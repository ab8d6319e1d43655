/*
 * Tests how a service's standard error is taken in, from the rules for one line to a whole stream.
 * The helper forward() sends bytes through a real pipe into forward_sidecar_stderr, and the
 * results are read back from the StderrTail in memory and the service log in a scratch folder.
 * Ordinary lines go to the tail and reach the log only at a low enough level; fault output goes to
 * the log and stays out of the tail. Tests that look at the tail alone pass no state.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "diagnostics/sidecar_output_intake.h"

namespace {

namespace fs = std::filesystem;
namespace dg = diagnostics::global;
using diagnostics::StderrTail;

// Owns a fresh folder for one test. The tests declare it before the state that logs into it, so it
// is destroyed after that state.
class IntakeDir {
public:
    IntakeDir() {
        std::string t = (fs::temp_directory_path() / "sonvex-intake-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so it needs the writable buffer of
        // t.
        path_ = ::mkdtemp(t.data());
    }
    ~IntakeDir() {
        // With an error code remove_all reports a failed removal instead of throwing
        // filesystem_error, which would end the program if it left a destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Reads one JSON value per line. A file that cannot be opened gives an empty list, and a line that
// is not valid JSON throws and so fails the test.
std::vector<nlohmann::json> log_lines(const fs::path& file) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
}

// Feeds bytes through a pipe into the forwarder, as the service's standard error would.
void forward(const std::string& bytes, const std::shared_ptr<StderrTail>& tail, std::uint32_t gen,
             dg::DiagState* state,
             std::function<std::string(std::string_view)> scrub = [](std::string_view s) { return std::string(s); }) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The writer needs its own thread: a pipe holds a limited amount, so writing a long input
    // before anyone reads would block for good. Closing the write end afterwards is what lets the
    // reader see the end of the stream.
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < bytes.size()) {
            // A write may take fewer bytes than asked, so off moves by what was really written.
            // Pieces of at most 5000 bytes also split long lines across writes.
            ssize_t n = ::write(fds[1], bytes.data() + off, std::min<std::size_t>(bytes.size() - off, 5000));
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    dg::ForwardTarget target;
    target.state = state;
    target.scrub = std::move(scrub);
    dg::forward_sidecar_stderr(tail, fds[0], gen, target);
    // The thread uses bytes and fds by reference, so it must end before this function returns.
    writer.join();
}

TEST(StderrIntake, ClassificationTable) {
    struct Case {
        const char* line;
        // Whether an earlier line of the stream was already fault output; if so, even an ordinary
        // line counts as part of the dump.
        bool latched_before;
        const char* event;
    } cases[] = {
        {"WARNING: something", false, "sidecar.stderr"},
        {"boom Fatal Python error: Segmentation fault", false, "native.fault"},
        {"Windows fatal exception: access violation", false, "native.fault"},
        {"  Windows fatal exception: indented", false, "sidecar.stderr"},
        {"Current thread 0x00007f (most recent call first):", false, "native.fault"},
        {"x Current thread 0x00007f", false, "sidecar.stderr"},
        {"an ordinary looking line", true, "native.fault"},
    };
    for (const auto& c : cases) {
        // The call takes the latch by reference and may set it, so each case works on its own
        // copy.
        bool latch = c.latched_before;
        auto cls = dg::classify_stderr_line(latch, c.line);
        EXPECT_EQ(cls.event, c.event) << c.line;
        const bool fault = std::string_view(c.event) == "native.fault";
        EXPECT_EQ(cls.level, fault ? 60 : 20) << c.line;
        EXPECT_EQ(cls.msg, fault ? "sidecar native fault output" : "sidecar stderr line");
        // A fault line leaves the latch set, an ordinary line leaves it clear. The table also
        // shows that "Fatal Python error" counts anywhere in a line, the other two markers only at
        // its start.
        EXPECT_EQ(latch, fault) << c.line;
    }
}

// No value means the line is dropped as blank. A carriage return is removed only as part of a line
// ending, so one at the very end of the stream stays. Spaces around real text are kept, and a byte
// that is not valid UTF-8 becomes U+FFFD.
TEST(StderrIntake, LineTextTable) {
    struct Case {
        std::string raw;
        bool had_newline;
        std::optional<std::string> text;
    } cases[] = {
        {"hello\r", true, "hello"},
        {"hello\r", false, "hello\r"},
        {"   ", true, std::nullopt},
        {"", true, std::nullopt},
        {"\xE3\x80\x80\t", true, std::nullopt},  // ideographic space and a tab
        {"  word  ", true, "  word  "},
        {"bad \xff byte", true, "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(dg::stderr_line_text(c.raw, c.had_newline), c.text) << c.raw;
}

TEST(StderrIntake, TailKeepsTheLastSixtyUntilDisarmed) {
    StderrTail tail;
    for (int i = 0; i < 70; ++i) tail.push("line " + std::to_string(i));
    auto snap = tail.snapshot();
    ASSERT_EQ(snap.lines.size(), 60u);
    EXPECT_EQ(snap.lines.front(), "line 10");
    EXPECT_EQ(snap.lines.back(), "line 69");
    EXPECT_EQ(snap.overflowed, 10u);
    tail.disarm();
    tail.push("after");
    snap = tail.snapshot();
    // Disarming empties the tail and makes it ignore later pushes, but the overflow count
    // survives.
    EXPECT_TRUE(snap.lines.empty());
    EXPECT_EQ(snap.overflowed, 10u);
}

// Redaction without a salt drops every line whole; the newest ordinary line is still there as the
// service wrote it (a refusal's reason), until the tail is disarmed.
TEST(StderrIntake, TheTailKeepsItsNewestLineAsWrittenBesideTheRedactedOnes) {
    auto tail = std::make_shared<StderrTail>();
    forward("starting\nsonvex-ornit-sidecar: data folder unusable: /media/full/sonvex: the disk holding it is full\r\n"
            "   \n",
            tail, 0, nullptr, [](std::string_view) { return std::string("<unredacted-text-omitted>"); });
    auto snap = tail->snapshot();
    // Two entries from three lines: the blank one is dropped before redaction.
    EXPECT_EQ(snap.lines, std::vector<std::string>(2, "<unredacted-text-omitted>"));
    // This copy bypasses scrub, though the line ending is still removed.
    EXPECT_EQ(snap.last_as_written,
              "sonvex-ornit-sidecar: data folder unusable: /media/full/sonvex: the disk holding it is full");
    tail->disarm();
    EXPECT_EQ(tail->snapshot().last_as_written, "");

    // Fault output is no reason: the line before it stays the newest kept.
    auto dumped = std::make_shared<StderrTail>();
    forward("refusing\nFatal Python error: Aborted\n", dumped, 0, nullptr);
    EXPECT_EQ(dumped->snapshot().last_as_written, "refusing");
}

TEST(StderrIntake, FaultDumpIsLoggedButNotKeptAndLatchesTheRest) {
    IntakeDir dir;
    auto state = dg::make_state(dir.path(), {}, "launch-x");
    state->min_level = diagnostics::LEVEL_DEBUG;  // as with SONVEX_DIAG_VERBOSE=1
    auto tail = std::make_shared<StderrTail>();
    // Of six lines the blank one is dropped and five are logged. The fatal error sets the latch,
    // so the last three are fault output whatever they say, and "plain again" is handled although
    // no newline ends it.
    forward("loading models\r\n   \nFatal Python error: Aborted\nCurrent thread 0x1 (most recent call first):\n"
            "  File \"x\", line 3\nplain again",
            tail, 7, state.get());
    EXPECT_TRUE(tail->closed());
    EXPECT_TRUE(tail->fault_dump());
    EXPECT_EQ(tail->snapshot().lines, std::vector<std::string>{"loading models"});

    auto lines = log_lines(dir.path() / dg::SERVICE_LOG);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["event"], "sidecar.stderr");
    EXPECT_EQ(lines[0]["fields"]["line"], "loading models");
    EXPECT_EQ(lines[0]["fields"]["via"], "stderr");
    EXPECT_EQ(lines[0]["proc"], "python");
    EXPECT_EQ(lines[0]["gen"], 7);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(lines[i]["event"], "native.fault") << i;
    EXPECT_EQ(lines[4]["fields"]["line"], "plain again");
}

TEST(StderrIntake, OrdinaryLinesStayOutOfTheLogAtTheDefaultLevel) {
    IntakeDir dir;
    auto state = dg::make_state(dir.path(), {}, "launch-y");
    auto tail = std::make_shared<StderrTail>();
    forward("one\ntwo\nWindows fatal exception: code 5\n", tail, 0, state.get());
    EXPECT_EQ(tail->snapshot().lines, (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(tail->fault_dump());  // this marker is fault output but not a dump
    auto lines = log_lines(dir.path() / dg::SERVICE_LOG);
    // The two ordinary lines fall below the default level, yet the tail has both.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"], "native.fault");
    EXPECT_EQ(lines[0]["level"], "FATAL");
}

TEST(StderrIntake, AnOverlongLineIsCutBeforeItIsHandled) {
    auto tail = std::make_shared<StderrTail>();
    std::string huge(200'000, 'a');
    forward(huge + "\nnext\n", tail, 0, nullptr);
    auto snap = tail->snapshot();
    ASSERT_EQ(snap.lines.size(), 2u);
    // The rest of the long line, up to its newline, is thrown away and does not come back as
    // further lines: the tail holds two entries, not several pieces.
    EXPECT_EQ(snap.lines[0], std::string(dg::MAX_STDERR_LINE_BYTES, 'a'));
    EXPECT_EQ(snap.lines[1], "next");
}

TEST(StderrIntake, TheServiceLogStopsAtItsCap) {
    IntakeDir dir;
    auto state = dg::make_state(dir.path(), {}, "launch-z");
    {
        // The inner block closes the stream, so the file has its full size on disk before anything
        // is forwarded.
        std::ofstream fill(dir.path() / dg::SERVICE_LOG, std::ios::binary);
        fill << std::string(dg::SERVICE_LOG_CAP_BYTES, 'x');
    }
    auto tail = std::make_shared<StderrTail>();
    forward("Fatal Python error: one\nsecond\n", tail, 0, state.get());
    EXPECT_EQ(fs::file_size(dir.path() / dg::SERVICE_LOG), dg::SERVICE_LOG_CAP_BYTES);
    // Both lines are fault output, the second through the latch, so both would be logged and both
    // are counted as dropped.
    EXPECT_EQ(state->service_dropped.load(), 2u);
    // The tail notes the dump even when the log has no room for it.
    EXPECT_TRUE(tail->fault_dump());
}

}  // namespace
