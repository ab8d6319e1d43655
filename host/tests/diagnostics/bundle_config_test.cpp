// The search service's configuration as it goes into a bundle: library paths become salted
// references, names stay only on request, and nothing outside the allowlist gets through.
#include <gtest/gtest.h>

#include <regex>

#include "diag_test_support.h"
#include "diagnostics/bundle_config.h"
#include "diagnostics/global.h"
#include "diagnostics/redact.h"

namespace {

namespace bundle = diagnostics::bundle;
using nlohmann::json;

// A visible stand-in for the salted reference.
std::string fake_ref(std::string_view path) { return "root#<" + std::string(path) + ">"; }

// What the search service writes.
const json kServiceConfig = json::parse(R"({
  "schema_version": 1,
  "data_dir": "/home/ada/.local/share/sonvex",
  "library_roots": [
    {"path": "/home/ada/Sounds/Foley", "source_path": "/home/ada/Sounds/Foley/", "name": "Foley",
     "enabled": true, "ignored": false}
  ],
  "device": {"active_device": "cpu", "resource_usage": 0.75},
  "keyword_update_ignored": false
})");

TEST(RedactedConfig, TheServicesOwnConfigurationKeepsNoPathOrName) {
    json out = bundle::redact_config(kServiceConfig, false, fake_ref);
    EXPECT_EQ(out, json::parse(R"({
      "schema_version": 1,
      "library_roots": [{"root_ref": "root#</home/ada/Sounds/Foley>", "enabled": true, "ignored": false}],
      "device": {"active_device": "cpu", "resource_usage": 0.75},
      "keyword_update_ignored": false
    })"));
    // Asking for names brings back the name alone; the paths stay out just as before.
    json named = bundle::redact_config(kServiceConfig, true, fake_ref);
    EXPECT_EQ(named["library_roots"][0]["name"], "Foley");
    EXPECT_FALSE(named["library_roots"][0].contains("source_path"));
    std::string text = named.dump();
    EXPECT_EQ(text.find("/home/ada/Sounds/Foley/"), std::string::npos) << text;
    EXPECT_EQ(text.find(".local"), std::string::npos) << text;
}

// A root is built up from known members and not copied: a root_ref in the input is ignored in
// favour of the one made from path. Elements that are neither text nor objects still count, so
// four of them give four empty objects and the number of roots stays visible.
TEST(RedactedConfig, EachKindOfRootAndMember) {
    struct Case {
        const char* name;
        json config;
        bool include_names;
        json expected;
    } cases[] = {
        {"a string root", {{"library_roots", {"/a"}}}, false, {{"library_roots", {{{"root_ref", "root#</a>"}}}}}},
        {"a path that is not text gets the empty text's reference",
         {{"library_roots", {{{"path", 5}, {"enabled", false}}}}}, false,
         {{"library_roots", {{{"root_ref", "root#<>"}, {"enabled", false}}}}}},
        {"a smuggled root_ref and unknown members are dropped",
         {{"library_roots", {{{"path", "/p"}, {"root_ref", "/leak"}, {"label", "/leak"}}}}}, true,
         {{"library_roots", {{{"root_ref", "root#</p>"}}}}}},
        {"other elements become empty objects", {{"library_roots", {1, nullptr, true, json::array({"/x"})}}}, false,
         {{"library_roots", {json::object(), json::object(), json::object(), json::object()}}}},
        {"library_roots that is not a list is left out", {{"library_roots", {{"path", "/a"}}}, {"schema_version", 1}},
         false, {{"schema_version", 1}}},
        {"unknown top-level members are left out", {{"data_dir", "/d"}, {"cache_dir", "/c"}, {"schema_version", 2}},
         false, {{"schema_version", 2}}},
        {"not an object", json::array({1}), false, json::object()},
    };
    for (const auto& c : cases) EXPECT_EQ(bundle::redact_config(c.config, c.include_names, fake_ref), c.expected) << c.name;
}

// Unlike redact_config, which takes parsed JSON, this one reads config.json from a folder, and a
// file it cannot use gives an empty object, not an error. The 300 nested brackets are balanced, so
// it is the depth that is refused, and the byte FF cannot occur in UTF-8.
TEST(RedactedConfig, AnUnusableFileGivesAnEmptyObject) {
    diag_test::ScratchDir dir;
    struct Case {
        const char* name;
        std::optional<std::string> content;
    } cases[] = {
        {"missing", std::nullopt},
        {"invalid JSON", std::string("{\"schema_version\": ")},
        {"an array", std::string("[{\"path\":\"/a\"}]")},
        {"not UTF-8", std::string("{\"schema_version\": 1, \"x\": \"\xFF\"}")},
        {"nested too deep", "{\"device\":" + std::string(300, '[') + std::string(300, ']') + "}"},
    };
    for (const auto& c : cases) {
        // Clears what the case before left, so that the missing file is really missing.
        std::filesystem::remove(dir / "config.json");
        if (c.content) diag_test::write_file(dir / "config.json", *c.content);
        EXPECT_EQ(bundle::redacted_config(dir.path(), false, fake_ref), json::object()) << c.name;
    }
    // A good file in the same folder gives its content, so the empty results above do not come
    // from a wrong name or folder.
    diag_test::write_file(dir / "config.json", kServiceConfig.dump());
    EXPECT_EQ(bundle::redacted_config(dir.path(), false, fake_ref)["schema_version"], 1);
}

TEST(RedactedConfig, RootReferencesUseTheSaltFileWhenItIsLongEnough) {
    diag_test::ScratchDir dir;
    // These 21 bytes are long enough to be used, while the five bytes of "short" further down are
    // not.
    const std::string salt = "0123456789abcdef-salt";
    diag_test::write_file(dir / "redaction.salt", salt);
    ASSERT_EQ(bundle::read_salt_file(dir.path()), salt);
    auto refs = bundle::root_refs(bundle::read_salt_file(dir.path()));
    std::string ref = refs("/home/ada/Sounds");
    // Sixteen hex digits stand for eight bytes of the keyed hash.
    EXPECT_TRUE(std::regex_match(ref, std::regex("root#[0-9a-f]{16}"))) << ref;
    EXPECT_EQ(ref, "root#" + diagnostics::redact::hmac8(salt, "/home/ada/Sounds"));
    // The reference of a path does not depend on a trailing separator.
    EXPECT_EQ(refs("/home/ada/Sounds/"), ref);

    // A salt that is too short is treated like a missing file: both give nullopt, so no reference
    // is made with it.
    diag_test::write_file(dir / "redaction.salt", "short");
    EXPECT_EQ(bundle::read_salt_file(dir.path()), std::nullopt);
    EXPECT_EQ(bundle::read_salt_file(dir / "missing"), std::nullopt);
}

// Runs in a child process because init starts the recorder for the whole process, which would
// change what later tests see. The child hands back its failures as text, so an empty string means
// that the checks held.
TEST(RedactedConfig, WithoutASaltFileTheProcesssReferenceOrTheUnavailableText) {
    diag_test::ScratchDir dir;
    EXPECT_EQ(diag_test::run_in_child([&](diag_test::Checks& checks) {
                  // Without a salt the recorder is asked at each call and not when refs is made:
                  // the same object gives the unavailable text before init and the recorder's own
                  // reference after it.
                  auto refs = bundle::root_refs(std::nullopt);
                  checks.expect(refs("/a") == "root#unavailable", "no recorder: " + refs("/a"));
                  diagnostics::global::init(dir.path());
                  auto own = diagnostics::global::root_ref("/a");
                  checks.expect(own.has_value() && refs("/a") == *own, "the recorder's reference: " + refs("/a"));
              }),
              "");
}

}  // namespace
