// The session-recovery file: the generation guard, the file work and what is recorded, including
// the failures that must come back as false or none rather than as errors.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/recovery_snapshot.h"
#include "shell_fakes.h"

namespace {

namespace fs = std::filesystem;
namespace recovery = app::recovery;
using shell_test::FakeDiag;
using shell_test::Record;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Answers -999 for a missing field or one of another type, so a wrong record fails the comparison
// instead of throwing. A number recorded as text also reads as -999, which is why the test with
// the huge generation uses text() instead.
std::int64_t int_of(const Record& r, const std::string& key) {
    auto* v = r.field(key);
    return v && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : -999;
}
// A missing field reads as false, just like a recorded false, so only an expected true proves that
// the field is there.
bool bool_of(const Record& r, const std::string& key) {
    auto* v = r.field(key);
    return v && std::holds_alternative<bool>(*v) && std::get<bool>(*v);
}

// Each test has its own folder and state, so the generation guard starts afresh. persist and
// discard go through that state, while peek gets only the folder and knows nothing of generations.
struct RecoveryFile : ::testing::Test {
    fs::path dir = shell_test::unique_test_dir("recovery-test");
    std::unique_ptr<app::SidecarState> state;
    FakeDiag diag;
    fs::path file() const { return dir / "recovery-snapshot.json"; }
    fs::path temp() const { return dir / "recovery-snapshot.json.tmp"; }
    void SetUp() override {
        fs::create_directories(dir);
        state = std::make_unique<app::SidecarState>(dir);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    bool persist(std::string_view payload, std::uint64_t gen) { return recovery::persist(*state, diag, payload, gen); }
    bool discard(std::uint64_t gen) { return recovery::discard(*state, diag, gen); }
    std::optional<std::string> peek() { return recovery::peek(dir, diag); }
    // Needs at least one record: back() on an empty snapshot is undefined.
    Record last() { return diag.snapshot().back(); }
};

TEST_F(RecoveryFile, WritesArePassedByGenerationAndStoredByteForByte) {
    // Two-byte and four-byte characters, an escaped null, a line break and a tab: parsing and
    // rewriting the JSON would change some of these bytes.
    const std::string payload = "{\"search\":{\"query\":\"caf\xC3\xA9 \\u0000 \xF0\x9F\x94\x8A\"},\n\t\"gen\":0}";
    EXPECT_TRUE(persist(payload, 0));
    EXPECT_EQ(slurp(file()), payload);
    EXPECT_FALSE(fs::exists(temp()));
    Record r = last();
    EXPECT_EQ(r.event, "audio.recovery_relaunch");
    EXPECT_EQ(r.level, 30);
    EXPECT_EQ(r.msg, "recovery snapshot persisted to file");
    EXPECT_TRUE(bool_of(r, "ok"));
    EXPECT_EQ(int_of(r, "bytes"), static_cast<std::int64_t>(payload.size()));
    EXPECT_EQ(r.field("error"), nullptr);

    EXPECT_TRUE(persist("second", 7));
    // The guard refuses only a lower generation: after 7, another 7 replaces the file and 6 is
    // turned away.
    EXPECT_TRUE(persist("same generation", 7));
    EXPECT_EQ(peek(), "same generation");

    EXPECT_FALSE(persist("older", 6));
    EXPECT_EQ(slurp(file()), "same generation");
    r = last();
    EXPECT_EQ(r.msg, "stale recovery write refused");
    EXPECT_FALSE(bool_of(r, "ok"));
    EXPECT_EQ(int_of(r, "gen"), 6);
    EXPECT_EQ(int_of(r, "applied"), 7);
    // Five is the length of "older", the refused payload, not of what the file holds.
    EXPECT_EQ(int_of(r, "bytes"), 5);
}

TEST_F(RecoveryFile, AnEmptyPayloadIsAnEmptyFileNotNone) {
    EXPECT_TRUE(persist("", 1));
    EXPECT_EQ(fs::file_size(file()), 0u);
    // An optional holding an empty string is not equal to nullopt, so this tells an empty snapshot
    // from no snapshot.
    EXPECT_EQ(peek(), std::optional<std::string>(""));
}

TEST_F(RecoveryFile, AFailedWriteStillRaisesTheGuardAndIsRecordedWithItsCause) {
    EXPECT_TRUE(persist("kept", 10));
    // The temporary name taken by a folder: the write cannot even start.
    fs::create_directories(temp() / "occupied");
    EXPECT_FALSE(persist("lost", 20));
    Record r = last();
    EXPECT_EQ(r.msg, "recovery snapshot persisted to file");
    EXPECT_FALSE(bool_of(r, "ok"));
    EXPECT_EQ(int_of(r, "bytes"), 4);
    EXPECT_NE(r.text("error").find("Is a directory"), std::string::npos) << r.text("error");
    EXPECT_EQ(peek(), "kept");
    fs::remove_all(temp());
    // With the folder gone the write itself could succeed, so only the guard can refuse it: 15 is
    // above the stored 10 but below the 20 that was tried and failed.
    EXPECT_FALSE(persist("between", 15));
    EXPECT_EQ(last().msg, "stale recovery write refused");
    EXPECT_EQ(int_of(last(), "applied"), 20);
}

TEST_F(RecoveryFile, AFailedRenameLeavesTheTemporaryFileAndAnswersFalse) {
    // A file cannot be renamed over a folder, so the temporary file is written in full and only
    // the last step fails.
    fs::create_directories(file() / "occupied");
    EXPECT_FALSE(persist("payload", 1));
    EXPECT_EQ(slurp(temp()), "payload");
    EXPECT_FALSE(bool_of(last(), "ok"));
    EXPECT_TRUE(last().text("error").starts_with("rename: ")) << last().text("error");
}

TEST_F(RecoveryFile, DiscardsArePassedByGenerationToo) {
    // Nothing to delete: false, silently, but the guard rises.
    EXPECT_FALSE(discard(5));
    EXPECT_TRUE(diag.snapshot().empty());
    // The discard that found no file still raised the guard to 5, so 4 is refused and the equal 5
    // passes.
    EXPECT_FALSE(persist("older", 4));
    EXPECT_TRUE(persist("current", 5));
    fs::create_directories(dir);
    std::ofstream(temp()) << "a write in progress";
    EXPECT_TRUE(discard(5));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(fs::exists(temp())) << "the temporary file is left alone";
    EXPECT_EQ(peek(), std::nullopt);

    EXPECT_TRUE(persist("again", 9));
    // False also means "nothing to delete"; the record and the surviving file show that this one
    // was refused by the guard, 0 being below 9.
    EXPECT_FALSE(discard(0));
    Record r = last();
    EXPECT_EQ(r.msg, "stale recovery delete refused");
    EXPECT_EQ(int_of(r, "gen"), 0);
    EXPECT_EQ(int_of(r, "applied"), 9);
    EXPECT_EQ(r.field("bytes"), nullptr);
    EXPECT_EQ(peek(), "again");
}

TEST_F(RecoveryFile, ADeleteThatFailsForAnotherReasonIsRecorded) {
    // A folder with something in it cannot be deleted as a file, and the failure differs from "no
    // such file", which stays silent.
    fs::create_directories(file() / "occupied");
    EXPECT_FALSE(discard(3));
    Record r = last();
    EXPECT_EQ(r.event, "audio.recovery_relaunch");
    EXPECT_EQ(r.level, 40);
    EXPECT_EQ(r.msg, "recovery snapshot delete failed");
    EXPECT_EQ(int_of(r, "gen"), 3);
    EXPECT_FALSE(r.text("error").empty());
}

TEST_F(RecoveryFile, PeekAnswersNoneForNoFileSilentlyAndForABadOneWithARecord) {
    EXPECT_EQ(peek(), std::nullopt);
    EXPECT_TRUE(diag.snapshot().empty());

    // The bytes FF and FE occur nowhere in valid UTF-8. The check is on the encoding, not on JSON:
    // plain words such as "again" are read back without complaint.
    std::ofstream(file(), std::ios::binary) << "{\"q\":\"\xFF\xFE\"}";
    EXPECT_EQ(peek(), std::nullopt);
    ASSERT_EQ(diag.snapshot().size(), 1u);
    EXPECT_EQ(last().msg, "recovery snapshot unreadable");
    EXPECT_EQ(last().level, 40);
    EXPECT_EQ(last().text("error"), "not valid UTF-8");

    fs::remove(file());
    fs::create_directories(file());
    EXPECT_EQ(peek(), std::nullopt);
    EXPECT_TRUE(last().text("error").starts_with("read: ")) << last().text("error");
}

TEST_F(RecoveryFile, AGenerationPastTheSignedRangeIsRecordedAsText) {
    // The largest unsigned 64-bit number. As a signed one it would turn into -1, so the record
    // keeps its digits as text.
    const std::uint64_t huge = 18446744073709551615ull;
    EXPECT_TRUE(persist("x", huge));
    EXPECT_FALSE(persist("y", huge - 1));
    EXPECT_EQ(last().text("applied"), "18446744073709551615");
    EXPECT_EQ(last().text("gen"), "18446744073709551614");
}

TEST_F(RecoveryFile, ConcurrentWritersNeverLeaveAnOlderGenerationOnDisk) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([this, t] {
            for (std::uint64_t g = 0; g < 200; ++g) {
                // Thread t writes t, t + 4 and so on up to 796 + t, so the four threads use each
                // number from 0 to 799 once. Refusals are expected here, so the result is not
                // looked at.
                std::uint64_t gen = g * 4 + static_cast<std::uint64_t>(t);
                recovery::persist(*state, diag, "gen " + std::to_string(gen), gen);
            }
        });
    }
    for (auto& w : writers) w.join();
    // 799 is the highest, so it is never refused. This holds only if the guard check and the file
    // work are one step: otherwise a writer let through with 798 could still rename its file over
    // the newer one.
    EXPECT_EQ(peek(), "gen 799");
    EXPECT_EQ(state->recovery_gen, 799u);
}

}  // namespace
