// Strict Base64 and the shapes of minisign key and signature files. Verdicts on real signatures,
// cross-checked with the minisign tool, are in the models heal's signature tests.
#include <gtest/gtest.h>

#include "feed/minisign.h"
#include "support/minisign_tool.h"

namespace {

using feed::base64_decode_strict;
namespace ms = feed::minisign;

TEST(StrictBase64, AcceptsOnlyCanonicalPaddedStandardText) {
    struct Case {
        const char* text;
        const char* decoded;  // nullptr: refused
    } cases[] = {
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"QUI", nullptr},      // padding missing
        {"QQ=", nullptr},      // padding short
        {"QR==", nullptr},     // leftover bits not zero (non-canonical)
        {"QUJ=", nullptr},     // leftover bits not zero
        {"QU I=", nullptr},    // white space inside
        {" QUI=", nullptr},    // white space around
        {"QUI=\n", nullptr},   // line end
        {"QU-_", nullptr},     // the URL-safe alphabet
        {"QQ==QQ==", nullptr}, // padding in the middle
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto got = base64_decode_strict(c.text);
        if (!c.decoded) {
            EXPECT_FALSE(got.has_value()) << c.text;
        } else {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(std::string(got->begin(), got->end()), c.decoded) << c.text;
        }
    }
}

// The id's bytes read as a little-endian number, in upper-case hex without leading zeros, as
// minisign prints it (a fresh key's id starts with a zero digit one time in sixteen).
TEST(MinisignKeyId, TextIsTheNumberAsMinisignPrintsIt) {
    struct Case {
        ms::KeyId id;
        const char* text;
    } cases[] = {
        {{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0xF1}, "F123456789ABCDEF"},
        {{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A}, "A00000000000001"},
        {{0x10, 0x32, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "3210"},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(ms::key_id_text(c.id), c.text);
}

TEST(MinisignFiles, KeyFileAndKeyLineGiveTheSameKeyAndOddShapesAreRefused) {
    feed_test::TempDir dir;
    auto keys = feed_test::make_keys(dir.path(), "k");
    auto from_file = ms::parse_key_file(feed_test::read_file(keys.pub));
    auto from_line = ms::parse_key_line(keys.key_line());
    ASSERT_TRUE(from_file.has_value()) << from_file.error();
    ASSERT_TRUE(from_line.has_value()) << from_line.error();
    EXPECT_EQ(from_file->key, from_line->key);
    EXPECT_EQ(from_file->key_id, from_line->key_id);
    // The id minisign prints in the key file's comment.
    EXPECT_NE(feed_test::read_file(keys.pub).find(ms::key_id_text(from_file->key_id)), std::string::npos);

    EXPECT_FALSE(ms::parse_key_file("not a comment\n" + keys.key_line()).has_value());
    EXPECT_FALSE(ms::parse_key_file(keys.key_line()).has_value());
    EXPECT_FALSE(ms::parse_key_line(keys.key_line() + "AAAA").has_value());  // 45 bytes
    EXPECT_FALSE(ms::parse_key_line("RWQ").has_value());

    feed_test::write_file(dir / "f", "content");
    ASSERT_TRUE(feed_test::sign(keys, dir / "f", dir / "f.sig", "a comment"));
    std::string sig = feed_test::read_file(dir / "f.sig");
    auto parsed = ms::parse_signature(sig);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_TRUE(parsed->prehashed());
    EXPECT_EQ(parsed->trusted_comment, "a comment");
    EXPECT_EQ(parsed->key_id, from_file->key_id);

    std::size_t third = sig.find("\ntrusted comment: ") + 1;
    EXPECT_FALSE(ms::parse_signature(sig.substr(sig.find('\n') + 1)).has_value());  // three lines
    EXPECT_FALSE(ms::parse_signature(sig + "extra\n").has_value());                  // five lines
    std::string untrusted_third = sig;
    untrusted_third.replace(third, 17, "comment: ");
    EXPECT_FALSE(ms::parse_signature(untrusted_third).has_value());
}

}  // namespace
