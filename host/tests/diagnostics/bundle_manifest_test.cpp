// The bundle's manifest text, byte for byte, the launch ids it names and the figures it takes
// from the service's health report.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "diagnostics/bundle_manifest.h"

namespace {

namespace bundle = diagnostics::bundle;
using nlohmann::json;

// The three counts (3, 4, 5) differ so that a figure written under the wrong key changes the text,
// and selected is one of the listed launches. degraded_reason is left unset here, which the
// template writes as null rather than as an empty string.
bundle::ManifestMeta sample_meta() {
    bundle::ManifestMeta m;
    m.exported_at = "2024-03-05T07:08:09.010Z";
    m.app_version = "1.0.2";
    m.build_variant = "ornit";
    m.os = "linux";
    m.os_version = "12";
    m.arch = "x86_64";
    m.device = "cpu";
    m.launches = {"a-1", "b-2"};
    m.selected = "b-2";
    m.files_indexed = 3;
    m.fts5_rows = 4;
    m.dropped_events = 5;
    m.salt_present = true;
    return m;
}

TEST(BundleManifest, FollowsTheFixedTemplate) {
    auto digest = std::string(64, 'a');
    // Sizes and digests are given by hand here, so the digest need not match any content:
    // build_manifest_json copies what each IncludedFile holds and measures nothing itself.
    std::vector<bundle::IncludedFile> files = {{"logs/sonvex-host.log", 10, digest}, {"logs/sonvex-web.log", 0, digest}};
    // Spacing is part of the expectation: the one-line objects put a space after colons and
    // commas, while the launch ids and the file entries are packed without spaces. The text ends
    // at the closing brace with no line feed after it.
    const std::string expected =
        "{\n"
        "  \"schema_version\": 1,\n"
        "  \"exported_at\": \"2024-03-05T07:08:09.010Z\",\n"
        "  \"app_version\": \"1.0.2\",\n"
        "  \"build_variant\": \"ornit\",\n"
        "  \"updater_channel\": \"stable\",\n"
        "  \"platform\": {\"os\": \"linux\", \"os_version\": \"12\", \"arch\": \"x86_64\"},\n"
        "  \"device\": {\"device\": \"cpu\", \"gpu_class\": \"\"},\n"
        "  \"launches\": {\"included\": [\"a-1\",\"b-2\"], \"selected\": \"b-2\"},\n"
        "  \"aggregates\": {\"files_indexed\": 3, \"fts5_rows\": 4},\n"
        "  \"diagnostics_health\": {\"dropped_events\": 5, \"degraded_reason\": null},\n"
        "  \"redaction\": {\"scheme\": \"hmac-sha256/8\", \"salt_present\": true},\n"
        "  \"included_files\": [\n"
        "    {\"path\":\"logs/sonvex-host.log\",\"bytes\":10,\"sha256\":\"" + digest + "\"},\n"
        "    {\"path\":\"logs/sonvex-web.log\",\"bytes\":0,\"sha256\":\"" + digest + "\"}\n"
        "  ],\n"
        "  \"excluded\": [\"audio\",\"database\",\"faiss_index\",\"caches\",\"raw_config\",\"redaction_salt\",\"env_values\",\"queries\"]\n"
        "}";
    EXPECT_EQ(bundle::build_manifest_json(sample_meta(), files), expected);
}

// With no files, the line feed after the opening bracket meets the one before the closing bracket,
// which leaves a blank line. JSON ignores that whitespace, so the member still reads back as an
// empty array, not as null.
TEST(BundleManifest, NoIncludedFilesLeaveAnEmptyLineAndADegradedReasonIsQuoted) {
    auto m = sample_meta();
    m.degraded_reason = "permission";
    m.salt_present = false;
    std::string text = bundle::build_manifest_json(m, {});
    EXPECT_NE(text.find("  \"included_files\": [\n\n  ],\n  \"excluded\""), std::string::npos) << text;
    EXPECT_NE(text.find("{\"dropped_events\": 5, \"degraded_reason\": \"permission\"}"), std::string::npos);
    EXPECT_NE(text.find("\"salt_present\": false}"), std::string::npos);
    auto parsed = json::parse(text);
    EXPECT_EQ(parsed["included_files"], json::array());
}

TEST(BundleManifest, EveryStringIsEscapedSoTheManifestIsAlwaysJson) {
    auto m = sample_meta();
    m.os_version = "12 \"bookworm\" \\ beta\nline\ttab\x01";
    // The explicit length 8 keeps the NUL and what follows it; built from the bare literal, the
    // string would stop at "nul".
    m.launches = {"id\"with\"quotes", std::string("nul\0byte", 8)};
    std::vector<bundle::IncludedFile> files = {{"logs/sonvex-\r\x1f.log", 1, std::string(64, '0')}};
    std::string text = bundle::build_manifest_json(m, files);
    EXPECT_NE(text.find(R"("os_version": "12 \"bookworm\" \\ beta\u000aline\u0009tab\u0001")"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"({"path":"logs/sonvex-\u000d\u001f.log","bytes":1,)"), std::string::npos) << text;
    // Only the members of the template span lines; no raw control character is left.
    for (char c : text) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
    json parsed = json::parse(text);
    EXPECT_EQ(parsed["platform"]["os_version"], m.os_version);
    EXPECT_EQ(parsed["launches"]["included"][1], m.launches[1]);
    EXPECT_EQ(parsed["included_files"][0]["path"], files[0].path);
}

TEST(BundleManifest, IncludedFileMeasuresAndHashesTheContent) {
    // The digests are the known SHA-256 values for the three bytes "abc" and for no bytes at all,
    // so empty content still gets a full digest instead of a blank one.
    auto f = bundle::IncludedFile::from_contents("logs/x.log", "abc");
    EXPECT_EQ(f.path, "logs/x.log");
    EXPECT_EQ(f.bytes, 3u);
    EXPECT_EQ(f.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(bundle::IncludedFile::from_contents("e", "").sha256,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The id is pasted in unescaped, so it must not need escaping. No line ending is added, which lets
// each test choose a line feed, a carriage return pair or nothing.
std::string line_with(const std::string& id) {
    return R"({"ts":"2024-01-01T00:00:00.000Z","mono_ms":0,"launch_id":")" + id + R"(","proc":"host"})";
}

TEST(LaunchScan, NamesAtMostTwentyRunsThenThisOne) {
    std::string log;
    // Each id is written on two lines, giving 50 lines for 25 runs. Were repeats counted, the
    // limit would be spent after run-9; instead run-0 to run-19 are kept, run-20 onwards are cut,
    // and this run makes the twenty-first entry.
    for (int i = 0; i < 25; ++i) log += line_with("run-" + std::to_string(i)) + "\n" + line_with("run-" + std::to_string(i)) + "\r\n";
    auto ids = bundle::scan_launch_ids(log, "this-run");
    ASSERT_EQ(ids.size(), 21u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(ids[i], "run-" + std::to_string(i));
    EXPECT_EQ(ids[20], "this-run");
}

// Ids are found by matching the exact text of the key, not by parsing each line: a space after the
// colon hides the id, and two records run together on one line give only the first. One invalid
// byte discards the ids of the whole log, even "a" from the good line before it.
TEST(LaunchScan, CasesAtTheEdges) {
    struct Case {
        const char* name;
        std::string log;
        std::vector<std::string> expected;
    } cases[] = {
        {"empty log", "", {"now"}},
        {"not UTF-8", line_with("a") + "\n\xFF\n", {"now"}},
        {"unclosed id adds nothing", "{\"launch_id\":\"open\n" + line_with("b") + "\n", {"b", "now"}},
        {"carriage return is not part of the id's line", line_with("c") + "\r\n", {"c", "now"}},
        {"first occurrence in a line wins", line_with("d") + line_with("e") + "\n", {"d", "now"}},
        {"last line without a line feed", line_with("f"), {"f", "now"}},
        {"spaced key is not ours", "{\"launch_id\": \"g\"}\n", {"now"}},
        {"this run already named keeps its place", line_with("now") + "\n" + line_with("h") + "\n", {"now", "h"}},
    };
    for (const auto& c : cases) EXPECT_EQ(bundle::scan_launch_ids(c.log, "now"), c.expected) << c.name;

    // An unclosed line does not count toward the twenty.
    std::string log;
    // If the twenty broken lines used up the limit, r0 would never be seen. As they do not, r0 to
    // r19 fill it and r20 is the one left out.
    for (int i = 0; i < 20; ++i) log += "{\"launch_id\":\"broken\n";
    for (int i = 0; i < 21; ++i) log += line_with("r" + std::to_string(i)) + "\n";
    auto ids = bundle::scan_launch_ids(log, "now");
    ASSERT_EQ(ids.size(), 21u);
    EXPECT_EQ(ids[19], "r19");
    EXPECT_EQ(ids[20], "now");
}

// Once a data member exists it is the only place looked at, so a null data gives 0 files although
// a count of 3 stands beside it. A count that is negative or has a fraction becomes 0, and a
// device that is not a string becomes "unknown".
TEST(HealthFigures, TakeTheDataMemberWhenThereIsOne) {
    struct Case {
        const char* name;
        // The json library stores a non-negative integer as unsigned when it parses text but as
        // signed when built from a C++ int. The last case checks that 5 is accepted in the signed
        // form too, while -2 still becomes 0.
        json snapshot;
        std::uint64_t files, rows;
        const char* device;
    } cases[] = {
        {"envelope", json::parse(R"({"success":true,"data":{"audio_files_count":12,"fts5_row_count":11,"device":"cpu"}})"),
         12, 11, "cpu"},
        {"bare", json::parse(R"({"audio_files_count":7,"fts5_row_count":18446744073709551615,"device":"gpu"})"), 7,
         18446744073709551615ull, "gpu"},
        {"fraction and negative", json::parse(R"({"data":{"audio_files_count":1234.5,"fts5_row_count":-1}})"), 0, 0,
         "unknown"},
        {"device not a string", json::parse(R"({"data":{"device":{"name":"cpu"}}})"), 0, 0, "unknown"},
        {"data not an object", json::parse(R"({"data":null,"audio_files_count":3})"), 0, 0, "unknown"},
        {"unreachable", bundle::unreachable_health(), 0, 0, "unknown"},
        {"array", json::array({1, 2}), 0, 0, "unknown"},
        {"signed integers built in code", json{{"audio_files_count", 5}, {"fts5_row_count", -2}}, 5, 0, "unknown"},
    };
    for (const auto& c : cases) {
        auto f = bundle::health_figures(c.snapshot);
        EXPECT_EQ(f.files_indexed, c.files) << c.name;
        EXPECT_EQ(f.fts5_rows, c.rows) << c.name;
        EXPECT_EQ(f.device, c.device) << c.name;
    }
}

}  // namespace
