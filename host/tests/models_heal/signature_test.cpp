// Signature checks against fixtures signed by the minisign tool at test time; every verdict is
// the tool's own (with prehashing required), and the messages say which check failed.
#include <gtest/gtest.h>

#include "models_heal/signature.h"
#include "support/minisign_tool.h"

namespace {

using namespace feed_test;

// A view, not a copy: the string must outlive the span. Passing a temporary works only when the
// span is used up within the same full expression, as in the calls below.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// GoogleTest builds a new fixture for each test, so keys are not shared between tests. Member
// order matters: the directory must exist before keys are made in it, and key_b64 reads the public
// key file of ours.
struct Signatures : ::testing::Test {
    TempDir dir{"sonvex-sig-test"};
    KeyPair ours = make_keys(dir.path(), "ours");
    KeyPair other = make_keys(dir.path(), "other");
    std::string key_b64 = base64_of_file(ours.pub);
};

TEST_F(Signatures, EachVerdictIsTheToolsAndEachFailureSaysWhich) {
    const std::string content = R"({"schema": 1, "models_version": "sonvex-models-v1"})";
    write_file(dir / "content", content);
    ASSERT_TRUE(sign(ours, dir / "content", dir / "good.sig", "serial 1"));
    ASSERT_TRUE(sign(other, dir / "content", dir / "other.sig", "serial 1"));
    ASSERT_TRUE(sign(ours, dir / "content", dir / "legacy.sig", "serial 1", /*legacy=*/true));
    std::string tc = read_file(dir / "good.sig");
    // Both texts are 8 characters long, so only the trusted comment changes. The signature over
    // the content still matches; the one that covers the comment does not.
    tc.replace(tc.find("serial 1"), 8, "serial 9");
    write_file(dir / "comment.sig", tc);
    // One added space is enough to break the match with good.sig.
    write_file(dir / "edited", content + " ");
    write_file(dir / "empty", "");
    ASSERT_TRUE(sign(ours, dir / "empty", dir / "empty.sig"));

    const std::string in_memory = "model manifest signature verification FAILED: ";
    // The file check uses this prefix for another key and for a legacy signature, and the archive
    // prefix for edited content or an edited comment. The in-memory check has one prefix for all
    // four.
    const std::string not_streamable = "model signature does not support streaming verification: ";
    const std::string archive = "model archive signature verification FAILED: ";
    struct Case {
        const char* name;
        std::string file;
        std::string sig;
        std::string key_text;
        // A prefix of the expected message. Being empty marks the case as accepted for both calls,
        // and file_error is then not looked at.
        std::string bytes_error;  // empty: accepted
        std::string file_error;
    } cases[] = {
        {"good, key as configured", "content", "good.sig", key_b64, "", ""},
        {"good, bare key line", "content", "good.sig", ours.key_line(), "", ""},
        {"good, key with blanks and a line end", "content", "good.sig", "  " + key_b64 + "\n", "", ""},
        {"another key", "content", "other.sig", key_b64, in_memory, not_streamable},
        {"legacy signature", "content", "legacy.sig", key_b64, in_memory, not_streamable},
        {"edited trusted comment", "content", "comment.sig", key_b64, in_memory, archive},
        {"edited content", "edited", "good.sig", key_b64, in_memory, archive},
        {"empty content", "empty", "empty.sig", key_b64, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sig = read_file(dir / c.sig);
        auto in_mem = models_heal::verify_minisign_bytes(c.key_text, bytes_of(read_file(dir / c.file)), sig);
        auto streamed = models_heal::verify_minisign_file(c.key_text, dir / c.file, sig);
        // The expected verdict comes from running the tool. Using ours throughout is right because
        // each key_text in the table is a form of that same key.
        EXPECT_EQ(in_mem.has_value(), minisign_accepts(ours, dir / c.file, dir / c.sig));
        EXPECT_EQ(streamed.has_value(), in_mem.has_value());
        if (c.bytes_error.empty()) {
            EXPECT_TRUE(in_mem.has_value()) << in_mem.error();
            EXPECT_TRUE(streamed.has_value()) << streamed.error();
        } else {
            // Stops here on an unexpected success, since error() may not be called on a result
            // that holds a value.
            ASSERT_FALSE(in_mem.has_value());
            ASSERT_FALSE(streamed.has_value());
            EXPECT_TRUE(in_mem.error().starts_with(c.bytes_error)) << in_mem.error();
            EXPECT_TRUE(streamed.error().starts_with(c.file_error)) << streamed.error();
            EXPECT_GT(in_mem.error().size(), c.bytes_error.size());  // the verifier's reason follows
        }
    }
}

TEST_F(Signatures, SignatureTextWithSurroundingBlanksIsAccepted) {
    write_file(dir / "content", "abc");
    ASSERT_TRUE(sign(ours, dir / "content", dir / "content.sig"));
    // Blanks are added only around the text; the lines of the signature itself stay as the tool
    // wrote them.
    std::string sig = "\n  " + read_file(dir / "content.sig") + "\r\n \n";
    EXPECT_TRUE(models_heal::verify_minisign_bytes(key_b64, bytes_of("abc"), sig).has_value());
    EXPECT_TRUE(models_heal::verify_minisign_file(key_b64, dir / "content", sig).has_value());
}

TEST_F(Signatures, UnusableKeysSignaturesAndFiles) {
    write_file(dir / "content", "abc");
    ASSERT_TRUE(sign(ours, dir / "content", dir / "content.sig"));
    const std::string sig = read_file(dir / "content.sig");

    // Neither form: the reason is the bare-line attempt's.
    for (const std::string& key : {std::string("not a key"), base64_of_file(dir / "content"), std::string("")}) {
        // The second key is valid base64 but decodes to "abc", so decoding alone must not be
        // enough to accept a key.
        auto k = models_heal::decode_pubkey(key);
        ASSERT_FALSE(k.has_value()) << key;
        EXPECT_TRUE(k.error().starts_with("configured updater pubkey is invalid: ")) << k.error();
        auto checked = models_heal::verify_minisign_bytes(key, bytes_of("abc"), sig);
        ASSERT_FALSE(checked.has_value());
        // The key error is passed on unchanged, even though the signature itself is good for ours.
        EXPECT_EQ(checked.error(), k.error());
    }

    // The comment line is well formed and the second line is not base64, so the failure lies in
    // parsing and not in a mismatch with the content.
    auto malformed = models_heal::verify_minisign_bytes(key_b64, bytes_of("abc"), "untrusted comment: x\nnot base64\n");
    ASSERT_FALSE(malformed.has_value());
    EXPECT_TRUE(malformed.error().starts_with("malformed model signature: ")) << malformed.error();
    // The key and the file are both usable, which leaves the empty signature text as the cause.
    auto malformed_file = models_heal::verify_minisign_file(key_b64, dir / "content", "");
    ASSERT_FALSE(malformed_file.has_value());
    EXPECT_TRUE(malformed_file.error().starts_with("malformed model signature: ")) << malformed_file.error();

    // Key and signature are valid here, so the absent file is the one thing that can fail.
    auto missing = models_heal::verify_minisign_file(key_b64, dir / "absent.tar.gz", sig);
    ASSERT_FALSE(missing.has_value());
    // string() gives the path without the quotes that streaming an fs::path would add; the ending
    // is the system's text for ENOENT.
    EXPECT_EQ(missing.error(), "could not open " + (dir / "absent.tar.gz").string() + ": No such file or directory");
}

}  // namespace
