/*
 * Exercises log rotation, quarantine, age sweeping, the memory ring and the recorder, mostly
 * against real files in a scratch directory. The rotation tests build events of a known byte
 * length, push them through a sink and compare file sizes and contents, so the limits can be
 * checked to the byte. Order matters in the setup: opening a sink already inspects the existing
 * log and sweeps old rotations, so files are planted before or after the open depending on which
 * step is under test. Rotation itself is decided inside a write, before the new line is appended.
 */
#include "diagnostics/sink.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "diagnostics/diag_test_support.h"

namespace diagnostics {
namespace {

namespace fs = std::filesystem;
using diag_test::read_file;
using diag_test::read_lines;
using diag_test::ScratchDir;
using diag_test::write_file;
using sink::FileSink;
using sink::RotationPolicy;

// An event whose JSON line (plus line feed) is exactly `bytes` long, carrying a marker field.
Event sized_event(std::size_t bytes, int marker = 0) {
    // The length is measured with an empty pad and then filled up with one-byte characters that
    // need no JSON escaping, so the final size is exact. If the bare line takes 120 bytes with its
    // line feed, a request for 200 adds 80. Passing 0 skips the padding and accepts whatever
    // length results.
    Event ev;
    ev.ts = "2025-01-01T00:00:00.000Z";
    ev.launch_id = "L";
    ev.event = "t.e";
    ev.msg = "m";
    ev.fields.emplace("n", marker);
    ev.fields.emplace("pad", "");
    // Measured after the marker is in place, because a marker with more digits makes the bare line
    // longer. The extra 1 stands for the line feed, which to_json_line does not include.
    std::size_t base = ev.to_json_line().size() + 1;
    // Throwing here keeps a test from running with a line longer than it asked for, which would
    // upset the size sums it relies on.
    if (bytes != 0 && bytes < base) throw std::logic_error("sized_event: requested line too short");
    if (bytes > base) ev.fields["pad"] = std::string(bytes - base, 'x');
    return ev;
}

RotationPolicy small_policy(std::uint64_t rotate, unsigned keep, std::uint64_t cap) {
    RotationPolicy p;
    p.rotate_bytes = rotate;
    p.keep = keep;
    p.hard_cap_bytes = cap;
    return p;
}

void set_age(const fs::path& p, std::chrono::hours age) {
    // Uses the file clock rather than the system clock, since last_write_time takes a time point
    // of that clock. A negative age puts the file's time in the future.
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST(RotatedPath, AppendsTheNumberToTheFileName) {
    // The number follows the whole file name, extension included, and replaces nothing.
    EXPECT_EQ(rotate::rotated_path("/d/sonvex-host.log", 1), fs::path("/d/sonvex-host.log.1"));
    EXPECT_EQ(rotate::rotated_path("/d/sonvex-host.log", 5), fs::path("/d/sonvex-host.log.5"));
    EXPECT_EQ(rotate::rotated_path("rel.log", 12), fs::path("rel.log.12"));
}

// The comparison is "current size plus next line greater than the limit". With 200-byte lines and
// a limit of 600, the third line lands exactly on 600 and stays; the fourth would make 800, so the
// three lines move to .1 and it starts a new file.
TEST(FileSinkRotation, RotatesOnlyWhenTheNextLineWouldPassTheLimit) {
    ScratchDir dir;
    fs::path log = dir / "a.log";
    const std::size_t L = 200;
    auto sink = FileSink::open(log, small_policy(3 * L, 5, 10 * L));
    ASSERT_FALSE(sink->open_failed());
    for (int i = 0; i < 3; ++i) sink->write(sized_event(L, i));
    EXPECT_EQ(fs::file_size(log), 3 * L);  // exactly at the limit: no rotation yet
    EXPECT_FALSE(fs::exists(rotate::rotated_path(log, 1)));
    sink->write(sized_event(L, 3));
    EXPECT_EQ(fs::file_size(log), L);
    EXPECT_EQ(read_lines(rotate::rotated_path(log, 1)).size(), 3u);
    // Marker 3 shows that the line which triggered the rotation went to the new file and not to
    // the rotated one.
    EXPECT_EQ(nlohmann::json::parse(read_lines(log).at(0))["fields"]["n"], 3);
    EXPECT_EQ(sink->dropped(), 0u);
}

TEST(FileSinkRotation, ShiftsAFullSetAndDropsTheOldest) {
    ScratchDir dir;
    fs::path log = dir / "a.log";
    // Fills all five slots, so the next rotation has to give one up. The number in the content
    // tells where a file started out.
    for (unsigned n = 1; n <= 5; ++n) write_file(rotate::rotated_path(log, n), "{\"old\":" + std::to_string(n) + "}\n");
    write_file(log, "{\"live\":0}\n");
    auto sink = FileSink::open(log, small_policy(50, 5, 1000));
    // The live file holds 11 bytes, and 11 + 200 passes the limit of 50. The line alone is also
    // over 50, yet it is written after the single rotation because it fits the cap of 1000.
    sink->write(sized_event(200));  // past the limit: rotate first
    EXPECT_EQ(read_file(rotate::rotated_path(log, 1)), "{\"live\":0}\n");
    // Slot n now holds what was in n - 1, so the old .5 is the content that disappeared.
    for (unsigned n = 2; n <= 5; ++n)
        EXPECT_EQ(read_file(rotate::rotated_path(log, n)), "{\"old\":" + std::to_string(n - 1) + "}\n") << n;
    EXPECT_EQ(fs::file_size(log), 200u);
}

// Files shift by one slot each and are not packed together. With .2 missing, .1 moves to .2, .3 to
// .4 and .4 to .5, which leaves the hole at .3, and the former .5 is gone.
TEST(FileSinkRotation, AGapInTheNumberedFilesMovesUpOneStep) {
    ScratchDir dir;
    fs::path log = dir / "a.log";
    for (unsigned n : {1u, 3u, 4u, 5u}) write_file(rotate::rotated_path(log, n), "r" + std::to_string(n));
    write_file(log, "{}\n");
    auto sink = FileSink::open(log, small_policy(10, 5, 1000));
    sink->write(sized_event(200));
    EXPECT_EQ(read_file(rotate::rotated_path(log, 1)), "{}\n");
    EXPECT_EQ(read_file(rotate::rotated_path(log, 2)), "r1");
    EXPECT_FALSE(fs::exists(rotate::rotated_path(log, 3)));
    EXPECT_EQ(read_file(rotate::rotated_path(log, 4)), "r3");
    EXPECT_EQ(read_file(rotate::rotated_path(log, 5)), "r4");
}

// With no numbered slots to move into, a rotation discards the live content. The first line fills
// 200 of 300 bytes; the second would make 400, so the file is started afresh and holds marker 2
// alone.
TEST(FileSinkRotation, KeepZeroDeletesTheLiveFile) {
    ScratchDir dir;
    fs::path log = dir / "a.log";
    auto sink = FileSink::open(log, small_policy(300, 0, 1000));
    sink->write(sized_event(200, 1));
    sink->write(sized_event(200, 2));
    auto lines = read_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["fields"]["n"], 2);
    EXPECT_FALSE(fs::exists(rotate::rotated_path(log, 1)));
}

TEST(FileSinkRotation, OversizedLineRotatesEvenAnEmptyFileThenWritesOrDrops) {
    ScratchDir dir;
    fs::path log = dir / "a.log";
    // Three ranges matter here: up to 100 bytes needs no rotation, 101 to 300 forces one but is
    // still written, and above 300 the line cannot be written even to an empty file.
    auto sink = FileSink::open(log, small_policy(100, 2, 300));
    sink->write(sized_event(250, 1));  // longer than rotate_bytes, within the cap: written
    EXPECT_EQ(fs::file_size(log), 250u);
    EXPECT_TRUE(fs::exists(rotate::rotated_path(log, 1)));  // the empty live file was rotated
    EXPECT_EQ(fs::file_size(rotate::rotated_path(log, 1)), 0u);
    // Rotation comes before the cap check, so a dropped line still moves files: the 250 bytes go
    // to .1 and the live file is left empty, although nothing is written to it.
    sink->write(sized_event(400, 2));  // longer than the cap: dropped and counted
    EXPECT_EQ(sink->dropped(), 1u);
    EXPECT_EQ(fs::file_size(log), 0u);
    EXPECT_EQ(fs::file_size(rotate::rotated_path(log, 1)), 250u);
}

TEST(FileSinkRotation, HardCapHoldsWhenRotationKeepsFailing) {
    ScratchDir dir;
    fs::path log = dir / "a.log";
    // A non-empty directory where the first rotation should go makes every rename fail while the
    // live file can still be reopened (the tests may run as root, so permissions would not do).
    fs::create_directories(rotate::rotated_path(log, 1) / "blocker");
    // From the third line on the size would pass 400 and a rotation is attempted, but it fails and
    // the line is appended anyway. That goes on until 2000 bytes, which is 10 lines of 200; the
    // other 15 of the 25 are refused and counted.
    auto sink = FileSink::open(log, small_policy(400, 1, 2000));
    for (int i = 0; i < 25; ++i) sink->write(sized_event(200, i));
    EXPECT_EQ(fs::file_size(log), 2000u);  // never past the cap
    EXPECT_EQ(read_lines(log).size(), 10u);
    EXPECT_EQ(sink->dropped(), 15u);
    EXPECT_TRUE(fs::is_directory(rotate::rotated_path(log, 1)));
}

// One starting content for the log, and whether opening it should set the file aside.
struct QuarantineCase {
    const char* name;
    std::string content;
    bool moved;
};

TEST(FileSinkOpen, QuarantinesOnlyFilesThatDoNotHoldJsonLines) {
    // The first line that is not blank decides: prose there gets the file moved even when JSON
    // follows. Files that are empty or blank, and a first line that is not valid UTF-8, are left
    // in place, and a non-breaking space counts as leading white space.
    const std::vector<QuarantineCase> cases = {
        {"prose", "this is not a log\n{\"a\":1}\n", true},
        {"prose after blanks", "\n   \n\tplain words", true},
        {"blank lines then json", "\n  \r\n   {\"a\":1}\n", false},
        {"crlf json", "{\"a\":1}\r\n", false},
        {"empty", "", false},
        {"blank only", "\n\n  \n", false},
        {"invalid utf-8 line", "plain \xff\xfe words\n", false},
        {"unicode space before brace", "\xC2\xA0{\"a\":1}\n", false},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        fs::path log = dir / "w.log";
        write_file(log, c.content);
        auto sink = FileSink::open(log, RotationPolicy{});
        // The write makes both outcomes measurable: a moved file leaves a new log of 200 bytes,
        // while a kept one grows by 200, so the 9 bytes of the CRLF case become 209.
        sink->write(sized_event(200));
        std::vector<fs::path> set_aside;
        // The full name ends in the time of the move, which the test cannot know beforehand, so it
        // searches by prefix.
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("w.log.corrupt-")) set_aside.push_back(entry.path());
        if (c.moved) {
            ASSERT_EQ(set_aside.size(), 1u) << c.name;
            EXPECT_EQ(read_file(set_aside[0]), c.content) << c.name;
            EXPECT_EQ(fs::file_size(log), 200u) << c.name;
            std::string suffix = set_aside[0].filename().string().substr(std::string("w.log.corrupt-").size());
            EXPECT_GT(std::stoll(suffix), 1'600'000'000) << c.name;  // unix seconds of the move
        } else {
            EXPECT_TRUE(set_aside.empty()) << c.name;
            EXPECT_EQ(fs::file_size(log), c.content.size() + 200) << c.name;  // appended to
        }
    }
}

// Opening alone triggers the sweep; no event is written in this test. Age is taken from the
// modification time, so 13 days stays and 15 days goes, and a time in the future does not count as
// old.
TEST(FileSinkAge, SweepDeletesRotationsOlderThanFourteenDays) {
    ScratchDir dir;
    fs::path log = dir / "a.log";
    write_file(rotate::rotated_path(log, 1), "{}\n");
    write_file(rotate::rotated_path(log, 2), "{}\n");
    write_file(rotate::rotated_path(log, 3), "{}\n");
    write_file(rotate::rotated_path(log, 4), "{}\n");
    set_age(rotate::rotated_path(log, 2), std::chrono::hours(24 * 13));
    set_age(rotate::rotated_path(log, 3), std::chrono::hours(24 * 15));
    set_age(rotate::rotated_path(log, 4), -std::chrono::hours(24 * 30));  // in the future
    write_file(rotate::rotated_path(log, 7), "{}\n");  // beyond keep: never visited
    set_age(rotate::rotated_path(log, 7), std::chrono::hours(24 * 100));
    auto sink = FileSink::open(log, RotationPolicy{});
    EXPECT_TRUE(fs::exists(rotate::rotated_path(log, 1)));
    EXPECT_TRUE(fs::exists(rotate::rotated_path(log, 2)));
    EXPECT_FALSE(fs::exists(rotate::rotated_path(log, 3)));
    EXPECT_TRUE(fs::exists(rotate::rotated_path(log, 4)));
    EXPECT_TRUE(fs::exists(rotate::rotated_path(log, 7)));
}

TEST(FileSinkAge, SuccessfulRotationSweepsToo) {
    ScratchDir dir;
    fs::path log = dir / "a.log";
    auto sink = FileSink::open(log, small_policy(300, 5, 1000));
    // Planted after the open, because the sweep made there would already have removed a file 15
    // days old.
    write_file(rotate::rotated_path(log, 2), "{}\n");  // becomes .3 at the next rotation
    set_age(rotate::rotated_path(log, 2), std::chrono::hours(24 * 15));
    sink->write(sized_event(200));
    // The size would reach 400 against a limit of 300. Renaming keeps the modification time, so
    // the file is still 15 days old when it arrives at .3, while the fresh .1 survives.
    sink->write(sized_event(200));  // rotates: .2 -> .3, then the sweep removes the stale one
    EXPECT_TRUE(fs::exists(rotate::rotated_path(log, 1)));
    EXPECT_FALSE(fs::exists(rotate::rotated_path(log, 2)));
    EXPECT_FALSE(fs::exists(rotate::rotated_path(log, 3)));
}

TEST(MemorySink, KeepsTheNewestLinesWithoutCountingDrops) {
    sink::MemorySink ring(512);
    // After 600 writes into 512 places the first 88 lines, markers 0 to 87, have been overwritten.
    // Losing them is how the ring is meant to work, so dropped() stays at 0.
    for (int i = 0; i < 600; ++i) ring.write(sized_event(0, i));
    auto lines = ring.lines();
    ASSERT_EQ(lines.size(), 512u);
    EXPECT_EQ(nlohmann::json::parse(lines.front())["fields"]["n"], 88);
    EXPECT_EQ(nlohmann::json::parse(lines.back())["fields"]["n"], 599);
    EXPECT_EQ(ring.dropped(), 0u);
}

TEST(RecorderToFile, FallsBackToMemoryWhenTheLogCannotBeOpened) {
    ScratchDir dir;
    write_file(dir / "plain-file", "x");
    // The parent is a regular file: no permission trick, so this holds when run as root too.
    auto rec = Recorder::to_file(dir / "plain-file" / "host.log", RotationPolicy{}, 0, "L", 0, LEVEL_INFO, 512);
    EXPECT_EQ(rec.degraded_reason(), std::optional<std::string>("permission"));
    // The cast proves that the fallback really is the memory ring, and gives access to its
    // capacity and lines, which the next checks need.
    auto* ring = dynamic_cast<sink::MemorySink*>(rec.sink().get());
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->capacity(), 512u);
    rec.emit("t.e", LEVEL_INFO, "m", {});
    EXPECT_EQ(ring->lines().size(), 1u);

    // A missing parent directory is reported with the same reason as a parent that is a regular
    // file.
    auto missing = Recorder::to_file(dir / "no-such-dir" / "host.log", RotationPolicy{}, 0, "L", 0, LEVEL_INFO, 4);
    EXPECT_EQ(missing.degraded_reason(), std::optional<std::string>("permission"));
}

TEST(RecorderToFile, WritesToTheFileWhenItOpens) {
    ScratchDir dir;
    auto rec = Recorder::to_file(dir / "host.log", RotationPolicy{}, 0, "launch-1", 0, LEVEL_INFO, 512);
    EXPECT_FALSE(rec.degraded_reason().has_value());
    rec.emit("app.start", LEVEL_INFO, "started", {{"k", 1}});
    // Filtered out before a sequence number is taken, which is why the warning after it gets 1 and
    // not 2.
    rec.emit("app.debug", LEVEL_DEBUG, "below the minimum", {});
    rec.emit("app.warn", LEVEL_WARN, "warned", {});
    auto lines = read_lines(dir / "host.log");
    ASSERT_EQ(lines.size(), 2u);
    auto first = nlohmann::json::parse(lines[0]);
    auto second = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(first["seq"], 0);
    EXPECT_EQ(second["seq"], 1);  // a dropped event takes no number
    EXPECT_EQ(first["launch_id"], "launch-1");
    EXPECT_EQ(first["proc"], "host");
    EXPECT_EQ(first["event"], "app.start");
    EXPECT_EQ(second["level"], "WARN");
    EXPECT_EQ(first["ts"].get<std::string>().size(), 24u);
    // The value must be small, so it has to count from a recent starting point and not from
    // something as distant as the epoch.
    EXPECT_LT(first["mono_ms"].get<std::uint64_t>(), 60'000u);
}

TEST(RecorderConcurrency, ConcurrentWritersNeverInterleaveLines) {
    ScratchDir dir;
    // Both threads share this one recorder. The 400 lines come to more than 1.2 MB and must all
    // stay in the live file, so the count below also depends on the default policy not rotating at
    // that size.
    auto rec = Recorder::to_file(dir / "host.log", RotationPolicy{}, 0, "L", 0, LEVEL_INFO, 512);
    const std::string long_text(3000, 'z');  // long lines make torn writes likely if unguarded
    auto writer = [&] {
        for (int i = 0; i < 200; ++i) rec.emit("t.e", LEVEL_INFO, "m", {{"text", long_text}});
    };
    std::thread a(writer), b(writer);
    a.join();
    b.join();
    auto lines = read_lines(dir / "host.log");
    ASSERT_EQ(lines.size(), 400u);
    std::set<std::uint64_t> seqs;
    for (const auto& line : lines) {
        // Parsing without exceptions turns a torn line into a discarded value, so the assertion
        // can print the start of it.
        auto j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line.substr(0, 80);
        EXPECT_EQ(j["fields"]["text"], long_text);
        seqs.insert(j["seq"].get<std::uint64_t>());
    }
    // A set drops repeats, so 400 entries mean that no two events got the same sequence number
    // across the threads.
    EXPECT_EQ(seqs.size(), 400u);
}

}  // namespace
}  // namespace diagnostics
