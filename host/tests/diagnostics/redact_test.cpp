/*
 * Tests redaction from its smallest parts up to whole messages. Fixed vectors pin the keyed hash,
 * small tables pin the helpers that find where a path starts, where its run ends and which
 * wrappers surround a token, and the fixture tests then run Redactor::scrub over full texts.
 * Expected scrub results are built with the same Redactor's own references, so those tests check
 * which stretch of text is hashed, while the vectors check the hash value itself.
 */
#include "diagnostics/redact.h"

#include <gtest/gtest.h>

#include <regex>

namespace diagnostics::redact {
namespace {

// The tests that use this salt compare results with one another, so no expected literal depends on
// its text.
const std::string SALT = "0123456789abcdef0123456789abcdef";

// hmac8 gives the first 8 bytes of the digest as 16 lower-case hex digits. Neither message holds a
// slash or backslash, so the path normalising done by hmac8 leaves the published values valid.
TEST(Hmac8, MatchesPublishedHmacSha256Vectors) {
    // RFC 4231 test cases 2 and 6 (the second with a key longer than the block size).
    EXPECT_EQ(hmac8("Jefe", "what do ya want for nothing?"), "5bdcc146bf60754e");
    // HMAC first hashes a key longer than the 64-byte block, and 131 bytes takes that branch.
    EXPECT_EQ(hmac8(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
              "60e431591ee0b67f");
}

TEST(Sha256, MatchesPublishedVector) {
    // The digest is raw bytes, 32 of them: the checks take the first two and the last.
    auto d = sha256("abc");
    EXPECT_EQ(d[0], 0xba);
    EXPECT_EQ(d[1], 0x78);
    EXPECT_EQ(d[31], 0xad);
}

TEST(Hmac8, NormalisesSeparatorsAndTrailingSlashes) {
    const std::vector<std::pair<std::string, std::string>> same = {
        {"/a/b/", "/a/b"},
        {"a/b//", "a/b"},
        {"C:\\Samples", "C:/Samples"},
        {"\\\\server\\share\\", "//server/share"},
    };
    for (const auto& [a, b] : same) EXPECT_EQ(hmac8(SALT, a), hmac8(SALT, b)) << a;
    // A text of only separators is left as it is.
    EXPECT_NE(hmac8(SALT, "/"), hmac8(SALT, ""));
    // Two separators are not shortened to one either, so the trimming stops before it would eat a
    // text made of nothing else.
    EXPECT_NE(hmac8(SALT, "//"), hmac8(SALT, "/"));
    // Another installation's salt gives another reference.
    EXPECT_NE(hmac8(SALT, "/a/b"), hmac8("another salt of sixteen+", "/a/b"));
    // regex_match must cover the whole text, so a longer or upper-case result fails too.
    EXPECT_TRUE(std::regex_match(hmac8(SALT, "/x"), std::regex("[0-9a-f]{16}")));
}

// A reference is a five-character prefix and 16 hex digits, 21 characters in all. The length stops
// there even when more text follows, as with /rest.
TEST(RefPrefix, RecognisesEitherPrefixAndHexCase) {
    EXPECT_EQ(ref_prefix_len("path#0123456789abcdef", 0), REF_LEN);
    EXPECT_EQ(ref_prefix_len("root#0123456789ABCDEF/rest", 0), REF_LEN);
    EXPECT_EQ(ref_prefix_len("xx path#0123456789abcdef", 3), REF_LEN);
    EXPECT_FALSE(ref_prefix_len("path#0123456789abcde", 0));   // 15 digits
    EXPECT_FALSE(ref_prefix_len("path#0123456789abcdeg", 0));  // not hex
    EXPECT_FALSE(ref_prefix_len("file#0123456789abcdef", 0));
}

TEST(AbsPrefix, NeedsABoundaryBeforeIt) {
    struct Case {
        std::string text;
        std::size_t p;
        // Length of the opening that makes the path absolute: 1 for a slash, 2 for a share, 3 for
        // a drive with its separator. No value means that no absolute path starts at p.
        std::optional<std::size_t> len;
    };
    // The offset p counts bytes, not characters: é takes two bytes in UTF-8, so the slash after it
    // is at 2.
    const std::vector<Case> cases = {
        {"/tmp", 0, 1},
        {"x /tmp", 2, 1},
        {"a/b", 1, std::nullopt},             // inside a word
        {"(/tmp", 1, 1},
        {"key=/etc", 4, 1},
        {"err:/tmp", 4, 1},                   // ":" counts when no "//" follows
        {"http://host/a", 5, std::nullopt},   // the "//" of a URL
        {"\\\\srv\\x", 0, 2},
        {"C:\\x", 0, 3},
        {"c:/x", 0, 3},
        {"C:x", 0, std::nullopt},
        {"1:/x", 0, std::nullopt},
        {"é/x", 2, std::nullopt},             // after a non-ASCII character
    };
    for (const auto& c : cases) EXPECT_EQ(abs_prefix_len(c.text, c.p), c.len) << c.text << " @" << c.p;
}

// The result is a length to keep. For "/a/b.wav)." the full stop goes first, then the bracket,
// which has no opener in the run, leaving 8 characters. A closer with its opener stays, so
// "/a/[b]]" loses just one bracket.
TEST(TrimRunEnd, DropsPunctuationAndUnbalancedClosers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a/b.wav).", "/a/b.wav"},
        {"/a/(b)", "/a/(b)"},
        {"/a/b,;:!?.", "/a/b"},
        {"/a/[b]]", "/a/[b]"},
        {"/a/b}", "/a/b"},
        {"/a/b", "/a/b"},
        {"...", ""},
    };
    for (const auto& [run, kept] : cases) EXPECT_EQ(run.substr(0, trim_run_end(run)), kept) << run;
}

// The lead is taken first, so a token made of quotes alone goes wholly to the lead and leaves core
// and trail empty. The trail may also hold punctuation after the closer. Joined again, the three
// parts give the token back.
TEST(SplitWrappers, TakesLeadThenTrail) {
    struct Case {
        std::string token, lead, core, trail;
    };
    const std::vector<Case> cases = {
        {"(\"a/b\"),", "(\"", "a/b", "\"),"},
        {"plain", "", "plain", ""},
        {"'''", "'''", "", ""},
        {"`x`", "`", "x", "`"},
        {"{k}:", "{", "k", "}:"},
    };
    for (const auto& c : cases) {
        auto w = split_wrappers(c.token);
        EXPECT_EQ(w.lead, c.lead) << c.token;
        EXPECT_EQ(w.core, c.core) << c.token;
        EXPECT_EQ(w.trail, c.trail) << c.token;
    }
}

struct ScrubCase {
    const char* name;
    std::string in;
    std::string out;
};

class ScrubTest : public ::testing::Test {
protected:
    Redactor r{SALT};
    // Reference expected for a path, made with the fixture's salt. A case passes only if scrub
    // hashes exactly this stretch, with no bracket, quote or comma too many.
    std::string ref(std::string_view path) const { return r.path_ref(path); }
};

TEST_F(ScrubTest, RealWorldTexts) {
    // A run starts at a path and may cross up to four plain words if another path-like word
    // follows. In the case with five, the run falls back to /a/x and six/y.wav gets its own
    // reference. That one has a single separator, like a/b which is kept, but its audio ending is
    // enough to have it hashed.
    const std::vector<ScrubCase> cases = {
        {"error with a spaced file name", "open failed: /Users/someone/Sounds/Kick 01.wav (No such file)",
         "open failed: " + ref("/Users/someone/Sounds/Kick 01.wav") + " (No such file)"},
        {"plain words crossed to a later path", "/Users/me/My Great Sound Library Folder/kick.wav was moved",
         ref("/Users/me/My Great Sound Library Folder/kick.wav") + " was moved"},
        {"run ends at the last path-like word", "/tmp/a and then some more words",
         ref("/tmp/a") + " and then some more words"},
        {"four plain words may be crossed", "/a/x one two three four y.wav", ref("/a/x one two three four y.wav")},
        {"a fifth plain word stops the run", "/a/x one two three four five six/y.wav",
         ref("/a/x") + " one two three four five " + ref("six/y.wav")},
        {"quoted path with spaces", "cannot open \"/home/me/My Sounds/a b.wav\": denied",
         "cannot open \"" + ref("/home/me/My Sounds/a b.wav") + "\": denied"},
        {"quoted windows path with spaces", "'C:\\Program Files\\Sounds\\kick 01.wav' missing",
         "'" + ref("C:\\Program Files\\Sounds\\kick 01.wav") + "' missing"},
        {"drive path", "C:\\Samples\\kick.wav", ref("C:\\Samples\\kick.wav")},
        {"share path", "\\\\server\\share\\kick.wav", ref("\\\\server\\share\\kick.wav")},
        {"trailing punctuation stays outside", "/a/b.wav).", ref("/a/b.wav") + ")."},
        {"brackets stay outside", "(/a/b.wav)", "(" + ref("/a/b.wav") + ")"},
        {"balanced brackets belong to the path", "/a/(b)", ref("/a/(b)")},
        {"lone path after a word", "word /tmp", "word " + ref("/tmp")},
        {"lone slash", "word / tmp", "word / tmp"},
        {"web address untouched", "see https://example.com/one/two/three for help",
         "see https://example.com/one/two/three for help"},
        {"file URL hashed whole", "loading file:///Users/me/x.wav now", "loading " + ref("file:///Users/me/x.wav") + " now"},
        {"bare audio name with comma", "Snare_03.WAV, then", ref("Snare_03.WAV") + ", then"},
        {"bare other name kept", "notes.txt", "notes.txt"},
        {"one separator kept", "a/b", "a/b"},
        {"two separators hashed", "a/b/c", ref("a/b/c")},
        {"after an equals sign", "dir=/var/lib/x,", "dir=" + ref("/var/lib/x") + ","},
        {"after a colon", "err:/tmp/x", "err:" + ref("/tmp/x")},
        {"already redacted", "moved path#0123456789abcdef.", "moved path#0123456789abcdef."},
        {"unicode kept around a path", "Fehler → /Users/jö/é.wav!", "Fehler → " + ref("/Users/jö/é.wav") + "!"},
        {"no-break space separates tokens", "x\u00A0a/b/c", "x\u00A0" + ref("a/b/c")},
        {"line feed ends a run", "/a/b\nnext line", ref("/a/b") + "\nnext line"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        // The empty list means no known roots, so only the general path rules are at work here.
        EXPECT_EQ(r.scrub(c.in, {}), c.out) << c.name;
        // Redacting again changes nothing.
        EXPECT_EQ(r.scrub(c.out, {}), c.out) << c.name << " (second pass)";
    }
}

TEST_F(ScrubTest, SameSpellingsGiveTheSameReference) {
    // Separators are evened out before hashing, so one file reported in two spellings can still be
    // matched across messages.
    EXPECT_EQ(r.scrub("C:\\Samples", {}), r.scrub("C:/Samples", {}));
    EXPECT_EQ(r.scrub("/a/b/", {}), r.scrub("/a/b", {}));
    EXPECT_EQ(r.scrub("x /Users/a/Kick.wav", {}), r.scrub("x /Users/a/Kick.wav", {}));
    Redactor other("a different installation salt");
    EXPECT_NE(r.scrub("/Users/a/Kick.wav", {}), other.scrub("/Users/a/Kick.wav", {}));
}

TEST_F(ScrubTest, KnownRootsLongestFirstThenTheRestOfThePath) {
    // The shorter root comes first, so taking roots in list order would match /lib and leave
    // /sub/a.wav as the tail. The expected text holds only if the longest match wins.
    const std::vector<std::string> roots = {"/lib", "/lib/sub"};
    std::string root_sub = r.root_ref("/lib/sub");
    std::string root_lib = r.root_ref("/lib");
    // The root reference followed by a path gets a path reference for the tail, which the token
    // pass then hashes once more: the shape stays reference + reference.
    std::string first = root_sub + ref("/a.wav");
    // substr(REF_LEN) cuts off the root reference and leaves the text of the first path reference.
    // That text, not /a.wav, is what the second hash covers.
    std::string expected = root_sub + ref(first.substr(REF_LEN));
    EXPECT_EQ(r.scrub("/lib/sub/a.wav", roots), expected);
    // With nothing after the root there is no tail to hash, and the root reference stands alone.
    EXPECT_EQ(r.scrub("in /lib today", roots), "in " + root_lib + " today");
}

TEST_F(ScrubTest, EveryReferenceHasTheDocumentedShape) {
    // One path of each kind: slash, drive, share and relative. A new absolute start ends the run
    // before it, so /x/y.wav does not reach across "b" to the drive path.
    std::string out = r.scrub("a /x/y.wav b C:\\q\\r c \\\\s\\t\\u d e/f/g", {});
    std::regex ref_re("path#[0-9a-f]{16}");
    auto begin = std::sregex_iterator(out.begin(), out.end(), ref_re);
    // The share path's run crosses the plain word "d" to reach e/f/g: three references in all.
    EXPECT_EQ(std::distance(begin, std::sregex_iterator()), 3) << out;
    // A separator left in the output would be a piece of path that was not hashed.
    EXPECT_EQ(out.find('/'), std::string::npos) << out;
    EXPECT_EQ(out.find('\\'), std::string::npos) << out;
}

}  // namespace
}  // namespace diagnostics::redact
