/*
 * Holds the launch helpers that turn text and settings into values to fixed expectations: the
 * reason for a failed start, the port line, the child's environment, the spawn tag and the
 * executable's path. Most inputs stand in tables with the full expected result, so a changed word
 * fails a test. The environment is built by sidecar_environment and then laid over the host's by
 * merge_environment, and the test follows that order.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "sidecar/identity.h"
#include "sidecar/launch.h"
#include "sidecar/token.h"

namespace {

using sidecar::parse_port_sentinel;

struct SentinelCase {
    const char* line;
    // No value means that the line must be refused.
    std::optional<std::uint16_t> port;
};

TEST(DataFolderReason, TheLastLineAboutTheDataFolderIsTaken) {
    struct Case {
        std::vector<std::string> lines;
        const char* reason;
    };
    // The service's name is cut from the front and lines on other subjects are passed over: in the
    // last case the third line, "later words", does not hide the reason in the second. Without a
    // matching line the reason is empty, even if the service said something else.
    const Case cases[] = {
        {{}, ""},
        {{"sonvex-ornit-sidecar: starting", "sonvex-ornit-sidecar: the index at path#01 was written by a newer version"},
         ""},
        {{"sonvex-ornit-sidecar: data folder unusable: path#0123456789abcdef: it is a file, not a folder"},
         "data folder unusable: path#0123456789abcdef: it is a file, not a folder"},
        {{"sonvex-ornit-sidecar: data folder unusable: path#01: it cannot be made (Permission denied)",
          "sonvex-ornit-sidecar: data folder unusable: path#02: it is a file, not a folder", "later words"},
         "data folder unusable: path#02: it is a file, not a folder"},
    };
    for (const auto& c : cases) EXPECT_EQ(sidecar::data_folder_reason(c.lines), c.reason);
}

// A refusal ends with exit status 2 after one line saying why; no other end has a reason.
TEST(RefusalReason, TheLastLineOfAServiceThatExitedWithTheRefusalStatus) {
    // Builds a raw wait status, which holds the exit code in its second byte: exited(2) is 2 << 8
    // = 512. A bare signal number such as SIGSEGV sits in the low bits and means death by that
    // signal.
    const auto exited = [](int code) { return std::optional<int>(code << 8); };
    struct Case {
        const char* name;
        const char* last_line;
        std::optional<int> status;
        const char* reason;
    };
    const Case cases[] = {
        {"a refusal", "sonvex-ornit-sidecar: the settings file at /d/config.json was written by a newer version",
         exited(2), "the settings file at /d/config.json was written by a newer version"},
        {"a data folder refusal", "sonvex-ornit-sidecar: data folder unusable: /d: it is a file, not a folder",
         exited(2), "data folder unusable: /d: it is a file, not a folder"},
        {"a line without the service's name", "  cannot bind 127.0.0.1  ", exited(2), "cannot bind 127.0.0.1"},
        {"another status", "sonvex-ornit-sidecar: simulated start failure before the port line", exited(1), ""},
        {"a signal", "sonvex-ornit-sidecar: indexing a.wav", std::optional<int>(SIGSEGV), ""},
        {"no status", "sonvex-ornit-sidecar: loading", std::nullopt, ""},
        {"nothing said", "", exited(2), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(sidecar::refusal_reason(c.last_line, c.status), c.reason) << c.name;
}

TEST(PortSentinel, RecognisesOnlyWellFormedPortLines) {
    // Blanks around the line or after the equals sign and a single plus sign are accepted, but the
    // key must match exactly, case included. The range is 1 to 65535; 65536 must be refused, since
    // cut to 16 bits it would turn into port 0.
    const SentinelCase cases[] = {
        {"SIDECAR_PORT=8123", 8123},
        {"  SIDECAR_PORT=8123  ", 8123},
        {"SIDECAR_PORT= 8123", 8123},
        {"SIDECAR_PORT=+8123", 8123},
        {"SIDECAR_PORT=8123\r", 8123},
        {"\tSIDECAR_PORT=65535\t", 65535},
        {"SIDECAR_PORT=1", 1},
        {"SIDECAR_PORT=0", std::nullopt},
        {"SIDECAR_PORT=65536", std::nullopt},
        {"SIDECAR_PORT=-1", std::nullopt},
        {"SIDECAR_PORT=+", std::nullopt},
        {"SIDECAR_PORT=++1", std::nullopt},
        {"SIDECAR_PORT=8123abc", std::nullopt},
        {"SIDECAR_PORT=81 23", std::nullopt},
        {"SIDECAR_PORT=", std::nullopt},
        {"sidecar_port=8123", std::nullopt},
        {"SIDECAR_PORT =8123", std::nullopt},
        {"PORT=8123", std::nullopt},
        {"xSIDECAR_PORT=8123", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port_sentinel(c.line), c.port) << '"' << c.line << '"';
}

TEST(SidecarEnvironment, NineVariablesInOrderOverridingInheritedValues) {
    sidecar::SidecarConfig config{"/data/dir", "/res/models", "/res/bin/x/x"};
    auto set = sidecar::sidecar_environment(config, "tok", "launch-1", 4, "run.7");
    // Compared as a whole, so the order counts too. The tag "run.7" fills two variables, and the
    // generation 4 becomes text.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"MODELS_DIR", "/res/models"},     {"DATA_DIR", "/data/dir"},
        {"SIDECAR_PORT", "0"},             {"SONVEX_SIDECAR_TOKEN", "tok"},
        {"PYTHONUNBUFFERED", "1"},         {"SONVEX_LAUNCH_ID", "launch-1"},
        {"SONVEX_SIDECAR_GEN", "4"},       {"SONVEX_SIDECAR_INSTANCE", "run.7"},
        {"SONVEX_SIDECAR_SESSION", "run.7"},
    };
    EXPECT_EQ(set, expected);

    // Three of these entries clash with names in the set and must give way; PATH and HOME must
    // survive.
    std::vector<std::string> host = {"PATH=/bin", "SIDECAR_PORT=9999", "PYTHONUNBUFFERED=0", "HOME=/root",
                                     "SONVEX_SIDECAR_INSTANCE=stale.1"};
    auto merged = sidecar::merge_environment(host, set);
    auto count = [&](const std::string& name) {
        // The equals sign keeps longer names with the same beginning out of the count.
        return std::count_if(merged.begin(), merged.end(),
                             [&](const std::string& e) { return e.starts_with(name + "="); });
    };
    for (const auto& [k, v] : expected) {
        EXPECT_EQ(count(k), 1) << k;
        EXPECT_NE(std::find(merged.begin(), merged.end(), k + "=" + v), merged.end()) << k;
    }
    EXPECT_NE(std::find(merged.begin(), merged.end(), "PATH=/bin"), merged.end());
    EXPECT_NE(std::find(merged.begin(), merged.end(), "HOME=/root"), merged.end());
}

TEST(SidecarEnvironment, PathsThatAreNotUtf8AreReplaced) {
    sidecar::SidecarConfig config{std::string("/d\xff"), "/m", "/e"};
    auto set = sidecar::sidecar_environment(config, "t", "l", 0, "g");
    // Entry 1 is DATA_DIR. The byte FF cannot occur in UTF-8 and becomes U+FFFD, whose three bytes
    // are EF BF BD.
    EXPECT_EQ(set[1].second, "/d\xEF\xBF\xBD");
}

TEST(SpawnTag, RunIdDotSequenceRisingByOne) {
    const std::string& run = sidecar::sidecar_identity::run_id::RUN();
    std::string a = sidecar::sidecar_identity::tag();
    std::string b = sidecar::sidecar_identity::tag();
    std::regex form("([0-9a-f]{32})\\.([0-9]+)");
    // The matches point into a and b, which therefore have to outlive them.
    std::smatch ma, mb;
    ASSERT_TRUE(std::regex_match(a, ma, form)) << a;
    ASSERT_TRUE(std::regex_match(b, mb, form)) << b;
    EXPECT_EQ(ma[1].str(), run);
    // Only the difference is checked, because tags taken earlier in this process may already have
    // raised the number.
    EXPECT_EQ(std::stoull(mb[2].str()), std::stoull(ma[2].str()) + 1);
}

TEST(SidecarIn, ExecutableInAFolderOfItsOwnName) {
    EXPECT_EQ(sidecar::sidecar_in("/r/binaries", "sonvex-ornit-sidecar"),
              std::filesystem::path("/r/binaries/sonvex-ornit-sidecar/sonvex-ornit-sidecar"));
}

}  // namespace
