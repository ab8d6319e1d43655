// The settings file's JSON read and written back: what the file holds comes back as it was
// written, and text that is no JSON is refused.
#include "settings_text.h"

#include <gtest/gtest.h>

#include <string>

using sidecar::dump_keeping_text;
using sidecar::is_kept_text;
using sidecar::parse_keeping_text;

TEST(SettingsText, WhatTheFileHoldsIsWrittenBackAsItWasWritten) {
  // Each in the layout the service writes (two spaces, keys in order), so it must come back whole.
  const char* texts[] = {
      "{\n  \"a\": 1,\n  \"b\": [\n    true,\n    null,\n    \"x\"\n  ],\n  \"c\": {},\n  \"d\": []\n}",
      "{\n  \"big\": 18446744073709551617,\n  \"huge\": -123456789012345678901234567890\n}",
      "{\n  \"dear\": 1.50,\n  \"exp\": 1e5,\n  \"far\": 1e400,\n  \"near\": -1E-400,\n  \"zero\": -0\n}",
      "{\n  \"fine\": 0.1,\n  \"max\": 18446744073709551615,\n  \"min\": -9223372036854775808\n}",
      "{\n  \"lone\": \"\\ud800\",\n  \"low\": [\n    \"\\udc00 after\"\n  ]\n}",
      "{\n  \"bytes\": \"\xff\xfe not UTF-8\"\n}",
      // A value spelt like the parse's own stand-in stays a string.
      "{\n  \"mark\": \"\\u0001kept text 0\",\n  \"odd\": 1e400\n}",
      "\"only a string\"",
      "[]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto parsed = parse_keeping_text(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(dump_keeping_text(*parsed), text);
  }
}

TEST(SettingsText, OnlyValuesTheLibraryWouldWriteOtherwiseAreKeptAsText) {
  const std::pair<const char*, bool> values[] = {
      {"1", false},     {"0.5", false},   {"\"\\u00e9\"", false}, {"true", false},     {"-0", true},
      {"1.50", true},   {"1e400", true},  {"\"\\ud800\"", true},  {"1E5", true},       {"18446744073709551616", true},
  };
  for (const auto& [value, kept] : values) {
    SCOPED_TRACE(value);
    auto parsed = parse_keeping_text(std::string("[") + value + "]");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(is_kept_text((*parsed)[0]), kept);
  }
}

TEST(SettingsText, TextThatIsNoJsonIsRefused) {
  const char* texts[] = {"{ half written", "{\"a\": 01}", "{\"a\": 1.}", "{\"a\": \"\\x\"}", "{\"\\ud800\": 1}",
                         "{\"a\": tru}", "", "{\"a\": 1} 2",
                         // Either value would be lost.
                         "{\"a\": 1, \"a\": 2}", "{\"b\": [{\"a\": 1, \"c\": {}, \"a\": 1e400}]}"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_keeping_text(text));
  }
}
