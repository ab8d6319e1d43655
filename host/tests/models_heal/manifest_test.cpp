// The manifest reader: every message, repeated keys, sizes taken only as unsigned integers,
// ignored keys, other platforms, and the safe-path rule.
#include <gtest/gtest.h>

#include <string>

#include "feed/platform_key.h"
#include "models_heal/manifest.h"

namespace {

using models_heal::parse_manifest;

// No file is hashed in these tests; only the form of the digest matters. Cases cut, lengthen or
// change it to reach the length and digit checks.
const std::string kSha = "aab1b515cc61da8ba1d93aa7f2e5cfa9a66133893eb5a450ff52030325379993";

// The size is pasted in as raw JSON, not as a quoted value, so a case can pass "-1", "null" or
// even "1, \"size\": 643", which produces the key twice.
std::string entry(const std::string& size = "643") {
    return R"({"filename": "m.tar.gz", "size": )" + size + R"(, "sha256": ")" + kSha +
           R"(", "unpacked_bytes": 2003, "files": [{"path": "sonvex-descriptor-v1.json", "size": 2003}, {"path": "sub/dir/empty.bin", "size": 0}]})";
}

// The platforms are raw JSON as well, which lets a case put a list where a map belongs.
std::string with_platforms(const std::string& platforms) {
    return R"({"schema": 1, "models_version": "sonvex-models-v1", "serial": 7, "platforms": )" + platforms + "}";
}

// This build's platform first, then one of another architecture.
std::string manifest(const std::string& ours = entry(), const std::string& other = entry()) {
    // The order matters to replaced(), which changes the first match only: an edit inside an entry
    // lands in this platform's entry and leaves the other intact.
    return with_platforms("{\"" + std::string(feed::PLATFORM_KEY) + "\": " + ours + ", \"linux-other\": " + other + "}");
}

// Only the first occurrence changes. A missing pattern fails the test, because the unedited text
// would otherwise pass for the case it was meant to be. ADD_FAILURE is used since a fatal
// assertion cannot return from a function with a result.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "fixture lacks " << from;
    else text.replace(at, from.size(), to);
    return text;
}

std::expected<models_heal::ParsedManifest, std::string> parse(const std::string& text) {
    // The span only points into the text, so the string has to live until the parser returns.
    return parse_manifest(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// This prefix marks refusals made while reading: bad syntax, wrong types, repeated or missing
// keys. Checks on values that were read correctly, such as the schema number or the file name,
// report without it.
const std::string kJson = "model manifest is not valid JSON: ";

TEST(Manifest, AValidManifestGivesThisPlatformsEntryAndTheSerial) {
    auto m = parse(manifest());
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->serial, 7u);
    EXPECT_EQ(m->entry.filename, "m.tar.gz");
    EXPECT_EQ(m->entry.size, 643u);
    EXPECT_EQ(m->entry.sha256, kSha);
    EXPECT_EQ(m->entry.unpacked_bytes, 2003u);
    ASSERT_EQ(m->entry.files.size(), 2u);
    EXPECT_EQ(m->entry.files[1].path, "sub/dir/empty.bin");
    // An empty file within the set is fine, whereas an archive size or unpacked size of 0 is
    // refused.
    EXPECT_EQ(m->entry.files[1].size, 0u);
}

TEST(Manifest, EveryRefusalSaysWhy) {
    // Cases built on this text differ from an accepted manifest by one edit, so the edit is what
    // causes the refusal.
    const std::string base = manifest();
    // The platform name depends on the build, so expected messages are put together from it.
    const std::string platform(feed::PLATFORM_KEY);
    struct Case {
        const char* name;
        std::string text;
        // The whole message is compared. Numbers show a split: 4294967296 is an integer too large
        // for u32 and gives "invalid value", while 2^64 no longer fits any integer, is read as a
        // floating point number and gives "invalid type".
        std::string error;
    } cases[] = {
        {"schema 2", replaced(base, R"("schema": 1)", R"("schema": 2)"),
         "model manifest schema 2 is newer than this build understands"},
        {"schema 0", replaced(base, R"("schema": 1)", R"("schema": 0)"),
         "model manifest schema 0 is newer than this build understands"},
        {"other models", replaced(base, "\"sonvex-models-v1\"", "\"sonvex-models-v2\""),
         "model manifest is for 'sonvex-models-v2', expected 'sonvex-models-v1'"},
        {"no entry for us", with_platforms(R"({"linux-else": )" + entry() + "}"),
         "model manifest has no entry for platform '" + platform + "'"},
        {"path in filename", replaced(base, "\"m.tar.gz\"", "\"a/m.tar.gz\""), "manifest filename 'a/m.tar.gz' is not a bare name"},
        {"backslash in filename", replaced(base, "\"m.tar.gz\"", R"("a\\m.tar.gz")"),
         "manifest filename 'a\\m.tar.gz' is not a bare name"},
        {"empty filename", replaced(base, "\"m.tar.gz\"", "\"\""), "manifest filename '' is not a bare name"},
        {"63 hex digits", replaced(base, kSha, kSha.substr(1)), "manifest sha256 is not a 64-char hex digest"},
        {"65 hex digits", replaced(base, kSha, kSha + "a"), "manifest sha256 is not a 64-char hex digest"},
        {"not hex", replaced(base, kSha, "g" + kSha.substr(1)), "manifest sha256 is not a 64-char hex digest"},
        {"size 0", manifest(entry("0")), "manifest entry has empty size/unpacked_bytes/files"},
        {"unpacked 0", replaced(base, "\"unpacked_bytes\": 2003", "\"unpacked_bytes\": 0"),
         "manifest entry has empty size/unpacked_bytes/files"},
        {"no files", manifest(R"({"filename": "m", "size": 1, "sha256": ")" + kSha + R"(", "unpacked_bytes": 1, "files": []})"),
         "manifest entry has empty size/unpacked_bytes/files"},
        {"folder path", replaced(base, "sub/dir/empty.bin", "roberta-base/"),
         "manifest file path 'roberta-base/' is not a safe relative path"},
        {"parent path", replaced(base, "sub/dir/empty.bin", "a/../b"), "manifest file path 'a/../b' is not a safe relative path"},
        // The reader's own messages.
        {"negative schema", replaced(base, R"("schema": 1)", R"("schema": -1)"),
         kJson + "invalid value: integer `-1`, expected u32"},
        {"schema past u32", replaced(base, R"("schema": 1)", R"("schema": 4294967296)"),
         kJson + "invalid value: integer `4294967296`, expected u32"},
        {"negative size", manifest(entry("-1")), kJson + "invalid value: integer `-1`, expected u64"},
        {"fractional size", manifest(entry("1.5")), kJson + "invalid type: floating point `1.5`, expected u64"},
        {"size 2^64", manifest(entry("18446744073709551616")),
         kJson + "invalid type: floating point `18446744073709551616`, expected u64"},
        {"size as text", manifest(entry("\"643\"")), kJson + "invalid type: string \"643\", expected u64"},
        {"size null", manifest(entry("null")), kJson + "invalid type: null, expected u64"},
        {"version as number", replaced(base, "\"sonvex-models-v1\"", "1"),
         kJson + "invalid type: integer `1`, expected a string"},
        {"serial negative", replaced(base, R"("serial": 7)", R"("serial": -7)"),
         kJson + "invalid value: integer `-7`, expected u64"},
        {"repeated schema", replaced(base, R"("schema": 1)", R"("schema": 1, "schema": 1)"), kJson + "duplicate field `schema`"},
        {"repeated size", manifest(entry("1, \"size\": 643")), kJson + "duplicate field `size`"},
        {"repeated file path", replaced(base, R"({"path": "sub/dir/empty.bin")", R"({"path": "x", "path": "sub/dir/empty.bin")"),
         kJson + "duplicate field `path`"},
        {"repeated platform", replaced(base, "\"linux-other\"", "\"" + platform + "\""), kJson + "duplicate key `" + platform + "`"},
        {"repeated key in an ignored value", replaced(base, R"("serial": 7)", R"("serial": 7, "note": {"a": 1, "a": 2})"),
         kJson + "duplicate key `a`"},
        {"missing serial", replaced(base, R"("serial": 7, )", ""), kJson + "missing field `serial`"},
        {"missing filename", replaced(base, R"("filename": "m.tar.gz", )", ""), kJson + "missing field `filename`"},
        {"missing file size", replaced(base, R"(, "size": 0})", "}"), kJson + "missing field `size`"},
        {"another platform lacks files", manifest(entry(), R"({"filename": "m", "size": 1, "sha256": "x", "unpacked_bytes": 1})"),
         kJson + "missing field `files`"},
        {"a list at the top", "[" + base + "]", kJson + "invalid type: sequence, expected struct Manifest"},
        {"platforms as a list", with_platforms("[]"),
         kJson + "invalid type: sequence, expected a map"},
        {"an entry as a list", manifest("[]"), kJson + "invalid type: sequence, expected struct PlatformEntry"},
        {"a file as a number", replaced(base, R"({"path": "sub/dir/empty.bin", "size": 0})", "1"),
         kJson + "invalid type: integer `1`, expected struct FileEntry"},
    };
    // Repeated keys are refused even inside a value that is otherwise ignored, and a missing field
    // is refused even in another platform's entry. The shape of the whole text is therefore
    // checked before this platform's values are.
    for (const auto& c : cases) {
        auto got = parse(c.text);
        // A fatal check, because reading error() from a result that holds a value is undefined.
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
}

TEST(Manifest, TextThatIsNotJsonIsReportedByTheReader) {
    // In turn: an object cut off in the middle, plain words, a valid manifest followed by a second
    // value, and no text at all.
    for (const std::string& text : {std::string("{\"schema\": 1,"), std::string("not json"), manifest() + " {}",
                                   std::string("")}) {
        auto got = parse(text);
        ASSERT_FALSE(got.has_value()) << text;
        // Only the start is compared, since the rest is the JSON library's own wording and
        // position.
        EXPECT_TRUE(got.error().starts_with(kJson + "[json.exception.parse_error")) << got.error();
    }
}

TEST(Manifest, WhatIsAcceptedBeyondTheBareMinimum) {
    const std::string base = manifest();
    struct Case {
        const char* name;
        // The accepted size 18446744073709551615 is 2^64 - 1, one below the refused value. Unknown
        // keys are added at three levels: the top, the platform entry and a file record. The other
        // platform's entry has a slash in its name, zero sizes and a one-letter digest, all of
        // which would be refused for this platform.
        std::string text;
    } cases[] = {
        {"upper-case digest", replaced(base, kSha, "AAB1B515CC61DA8BA1D93AA7F2E5CFA9A66133893EB5A450FF52030325379993")},
        {"largest size", manifest(entry("18446744073709551615"))},
        {"unknown keys everywhere",
         replaced(replaced(replaced(base, R"("serial": 7)", R"("serial": 7, "notes": [1, {"x": null}], "extra": true)"),
                           R"("unpacked_bytes": 2003)", R"("unpacked_bytes": 2003, "mirror": "https://x")"),
                  R"("size": 0})", R"("size": 0, "mode": -1.5})")},
        {"another platform with odd but well-typed values",
         manifest(entry(), R"({"filename": "a/b", "size": 0, "sha256": "x", "unpacked_bytes": 0, "files": []})")},
    };
    for (const auto& c : cases) {
        auto got = parse(c.text);
        // The error is read only when there is no value to hold.
        EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error());
    }
}

TEST(SafeRelPath, Table) {
    struct Case {
        const char* path;
        // A part is refused when it is exactly "." or "..", so "..a" and "a.." pass. Empty parts,
        // a leading slash, colons and backslashes are refused too.
        bool safe;
    } cases[] = {
        {"a", true}, {"a/b/c.txt", true}, {"a/", true}, {"..a", true}, {"a..", true},
        {"", false}, {"/a", false}, {"a//b", false}, {"./a", false}, {"a/./b", false}, {"a/../b", false},
        {"..", false}, {"a/..", false}, {"c:x", false}, {"a\\b", false}, {"a//", false}, {"/", false},
    };
    // One trailing slash passes here, as in "a/", which names a folder. The manifest still refuses
    // such a path in its file list, so it checks for more than this function does.
    for (const auto& c : cases) EXPECT_EQ(models_heal::safe_rel_path(c.path), c.safe) << c.path;
    // The length is given because a string built from the literal alone would end at the zero byte
    // and become "a", which is accepted.
    EXPECT_FALSE(models_heal::safe_rel_path(std::string("a\0b", 3)));
}

}  // namespace
