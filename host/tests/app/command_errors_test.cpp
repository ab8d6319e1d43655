/*
 * Checks two helpers that hand a command's error back to the page while logging it, and the
 * allocator that gives each page its own range of client ids. A FakeDiag collects the records, so
 * the tests can compare both sides: the returned value stays whole while the record holds a
 * scrubbed or shortened copy. The allocator works on an atomic counter owned by the test, which
 * holds the number of the last block issued; block n starts at n << 32.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "app/client_id_blocks.h"
#include "app/command_errors.h"
#include "shell_fakes.h"

using namespace shell_test;

TEST(CmdErr, CallerGetsTheFullTextWhileTheRecordHoldsTheScrubbedCopy) {
    FakeDiag diag;
    std::string error = "cannot open /home/ada/Sounds/kick.wav for reading";
    EXPECT_EQ(app::cmd_err(diag, "insert_to_daw", error), error);
    ASSERT_EQ(diag.records.size(), 1u);
    const Record& r = diag.records[0];
    EXPECT_EQ(r.event, "ipc.command_error");
    EXPECT_EQ(r.level, 50);
    EXPECT_EQ(r.text("command"), "insert_to_daw");
    EXPECT_EQ(r.text("error_msg"), "cannot open path#0123456789abcdef for reading");
    // A plain command error carries no code, so the field is absent from the record rather than
    // present and empty.
    EXPECT_EQ(r.field("error_code"), nullptr);
}

TEST(CmdErr, ALongTextReachesTheCallerWholeAndTheLogCut) {
    FakeDiag diag;
    std::string error(1000, 'x');
    EXPECT_EQ(app::cmd_err(diag, "diag_export_bundle", error).size(), 1000u);
    // The log keeps the first 400 characters and appends an ellipsis, three bytes in UTF-8, so the
    // 1000 characters become 403 bytes.
    EXPECT_EQ(diag.records.at(0).text("error_msg"), std::string(400, 'x') + "\xE2\x80\xA6");
}

TEST(CmdErr, TheMessageIsTheSameForEveryCommand) {
    FakeDiag diag;
    app::cmd_err(diag, "a_command", "one");
    app::export_cmd_err(diag, "render_region_wav_native", {"file_unavailable", "two"});
    ASSERT_EQ(diag.records.size(), 2u);
    EXPECT_EQ(diag.records[0].msg, diag.records[1].msg);
}

TEST(ExportCmdErr, HandsTheErrorBackUnchangedAndRecordsItsCode) {
    FakeDiag diag;
    app::NativeExportError e{"file_unavailable", "source /home/ada/a.wav is gone"};
    auto back = app::export_cmd_err(diag, "render_region_wav_native", e);
    EXPECT_EQ(back.code, e.code);
    EXPECT_EQ(back.message, e.message);
    EXPECT_EQ(back.text(), "file_unavailable: source /home/ada/a.wav is gone");
    const Record& r = diag.records.at(0);
    EXPECT_EQ(r.text("error_code"), "file_unavailable");
    EXPECT_EQ(r.text("error_msg"), "source path#0123456789abcdef is gone");
    EXPECT_EQ(r.text("command"), "render_region_wav_native");
}

TEST(ClientIdBlocks, SuccessiveCallsGetSuccessiveBlocks) {
    FakeDiag diag;
    std::atomic<std::uint64_t> counter{0};
    EXPECT_EQ(app::next_client_id_base(counter, diag).value(), 4294967296ull);
    EXPECT_EQ(app::next_client_id_base(counter, diag).value(), 8589934592ull);
    // 8589934592 + 5 shifted right by 32 bits is block 2, and the counter now reads 2, so the id
    // counts as issued.
    EXPECT_TRUE(app::client_id_issued(8589934592ull + 5, counter));
    EXPECT_FALSE(app::client_id_issued(5, counter));                   // block 0 is never handed out
    EXPECT_FALSE(app::client_id_issued(3ull << 32, counter));          // not issued yet
    EXPECT_TRUE(diag.records.empty());
}

TEST(ClientIdBlocks, TheLastBlockEndsAtTheLargestExactDoubleThenEveryCallIsRefused) {
    FakeDiag diag;
    // The counter starts one block short of the end. The next block is 2097151, whose base is 2^53
    // - 2^32; adding the largest offset, 2^32 - 1, gives 2^53 - 1. Above that, a double can no
    // longer tell neighbouring integers apart.
    std::atomic<std::uint64_t> counter{2'097'150};
    std::uint64_t last = app::next_client_id_base(counter, diag).value();
    EXPECT_EQ(last, 9'007'194'959'773'696ull);
    EXPECT_EQ(last + 0xFFFFFFFFull, (1ull << 53) - 1);
    for (int i = 0; i < 3; ++i) {
        auto refused = app::next_client_id_base(counter, diag);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "native_audio_client_id_base: the client id block space is exhausted");
    }
    // A refusal must leave the counter alone, because client_id_issued judges by the same counter
    // which blocks are out.
    EXPECT_EQ(counter.load(), 2'097'151u);
    ASSERT_EQ(diag.records.size(), 3u);
    for (const auto& r : diag.records) {
        EXPECT_EQ(r.event, "native_audio.client_id_blocks_exhausted");
        EXPECT_EQ(r.level, 50);
        EXPECT_EQ(r.msg, "the client id block space is exhausted; native playback is refused for this page (SONVEX-204)");
        EXPECT_TRUE(r.fields.empty());
    }
}

TEST(ClientIdBlocks, ConcurrentPagesNeverShareABlock) {
    FakeDiag diag;
    std::atomic<std::uint64_t> counter{0};
    constexpr int kThreads = 8, kEach = 500;
    std::vector<std::vector<std::uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread appends only to its own inner vector, and the outer one has its full
            // size before the threads start, so the list needs no lock.
            for (int i = 0; i < kEach; ++i) got[t].push_back(app::next_client_id_base(counter, diag).value());
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::uint64_t> all;
    for (const auto& g : got) all.insert(g.begin(), g.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
    // 8 × 500 calls give 4000 distinct bases, and the largest is block 4000: no block was given
    // twice and none was skipped.
    EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach) << 32);
}
