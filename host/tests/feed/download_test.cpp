// The archive download against a scripted server: plain, resumed, restarted, reused, cut short,
// overlong, refused, cancelled and stalled, with the headers the server saw.
#include <chrono>

#include "feed_fixture.h"

namespace {

using namespace feed_test;
using Clock = std::chrono::steady_clock;

// Names the suite. The archive bytes, the file paths, the progress list and the cancel flag used
// below come from the fixture, so a test that loops over cases has to reset what an earlier case
// left behind.
struct Download : FeedFixture {};

TEST_F(Download, APlainDownloadKeepsTheStrongTagAndReportsEveryChunk) {
    FeedServer server([&](const Request& r) { return file_reply(r, content, "\"v1\""); });
    auto done = download(server);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_file(dest), content);
    // The tag is stored with its quotes, exactly as sent, because it goes back to the server
    // unchanged in If-Range.
    EXPECT_EQ(read_file(etag_file), "\"v1\"");
    ASSERT_FALSE(progress.empty());
    // Reports are running totals and not chunk sizes, so they may not decrease and the last one
    // equals the archive's length.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), content.size());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].has("range"));
    EXPECT_FALSE(reqs[0].has("if-range"));
    EXPECT_FALSE(reqs[0].has("accept-encoding"));  // the bytes on the wire are the signed bytes
    EXPECT_EQ(reqs[0].header("user-agent"), "sonvex-models-heal/test");
}

TEST_F(Download, APartialFileResumesWithRangeAndIfRange) {
    leave_partial(1000, "\"v1\"");
    FeedServer server([&](const Request& r) { return file_reply(r, content, "\"v1\""); });
    auto done = download(server);
    ASSERT_TRUE(done.has_value()) << done.error();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The offset is the number of bytes already on disk. Counting from zero, 1000 bytes held means
    // that byte 1000 is the first one missing.
    EXPECT_EQ(reqs[0].header("range"), "bytes=1000-");
    EXPECT_EQ(reqs[0].header("if-range"), "\"v1\"");
    ASSERT_FALSE(progress.empty());
    EXPECT_GT(progress.front(), 1000u);  // the resumed bytes count from the first report
    EXPECT_EQ(progress.back(), content.size());
    EXPECT_EQ(read_file(dest), content);
}

TEST_F(Download, TheDigestCoversTheResumedBytesSoACorruptPartialIsDownloadedAgain) {
    // The length and the tag look like a normal partial file, but the bytes are wrong. The server
    // therefore resumes without complaint, and only the digest over the whole file can reveal the
    // damage.
    write_file(dest, std::string(1000, 'x'));
    write_file(etag_file, "\"v1\"");
    FeedServer server([&](const Request& r) { return file_reply(r, content, "\"v1\""); });
    testing::internal::CaptureStderr();
    auto done = download(server);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_NE(err.find("[models-heal] discarding partial download: downloaded archive hash mismatch (got "),
              std::string::npos)
        << err;
    auto reqs = server.requests();
    // The first request resumes and ends in a mismatch; the second goes without a range, because
    // the partial file has been thrown away.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[0].has("range"));
    EXPECT_FALSE(reqs[1].has("range"));
    EXPECT_EQ(read_file(dest), content);
}

TEST_F(Download, AWholeAnswerToARangeRestartsTheFileAndTakesTheNewTag) {
    // Longer than the first chunk is expected to be, so the first progress report shows whether
    // counting began at 0 or at 200'000.
    leave_partial(200'000, "\"old\"");
    // The file changed on the server: If-Range no longer matches, so the whole file comes back.
    FeedServer server([&](const Request& r) { return file_reply(r, content, "\"v2\""); });
    auto done = download(server);
    ASSERT_TRUE(done.has_value()) << done.error();
    // One request is enough: the whole answer to the range request is used directly, after the
    // file and its tag have been started over.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("if-range"), "\"old\"");
    ASSERT_FALSE(progress.empty());
    EXPECT_LT(progress.front(), 200'000u);  // counted from zero, not from the old length
    EXPECT_EQ(read_file(dest), content);
    EXPECT_EQ(read_file(etag_file), "\"v2\"");
}

// A 206 may only be appended if its Content-Range begins exactly where the file ends, here at byte
// 1000. A different start or a missing header discards the partial file and asks once more without
// a range.
TEST_F(Download, APartialAnswerThatDoesNotContinueTheFileIsARestartNotAnAppend) {
    struct Case {
        const char* name;
        std::optional<std::string> content_range;
    } cases[] = {{"starts at zero", std::string("bytes 0-299999/300000")},
                 {"starts past the end", std::string("bytes 1500-299999/300000")},
                 {"no content range", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The progress list is shared by the loop's rounds, so old totals are cleared first.
        progress.clear();
        leave_partial(1000, "\"v1\"");
        FeedServer server([&](const Request& r) {
            // The second request has no range and gets the whole file, so the call can succeed
            // after the restart.
            if (!r.has("range")) return file_reply(r, content, "\"v1\"");
            Reply rep;
            rep.status = 206;
            rep.headers.push_back({"ETag", "\"v1\""});
            if (c.content_range) rep.headers.push_back({"Content-Range", *c.content_range});
            // The body is the correct remainder in all three cases. Appending it would even give
            // the right file, so what is being judged is the header alone.
            rep.body = content.substr(1000);
            return rep;
        });
        testing::internal::CaptureStderr();
        auto done = download(server);
        std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(done.has_value()) << done.error();
        EXPECT_NE(err.find("discarding partial download: the server resumed at "), std::string::npos) << err;
        auto reqs = server.requests();
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_FALSE(reqs[1].has("range"));
        EXPECT_EQ(read_file(dest), content);
    }
}

TEST_F(Download, ACompleteEarlierFileIsReusedWithoutARequest) {
    write_file(dest, content);
    write_file(etag_file, "\"v1\"");
    FeedServer server([&](const Request& r) { return file_reply(r, content, "\"v1\""); });
    // Set before the call, so a success also shows that the finished file was accepted before any
    // cancellable wait began.
    cancel.store(true);  // the reuse check does not look at the flag
    auto done = download(server);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(server.requests().empty());
    // A reused file still reports once, with the full length, so a progress display reaches its
    // end.
    EXPECT_EQ(progress, std::vector<std::uint64_t>{content.size()});
}

TEST_F(Download, ACompleteFileWithAWrongDigestIsDiscardedOnceAndDownloadedAgain) {
    std::string wrong = content;
    // XOR with a value other than zero is certain to change the byte while the length stays the
    // same, so the size cannot give the fault away.
    wrong[12345] ^= 0x55;
    write_file(dest, wrong);
    write_file(etag_file, "\"v1\"");
    FeedServer server([&](const Request& r) { return file_reply(r, content, "\"v1\""); });
    testing::internal::CaptureStderr();
    auto done = download(server);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done.has_value()) << done.error();
    // The comparison covers the entire captured output, so a second discard message would fail the
    // test.
    EXPECT_EQ(err, "[models-heal] discarding partial download: existing download hash mismatch (got " +
                       sha256_hex(wrong) + ")\n");
    // The bad file is found by hashing it locally, before the server is contacted. The only
    // request is the fresh download.
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_FALSE(reqs[0].has("range"));
    EXPECT_EQ(read_file(dest), content);
}

// Four starts that must lead to a plain request. Without a tag there is nothing to put in
// If-Range, and a file of 300004 bytes cannot be the beginning of one of 300000. In the last two
// the answer has no strong tag, so the stale tag file must go, or a later resume would quote it.
TEST_F(Download, WhatIsNotResumed) {
    struct Case {
        const char* name;
        std::string partial;
        std::string etag_file_text;  // empty: no file
        std::string served_tag;
        bool tag_kept;
    } cases[] = {
        {"partial without a tag file", content.substr(0, 1000), "", "\"v1\"", true},
        {"file longer than the archive", content + "tail", "\"v1\"", "\"v1\"", true},
        {"weak tag on the answer", "", "\"stale\"", "W/\"v1\"", false},
        {"no tag on the answer", "", "\"stale\"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The error-code overload keeps a failed removal from throwing, and both files are cleared
        // so that a case starts with its own setup only.
        std::error_code ec;
        fs::remove(dest, ec);
        fs::remove(etag_file, ec);
        if (!c.partial.empty()) write_file(dest, c.partial);
        if (!c.etag_file_text.empty()) write_file(etag_file, c.etag_file_text);
        FeedServer server([&](const Request& r) { return file_reply(r, content, c.served_tag); });
        auto done = download(server);
        ASSERT_TRUE(done.has_value()) << done.error();
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_FALSE(server.requests()[0].has("range"));
        EXPECT_EQ(read_file(dest), content);
        EXPECT_EQ(fs::exists(etag_file), c.tag_kept);
    }
}

TEST_F(Download, ABodyCutShortFailsKeepsItsBytesAndTheNextCallResumes) {
    FeedServer cut([&](const Request& r) {
        Reply rep = file_reply(r, content, "\"v1\"");
        // Sends 100'000 of the 300'000 bytes, so the body ends before the announced length.
        rep.send_bytes = 100'000;
        return rep;
    });
    auto first = download(cut);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), "download incomplete (100000 of 300000 bytes)");
    // What arrived stays on disk together with its tag, and these two are what the next call needs
    // to resume.
    EXPECT_EQ(fs::file_size(dest), 100'000u);
    EXPECT_EQ(read_file(etag_file), "\"v1\"");

    // A second server with the same content and tag, so the kept bytes are still a valid beginning
    // and the request starts at byte 100000.
    FeedServer whole([&](const Request& r) { return file_reply(r, content, "\"v1\""); });
    auto second = download(whole);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(whole.requests().at(0).header("range"), "bytes=100000-");
    EXPECT_EQ(read_file(dest), content);
}

TEST_F(Download, OneByteTooManyTwiceIsReturnedAndTheFileStays) {
    FeedServer server([&](const Request& r) {
        // One byte more than expected, 300001 in place of 300000, in both attempts.
        Reply rep = file_reply(r, content + "!", "\"v1\"");
        return rep;
    });
    testing::internal::CaptureStderr();
    auto done = download(server);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "download exceeds expected size 300000 bytes");
    EXPECT_NE(err.find("discarding partial download: download exceeds expected size 300000 bytes"), std::string::npos);
    // Two requests mean one retry. The first overrun discards the file and starts again; the
    // second is handed to the caller, and that time the file is left on disk.
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(fs::exists(dest));
}

// The status is reported as an ordinary failure. It is not taken as a sign that the partial file
// is bad, so the file and its tag are unchanged afterwards.
TEST_F(Download, A416IsAFailureThatKeepsThePartialFile) {
    leave_partial(1000, "\"v1\"");
    FeedServer server([](const Request&) {
        Reply rep;
        rep.status = 416;
        return rep;
    });
    auto done = download(server);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "model server returned 416 for " + server.url("/models.tar.gz"));
    EXPECT_EQ(fs::file_size(dest), 1000u);
    EXPECT_EQ(read_file(etag_file), "\"v1\"");
}

TEST_F(Download, AnUpperCaseDigestNeverMatches) {
    FeedServer server([&](const Request& r) { return file_reply(r, content, "\"v1\""); });
    feed::DownloadTarget t = target(server);
    // The cast to unsigned char is needed because toupper is undefined for negative values. The
    // test also relies on the digest containing at least one letter, since digits have no upper
    // case.
    for (auto& c : t.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    testing::internal::CaptureStderr();
    // Calls the function directly in order to pass the altered target. The null in the last place
    // leaves out progress reporting.
    auto done = feed::download_archive(*net, t, cancel, nullptr);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(done.has_value());
    // The computed digest is in lower case and the comparison is exact, so correct bytes still
    // count as a mismatch and are fetched a second time.
    EXPECT_EQ(done.error(), "downloaded archive hash mismatch (got " + digest + ")");
    EXPECT_EQ(server.requests().size(), 2u);
}

// Covers a wait for body data and a wait for the response head. In the second no file exists
// afterwards, because it is not created until a head has arrived.
TEST_F(Download, CancelEndsEveryWaitWithinTwoSecondsAndKeepsWhatArrived) {
    struct Case {
        const char* name;
        Reply reply;
        bool partial_kept;
    } cases[] = {
        {"a dripping body", Reply{.body = content, .drip = std::chrono::milliseconds(50)}, true},
        {"a held-back head", Reply{.body = content, .head_delay = std::chrono::milliseconds(20'000)}, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(dest, ec);
        // The previous round left the flag set, which would cancel this download at once.
        cancel.store(false);
        c.reply.headers.push_back({"ETag", "\"v1\""});
        FeedServer server([&](const Request&) { return c.reply; });
        auto start = Clock::now();
        std::expected<void, std::string> done;
        {
            // Raises the flag after 400 ms, while the download is already waiting. The elapsed
            // time is read after this scope closes and must be under 2 s, far below the 20 s for
            // which the head is held back.
            CancelLater later(cancel, std::chrono::milliseconds(400));
            done = download(server);
        }
        auto took = Clock::now() - start;
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), "download cancelled");
        EXPECT_LT(took, std::chrono::seconds(2));
        EXPECT_EQ(fs::exists(dest), c.partial_kept);
        // The tag is on disk although the body never finished, so it must be saved before the body
        // is complete; a cancelled download can thus be resumed.
        if (c.partial_kept) { EXPECT_EQ(read_file(etag_file), "\"v1\""); }
    }
}

TEST_F(Download, ASilentServerRunsIntoTheTimeLimits) {
    feed::NetLimits limits;
    // Both limits are one second against server delays of 20 seconds, so the limit has to end the
    // wait. They apply to different phases: the first until the head arrives, the second between
    // pieces of the body.
    limits.head = std::chrono::milliseconds(1000);
    limits.archive_chunk = std::chrono::milliseconds(1000);
    // Has to come before the first download so that both cases run under the short limits.
    use_limits(limits);
    struct Case {
        const char* name;
        Reply reply;
        const char* message;
    } cases[] = {
        {"no head", Reply{.body = content, .head_delay = std::chrono::milliseconds(20'000)},
         "timed out reaching the model server"},
        {"no body", Reply{.body = content, .drip = std::chrono::milliseconds(20'000)},
         "download stalled (no data for 1s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeedServer server([&](const Request&) { return c.reply; });
        auto done = download(server);
        ASSERT_FALSE(done.has_value());
        // The two messages tell the phases apart. The "1s" in the second is the archive_chunk
        // limit of 1000 ms set above, so changing one means changing the other.
        EXPECT_EQ(done.error(), c.message);
    }
}

}  // namespace
