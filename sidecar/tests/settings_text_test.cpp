// The settings file's JSON read and written back: what the file holds comes back as it was
// written, and text that is no JSON is refused in words that say what is wrong and where.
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
      // Keys it cannot hold (they come first: kept keys sort before the others), and one spelt like
      // the parse's own stand-in for them.
      "{\n  \"\\ud800\": 1,\n  \"x\\udc00\": {\n    \"\\ud800 \\ud800\": \"\\ud800\"\n  },\n  \"\xff key\": [],\n  \"path\": \"/a\"\n}",
      "{\n  \"\\u0001kept key:2278\": true,\n  \"a\": 1\n}",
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

// Each refusal says what is wrong and where, as an editor counts lines and columns, in the user's
// terms: never the parser's own words.
TEST(SettingsText, TextThatIsNoJsonIsRefusedSayingWhatAndWhere) {
  const std::pair<const char*, const char*> texts[] = {
      {"lorem ipsum", "at line 1, column 1 there is the word \"lorem\" where a value belongs (a text is written in "
                      "double quotes, and only true, false and null without them)"},
      {"{ half written", "at line 1, column 3 there is the word \"half\" where a key in double quotes belongs"},
      {"{\"a\": 01}", "at line 1, column 7 there is the number 01 where a comma or the closing } belongs (a number has "
                      "no leading zeros, and digits after its point)"},
      {"{\"a\": 1.}", "at line 1, column 7 there is the number 1. where a value belongs (a number has no leading "
                      "zeros, and digits after its point)"},
      {"{\"a\": tru}", "at line 1, column 7 there is the word \"tru\" where a value belongs"},
      {"{\"a\": [true}", "at line 1, column 12 there is \"}\" where a comma or the closing ] belongs"},
      {"{\"a\": 1,}", "at line 1, column 9 there is \"}\" where a key in double quotes belongs (a comma stands only "
                      "between two entries)"},
      {"{\"a\" 1}", "at line 1, column 6 there is the number 1 where a colon belongs"},
      {"{'a': 1}", "at line 1, column 2 there is \"'\" where a key in double quotes belongs (texts are written in "
                   "double quotes)"},
      {"{\n  // mine\n}", "at line 2, column 3 there is \"/\" where a key in double quotes belongs (JSON holds no "
                          "comments)"},
      {"{\n  \"a\": 1\n  \"b\": 2\n}", "at line 3, column 3 there is a text in quotes where a comma or the closing } "
                                    "belongs (a comma may be missing before it)"},
      {"{\"a\": \"\\x\"}", "the text in quotes that begins at line 1, column 7 holds \\x at line 1, column 8, an escape "
                          "JSON does not know"},
      {"{\"a\": \"\\u12g4\"}", "the text in quotes that begins at line 1, column 7 holds \\u at line 1, column 8 "
                              "without four hex digits after it"},
      // A key spelt in a way that is no JSON, with half a pair of escapes in it as well.
      {"{\"\\ud800x\t\": 1}", "the text in quotes that begins at line 1, column 2 holds \\ud800 at line 1, column 3, "
                             "half of a pair of escapes without its other half"},
      {"{\"a\": \"one\ntwo\"}", "the text in quotes that begins at line 1, column 7 runs past the end of its line"},
      {"{\"a\": \"one\ttwo\"}", "the text in quotes that begins at line 1, column 7 holds a tab at line 1, column 11"},
      {"{\"a\": \"open", "the text in quotes that begins at line 1, column 7 is never closed"},
      {"{\"a\": {\"b\": [1, 2]", "it ends at line 1, column 19 while an object is still open (a closing } is "
                                "missing, or the file was cut short)"},
      {"", "it is empty"},
      {" \n\t", "it is empty"},
      {"{\"a\": 1} 2", "at line 1, column 10 there is the number 2 after the end of the outermost object (nothing may "
                       "follow it)"},
      {"{\"a\": \xff}", "at line 1, column 7 there is the byte 0xFF where a value belongs"},
      {"{\"é\": 1, \"b\": é}", "at line 1, column 15 there is the character \"é\" where a value belongs"},
      // Places count characters, and values and keys kept as their text stand where they were written.
      {"{\"\\ud800\": \"\\udc00\", \"naïve\": 1e400 1}", "at line 1, column 37 there is the number 1 where a comma "
                                                       "or the closing } belongs"},
      // Either value would be lost.
      {"{\"a\": 1, \"a\": 2}", "the key \"a\" appears twice in one object, the second time at line 1, column 10"},
      {"{\"b\": [{\"a\": 1,\n \"c\": {\"a\": 2}, \"\\u0061\": 1e400}]}",
       "the key \"\\u0061\" appears twice in one object, the second time at line 2, column 17"},
      {"{\"x\\ud800\": 1, \"x\\ud800\": 2}", "the key \"x\\ud800\" appears twice in one object"},
  };
  for (const auto& [text, said] : texts) {
    SCOPED_TRACE(text);
    const auto parsed = parse_keeping_text(text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().starts_with(said)) << said << "\nin: " << parsed.error();
    for (const char* parser_words : {"json.exception", "parse_error", "syntax error", "last read", "<U+"})
      EXPECT_EQ(parsed.error().find(parser_words), std::string::npos) << parsed.error();
  }
}
