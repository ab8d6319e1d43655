// Table tests of the service's pure pieces: byte ranges and validators, the
// fault switches, request parsing, peaks encoding, the descriptor maths and the
// bounds of the texts a sound file carries.
#include "coarse_peaks.h"
#include "descriptor.h"
#include "embedded_text.h"
#include "file_ids.h"
#include "file_query.h"
#include "host_lifeline.h"
#include "index_salvage.h"
#include "index_schema.h"
#include "library_names.h"
#include "real_fft.h"
#include "scope_match.h"
#include "service_environment.h"
#include "sqlite_db.h"
#include "stream_validators.h"
#include "wire/test_switches.h"
#include "wire/wire_names.h"
#include "wire_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <unistd.h>

using namespace sidecar;

// Separates three outcomes that HTTP answers differently: a satisfiable range gets that part of
// the body, an unsatisfiable one is an error, and an ignored header is treated as if it had not
// been sent. Confusing the last two would turn an odd header into a failed request.
TEST(ByteRange, DecidesSingleRangesAndIgnoresTheRest) {
  struct Case {
    std::string header;
    uint64_t size;
    RangeVerdict verdict;
    uint64_t first, last;
  };
  // Ranges are inclusive and clamped to the body. With 100 bytes, "50-500" ends at 99, "-10"
  // starts at 100 - 10 = 90, and "-500" is longer than the body and starts at 0. "100-" begins one
  // past the last byte, so it is unsatisfiable, and so is every position in an empty body.
  const Case cases[] = {
      {"", 100, RangeVerdict::None, 0, 0},
      {"bytes=0-0", 100, RangeVerdict::Satisfiable, 0, 0},
      {"bytes=10-19", 100, RangeVerdict::Satisfiable, 10, 19},
      {"bytes=90-", 100, RangeVerdict::Satisfiable, 90, 99},
      {"bytes=50-500", 100, RangeVerdict::Satisfiable, 50, 99},
      {"bytes=-10", 100, RangeVerdict::Satisfiable, 90, 99},
      {"bytes=-500", 100, RangeVerdict::Satisfiable, 0, 99},
      {"bytes=100-", 100, RangeVerdict::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, RangeVerdict::Unsatisfiable, 0, 0},
      {"bytes=0-0", 0, RangeVerdict::Unsatisfiable, 0, 0},
      {"bytes=0-1,5-6", 100, RangeVerdict::Ignored, 0, 0},
      {"items=0-1", 100, RangeVerdict::Ignored, 0, 0},
      {"bytes=9-3", 100, RangeVerdict::Ignored, 0, 0},
      {"bytes=a-3", 100, RangeVerdict::Ignored, 0, 0},
      // Units are case-insensitive; lists allow white space and empty elements.
      {"BYTES=2-3", 100, RangeVerdict::Satisfiable, 2, 3},
      {"bytes=0-1,", 100, RangeVerdict::Satisfiable, 0, 1},
      {"bytes=, 4-5 ,", 100, RangeVerdict::Satisfiable, 4, 5},
      {"bytes=\t7-8", 100, RangeVerdict::Satisfiable, 7, 8},
      {"bytes=", 100, RangeVerdict::Ignored, 0, 0},
      {"bytes=,", 100, RangeVerdict::Ignored, 0, 0},
      {"bytes=0 -1", 100, RangeVerdict::Ignored, 0, 0},
      {"bytes =0-1", 100, RangeVerdict::Ignored, 0, 0},
      {"=0-1", 100, RangeVerdict::Ignored, 0, 0},
      {"bytes=-", 100, RangeVerdict::Ignored, 0, 0},
      {"bytes=5", 100, RangeVerdict::Ignored, 0, 0},
      {"bytes=+1-2", 100, RangeVerdict::Ignored, 0, 0},
      {"bytes=1-2-3", 100, RangeVerdict::Ignored, 0, 0},
      // Positions past 64 bits keep their meaning: beyond any body.
      {"bytes=99999999999999999999-", 100, RangeVerdict::Unsatisfiable, 0, 0},
      {"bytes=18446744073709551616-", 100, RangeVerdict::Unsatisfiable, 0, 0},
      {"bytes=0-99999999999999999999", 100, RangeVerdict::Satisfiable, 0, 99},
      {"bytes=-99999999999999999999", 100, RangeVerdict::Satisfiable, 0, 99},
      {"bytes=00000000000000000000000042-43", 100, RangeVerdict::Satisfiable, 42, 43},
      {"bytes=99999999999999999999-99999999999999999998", 100, RangeVerdict::Ignored, 0, 0},
      {"bytes=99999999999999999998-99999999999999999999", 100, RangeVerdict::Unsatisfiable, 0, 0},
  };
  for (const auto& c : cases) {
    auto d = decide_range(c.header, c.size);
    EXPECT_EQ(d.verdict, c.verdict) << c.header;
    // first and last mean something for a satisfiable range alone; in the other rows of the table
    // their zeros are fillers and are not compared.
    if (c.verdict == RangeVerdict::Satisfiable) {
      EXPECT_EQ(d.range.first, c.first) << c.header;
      EXPECT_EQ(d.range.last, c.last) << c.header;
    }
  }
}

TEST(ByteRange, EtagIsStrongAndChangesWithEveryVersionField) {
  FileVersion v{1, 2, 3, 4};
  std::string tag = make_etag(v);
  // Two quotes and at least one character between them.
  ASSERT_GE(tag.size(), 3u);
  // A strong tag begins with the quote itself; a weak one would begin with W/.
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  // The unary plus turns each lambda into a plain function pointer. Without it the four would have
  // four different types, and the braced list could not be looped over.
  for (auto change : {+[](FileVersion& x) { x.device++; }, +[](FileVersion& x) { x.inode++; },
                      +[](FileVersion& x) { x.size++; }, +[](FileVersion& x) { x.mtime_ns++; }}) {
    // Each change starts from a fresh copy of v, so one field alone differs, and by the smallest
    // step, when the tags are compared.
    FileVersion w = v;
    change(w);
    EXPECT_NE(make_etag(w), tag);
  }
}

// If-Range asks for a part only while the file is still the one the client knows. An empty header
// sets no condition. A tag or date has to match exactly: the weak form of the same tag is refused,
// and so is a date one day earlier, because bytes of two versions must not be joined.
TEST(ByteRange, IfRangeHonoursOnlyTheCurrentValidator) {
  const std::string tag = "\"abc\"", date = "Sat, 12 Dec 2026 10:00:00 GMT";
  EXPECT_TRUE(if_range_allows("", tag, date));
  EXPECT_TRUE(if_range_allows("\"abc\"", tag, date));
  EXPECT_TRUE(if_range_allows(date, tag, date));
  EXPECT_FALSE(if_range_allows("\"old\"", tag, date));
  EXPECT_FALSE(if_range_allows("W/\"abc\"", tag, date));
  EXPECT_FALSE(if_range_allows("Fri, 11 Dec 2026 10:00:00 GMT", tag, date));
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(FaultSwitches, ParsesEverySwitch) {
  std::map<std::string, std::string> env = {
      {"SONVEX_DEV_SIDECAR_EXIT_BEFORE_PORT", "3"}, {"SONVEX_DEV_SIDECAR_EXIT_SILENTLY", "true"},
      {"SONVEX_DEV_SIDECAR_CLOSE_STDOUT", "1"},     {"SONVEX_DEV_SIDECAR_NO_PORT", "yes"},
      {"SONVEX_DEV_SIDECAR_ZERO_PORT_FIRST", "1"},  {"SONVEX_DEV_SIDECAR_HANG_PING", "0"},
      {"SONVEX_DEV_SIDECAR_HANG_PING_AFTER", "2"},  {"SONVEX_DEV_SIDECAR_PING_503", "1"},
      {"SONVEX_DEV_SIDECAR_IGNORE_SIGTERM", "1"},   {"SONVEX_DEV_SIDECAR_SPAWN_WORKER", "1"},
      {"SONVEX_DEV_SIDECAR_FATAL_DUMP", "after_port"}, {"SONVEX_DEV_SIDECAR_FATAL_DUMP_DELAY_MS", "40"},
      {"SONVEX_DEV_SIDECAR_CRASH_ON_FILE", "boom.wav"}, {"SONVEX_DEV_SIDECAR_HANG_HEALTH", "1"},
      {"SONVEX_DEV_SIDECAR_STALL_ON_FILE", "slow.wav"}, {"SONVEX_DEV_SIDECAR_HOLD_WALK_AT", "/lib/Moving"},
      {"SONVEX_DEV_SIDECAR_HOLD_ON_FILE", "held.wav"}, {"SONVEX_DEV_SIDECAR_HOLD_REPAIR", "1"},
      {"SONVEX_DEV_SIDECAR_HOLD_CHECK", "1"},       {"SONVEX_UNDER_TEST", "1"}};
  // Captures env by reference, so the changes made to the map further down are seen by later calls
  // without building a new lookup.
  const auto lookup = [&](const char* k) -> std::optional<std::string> {
    auto it = env.find(k);
    return it == env.end() ? std::nullopt : std::optional(it->second);
  };
  auto f = parse_fault_switches(lookup);
  EXPECT_EQ(f.exit_before_port, 3);
  // The switch is set to "true" and reads as 1, while exit_before_port keeps the number it was
  // given.
  EXPECT_EQ(f.exit_silently, 1);
  EXPECT_TRUE(f.close_stdout);
  EXPECT_TRUE(f.never_print_port);
  EXPECT_TRUE(f.zero_port_first);
  // This one is set, but to "0": being present is not enough to turn a switch on.
  EXPECT_FALSE(f.hang_ping);
  EXPECT_EQ(f.hang_ping_after, 2u);
  EXPECT_TRUE(f.ping_503);
  EXPECT_TRUE(f.ignore_sigterm);
  EXPECT_TRUE(f.spawn_worker);
  EXPECT_EQ(f.fatal_dump, FaultSwitches::Dump::AfterPort);
  EXPECT_EQ(f.fatal_dump_delay_ms, 40u);
  EXPECT_EQ(f.crash_on_file, "boom.wav");
  EXPECT_TRUE(f.hang_health);
  EXPECT_EQ(f.stall_on_file, "slow.wav");
  EXPECT_EQ(f.hold_walk_at, "/lib/Moving");
  EXPECT_EQ(f.hold_on_file, "held.wav");
  EXPECT_TRUE(f.hold_repair);
  EXPECT_TRUE(f.hold_check);
  // An environment that answers nothing has to leave every switch off, the harness marker
  // included.
  auto none = parse_fault_switches([](const char*) { return std::nullopt; });
  EXPECT_FALSE(none.exit_before_port || none.exit_silently || none.close_stdout || none.never_print_port ||
               none.zero_port_first || none.hang_ping || none.ping_503 || none.ignore_sigterm || none.spawn_worker);
  EXPECT_EQ(none.fatal_dump, FaultSwitches::Dump::None);
  EXPECT_FALSE(none.crash_on_file || none.stall_on_file || none.hold_on_file || none.hang_health || none.hold_walk_at ||
               none.hold_repair || none.hold_check);
  // The same switches in an environment that is not a test run's change nothing.
  for (const char* under_test : {"", "0", "true", "yes"}) {
    env["SONVEX_UNDER_TEST"] = under_test;
    auto stray = parse_fault_switches(lookup);
    EXPECT_FALSE(stray.exit_before_port || stray.exit_silently || stray.close_stdout || stray.never_print_port ||
                 stray.zero_port_first || stray.hang_ping || stray.hang_ping_after || stray.ping_503 ||
                 stray.ignore_sigterm || stray.spawn_worker)
        << "SONVEX_UNDER_TEST=" << under_test;
    EXPECT_EQ(stray.fatal_dump, FaultSwitches::Dump::None);
    EXPECT_EQ(stray.fatal_dump_delay_ms, 0u);
    EXPECT_FALSE(stray.crash_on_file || stray.stall_on_file || stray.hold_on_file || stray.hang_health ||
                 stray.hold_walk_at || stray.hold_repair || stray.hold_check);
  }
  // With the marker gone altogether the result is the same as with a wrong value.
  env.erase("SONVEX_UNDER_TEST");
  EXPECT_FALSE(parse_fault_switches(lookup).ignore_sigterm);
}

// The result has three kinds: a number, a number cut down to the most, and nothing. Zero is a real
// value and stays apart from nothing. Digits too many for 64 bits still mean a large number and
// give 60000, while "250ms" is refused whole and not read as 250.
TEST(FaultSwitches, ACountIsReadAsADecimalNumberUpToItsMost) {
  struct Case {
    const char* what;
    std::optional<std::string> under_test, value;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"a number", "1", "250", 250},
      {"zero", "1", "0", 0},
      {"beyond the most", "1", "90000", 60'000},
      {"beyond what a number holds", "1", "99999999999999999999999", 60'000},
      {"unset", "1", std::nullopt, std::nullopt},
      {"empty", "1", "", std::nullopt},
      {"not a number", "1", "soon", std::nullopt},
      {"a number and more", "1", "250ms", std::nullopt},
      {"not a test run", "0", "250", std::nullopt},
      {"no harness", std::nullopt, "250", std::nullopt},
  };
  for (const auto& c : cases) {
    const test_switches::Lookup env = [&c](const char* name) -> std::optional<std::string> {
      // Compared as string_view because two const char pointers would be compared by address, not
      // by their text.
      if (std::string_view(name) == test_switches::kUnderTestEnv) return c.under_test;
      if (std::string_view(name) == "SONVEX_TEST_SOME_DELAY_MS") return c.value;
      return std::nullopt;
    };
    EXPECT_EQ(test_switches::test_switch_count("SONVEX_TEST_SOME_DELAY_MS", 60'000, env), c.expected) << c.what;
  }
}

TEST(FileIds, NewIdsLieAboveEveryIdGivenBefore) {
  constexpr int64_t now = 1'800'000'000'000;  // milliseconds since the epoch
  struct FirstCase {
    const char* what;
    int64_t now_ms, highest_known, first;
  };
  // The first id is the clock's milliseconds times kFileIdsPerMillisecond, unless ids already read
  // reach higher; then it is the highest of those plus one. With the clock set back to 1000 and
  // ids read up to the floor of now plus 77, the result is that floor plus 78. A clock before the
  // epoch still gives 1.
  const FirstCase firsts[] = {
      {"nothing known: the clock's floor", now, 0, now * kFileIdsPerMillisecond},
      {"ids read below the clock's floor", now, 12'345, now * kFileIdsPerMillisecond},
      {"a clock set back below ids read", 1'000, now * kFileIdsPerMillisecond + 77, now * kFileIdsPerMillisecond + 78},
      {"a clock before the epoch", -5, 0, 1},
      {"a clock past what the page holds exactly", int64_t(1) << 62, 0,
       kLargestFileId / kFileIdsPerMillisecond * kFileIdsPerMillisecond},
  };
  for (const auto& c : firsts) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(first_id(c.now_ms, c.highest_known), c.first);
    EXPECT_LE(first_id(c.now_ms, c.highest_known), kLargestFileId);
  }
  struct NextCase {
    const char* what;
    std::optional<int64_t> stored;
    int64_t highest, next;
  };
  // The stored next id wins when it lies above the table's highest and within the limit; otherwise
  // the highest plus one is taken. With 42 stored and 40 the highest left, the answer is 42:
  // falling back to 41 would give a deleted file's id to a new file.
  const NextCase nexts[] = {
      {"an empty index from before the next id was kept", std::nullopt, 0, 1},
      {"an index from before the next id was kept", std::nullopt, 41, 42},
      {"the file with the highest id deleted", 42, 40, 42},
      {"a kept next id behind the table", 10, 41, 42},
      {"a new index's first id", 1'800'000'000'000'000, 0, 1'800'000'000'000'000},
      {"a kept next id past what the page holds exactly", kLargestFileId + 1, 41, 42},
  };
  for (const auto& c : nexts) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(next_id(c.stored, c.highest), c.next);
  }
}

TEST(ServiceEnvironment, RequiresDirectoriesAndToken) {
  // Takes the map by value and copies it into the returned function, so each environment lives as
  // long as its lookup and later changes to ok or bad do not reach it.
  auto lookup = [](std::map<std::string, std::string> env) {
    return [env](const char* k) -> std::optional<std::string> {
      auto it = env.find(k);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    };
  };
  std::map<std::string, std::string> ok = {
      {"DATA_DIR", "/d"}, {"MODELS_DIR", "/m"}, {"SIDECAR_PORT", "0"}, {"SONVEX_SIDECAR_TOKEN", "t"}};
  auto e = read_service_environment(lookup(ok));
  ASSERT_TRUE(e) << e.error();
  // Port 0 is a valid setting, not an absent one: binding to it lets the system pick a free port.
  EXPECT_EQ(e->port, 0);
  for (const char* drop : {"DATA_DIR", "MODELS_DIR", "SONVEX_SIDECAR_TOKEN"}) {
    // Starts from the complete set each time, so the refusal is due to the one variable taken out.
    auto bad = ok;
    bad.erase(drop);
    EXPECT_FALSE(read_service_environment(lookup(bad))) << drop;
  }
  auto bad_port = ok;
  // TCP ports end at 65535.
  bad_port["SIDECAR_PORT"] = "70000";
  EXPECT_FALSE(read_service_environment(lookup(bad_port)));
}

// Descriptors 0, 1 and 2 are the standard streams, so 3 is the lowest number accepted. The text
// must be the number and nothing else: "3x" and " 3" are refused, not read as 3, and a value too
// large for an int gives nothing instead of wrapping round to some other descriptor.
TEST(HostLifeline, OnlyADescriptorAboveTheStandardStreamsCounts) {
  struct Case {
    std::optional<std::string> value;
    std::optional<int> fd;
  } cases[] = {{"3", 3},         {"17", 17},      {std::nullopt, std::nullopt}, {"", std::nullopt},
               {"2", std::nullopt}, {"0", std::nullopt}, {"-3", std::nullopt}, {"3x", std::nullopt},
               {" 3", std::nullopt}, {"99999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_lifeline_fd(c.value), c.fd) << c.value.value_or("<unset>");
}

// The top-level library_root and folder_path make up one scope, brought to the same spelling as
// those in lists: "/lib/" loses its slash, the backslash in the folder becomes a slash, and the
// folder ends in one. The text is a raw string, so the doubled backslash is JSON's escape for a
// single one.
TEST(FileQuery, ParsesScopesFiltersAndOptions) {
  auto q = parse_file_query(nlohmann::json::parse(R"({
    "top_k": 20, "library_root": "/lib/", "folder_path": "Drums\\Kicks",
    "excluded_scopes": [{"library_root": "/lib", "folder_path": "Drums/Kicks/Old/"}],
    "filters": {"sample_rates": [44100], "channels": [1], "multichannel": true, "duration_min": 0.5},
    "within_file_ids": [3, 4], "shuffle": true, "seed": 7, "ids_only": true})"));
  ASSERT_TRUE(q) << q.error();
  ASSERT_EQ(q->scopes.size(), 1u);
  EXPECT_EQ(q->scopes[0].library_root, "/lib");
  EXPECT_EQ(q->scopes[0].folder_path, "Drums/Kicks/");
  EXPECT_EQ(q->excluded[0].folder_path, "Drums/Kicks/Old/");
  EXPECT_EQ(q->top_k, 20);
  EXPECT_EQ(q->filters.sample_rates, std::vector<int64_t>{44100});
  EXPECT_TRUE(q->filters.multichannel);
  EXPECT_EQ(q->within_ids, (std::vector<int64_t>{3, 4}));
  EXPECT_TRUE(q->shuffle && q->ids_only);
  EXPECT_EQ(q->seed, 7u);
}

// Values of the wrong type are refused, not converted: "5" is not taken as 5, and 1.5 is not cut
// to 1. A scope without its library_root is refused as well, and so is a body that is no object.
TEST(FileQuery, RefusesMalformedKeys) {
  for (const char* body : {R"({"top_k": 0})", R"({"top_k": "5"})", R"({"scopes": {}})",
                           R"({"scopes": [{"folder_path": "x"}]})", R"({"filters": {"channels": ["two"]}})",
                           R"({"filters": {"duration_min": "1"}})", R"({"favorites_only": "yes"})",
                           R"({"within_file_ids": [1.5]})", R"([1, 2])"}) {
    EXPECT_FALSE(parse_file_query(nlohmann::json::parse(body))) << body;
  }
}

TEST(FileQuery, QueryStringBecomesTheBodyShape) {
  std::multimap<std::string, std::string> params = {
      {"limit", "100"}, {"favorites_only", "true"}, {"collection_id", "12"},
      {"scopes", R"([{"library_root":"/a"},{"library_root":"/b","folder_path":"x/"}])"},
      {"library_root", "/a"}};
  auto j = query_params_to_json(params);
  ASSERT_TRUE(j);
  // Query strings are all text, so the conversion has to give each value its JSON type;
  // parse_file_query would refuse "100" as a string.
  EXPECT_EQ((*j)["limit"], 100);
  EXPECT_EQ((*j)["favorites_only"], true);
  EXPECT_EQ((*j)["collection_id"], 12);
  EXPECT_EQ((*j)["scopes"].size(), 2u);
  // JSON inside a parameter that does not parse makes the whole conversion fail; the filter is not
  // dropped in silence.
  EXPECT_FALSE(query_params_to_json({{"filters", "{not json"}}));
}

// The key has to depend on both arguments and on nothing else, so a shuffled list comes out in the
// same order when the same seed is used again.
TEST(FileQuery, ShuffleKeyDependsOnSeedAndIsStable) {
  EXPECT_EQ(shuffle_key(5, 7), shuffle_key(5, 7));
  EXPECT_NE(shuffle_key(5, 7), shuffle_key(5, 8));
  EXPECT_NE(shuffle_key(5, 7), shuffle_key(6, 7));
}

TEST(ScopeMatch, AFileLiesInItsLibraryOrUnderANamedFolder) {
  const std::vector<ScopeEntry> scopes = {{"/lib", "Drums/Kicks/"}, {"/lib", "FX/"},        {"/whole", ""},
                                          {"/lib", "\xC3\x89t\xC3\xA9/"}, {"/lib", "Odd\xFF/"}, {"/lib", "a//b/"}};
  // The scopes go through encode_scopes and decode before they are asked, so each case below also
  // checks that the text form loses nothing, such as the byte FF in a folder name.
  const auto set = ScopeSet::decode(encode_scopes(scopes));
  ASSERT_TRUE(set.has_value());
  struct Case {
    const char* what;
    std::string root, path;
    bool holds;
  };
  // Folder names end in a slash, which is what makes a comparison by prefix right: "Drums/Kicks/"
  // does not begin "Drums/KicksMore/kick.wav", because the twelfth character there is M. An empty
  // folder name begins every path, so that scope covers its whole library, but the root itself has
  // to be equal.
  const Case cases[] = {
      {"in a named folder", "/lib", "Drums/Kicks/kick.wav", true},
      {"below it", "/lib", "Drums/Kicks/Old/kick.wav", true},
      {"the folder above it", "/lib", "Drums/snare.wav", false},
      {"a folder whose name starts alike", "/lib", "Drums/KicksMore/kick.wav", false},
      {"a file named like the folder", "/lib", "Drums/Kicks.wav", false},
      {"another named folder", "/lib", "FX/door.wav", true},
      {"the library's top", "/lib", "top.wav", false},
      {"another library, same folder", "/other", "FX/door.wav", false},
      {"a library scoped whole", "/whole", "any/where/x.wav", true},
      {"its top", "/whole", "x.wav", true},
      {"a root that only starts alike", "/whole2", "x.wav", false},
      {"a folder named in UTF-8", "/lib", "\xC3\x89t\xC3\xA9/x.wav", true},
      {"a folder whose name is not UTF-8", "/lib", "Odd\xFF/x.wav", true},
      {"a doubled slash as named", "/lib", "a//b/x.wav", true},
      {"case counts", "/lib", "fx/door.wav", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set->holds(c.root, c.path), c.holds) << c.what;
  // An empty list encodes to a text that decodes well, which is different from a text that cannot
  // be decoded.
  EXPECT_FALSE(ScopeSet::decode(encode_scopes({}))->holds("/lib", "FX/door.wav")) << "no scope holds nothing";
  // Each field is written as its length, a colon and that many bytes. The texts break this in
  // turn: no folder after the root, a folder said to have 9 bytes with one there, a length that is
  // no number, and a length without its colon.
  for (const char* bad : {"3:/li", "4:/lib", "4:/lib9:x", "x:/lib0:", "4:/lib0"})
    EXPECT_FALSE(ScopeSet::decode(bad).has_value()) << bad;
}

TEST(LibraryNames, APathIsTakenAsWrittenAndWhiteSpaceLetGoOnlyWhereItNamesOnePlace) {
  // there stands in for the file system: a path exists when it is in the set. The tables can thus
  // hold names with trailing spaces and line breaks without creating any folder.
  struct Case {
    const char* what;
    std::string given;
    std::set<std::string> there;
    std::string path;               // "" when the path is refused as no path at all
    std::vector<std::string> near;  // named when nothing is taken
  };
  // White space is let go when exactly one reading exists. "/a/L \n" gives "/a/L " if that alone
  // is there. If "/a/L" exists too, the path stays as written and both are named. For "/a/L/  "
  // dropping the spaces would leave the folder above, a different place, so "/a/L" is named as
  // near and not taken.
  const Case cases[] = {
      {"as written", "/a/L", {"/a/L"}, "/a/L", {}},
      {"a trailing slash", "/a/L/", {"/a/L"}, "/a/L", {}},
      {"a name ending in a space, there", "/a/L ", {"/a/L ", "/a/L"}, "/a/L ", {}},
      {"a line break after it", "/a/L\n", {"/a/L"}, "/a/L", {}},
      {"white space on both sides", " \t/a/L \r\n", {"/a/L"}, "/a/L", {}},
      {"a space kept, a line break let go", "/a/L \n", {"/a/L "}, "/a/L ", {}},
      {"two folders it could name", "/a/L \n", {"/a/L ", "/a/L"}, "/a/L \n", {"/a/L", "/a/L "}},
      {"a last name of spaces", "/a/L/  ", {"/a/L"}, "/a/L/  ", {"/a/L"}},
      {"a last name of a line break", "/a/L/\n", {"/a/L"}, "/a/L/\n", {"/a/L"}},
      {"a dot and a space", "/a/L/. ", {"/a/L"}, "/a/L/. ", {"/a/L"}},
      {"a parent and a space", "/a/L/x/.. ", {"/a/L"}, "/a/L/x/.. ", {"/a/L"}},
      {"a last name of spaces, a space kept", "/a/L/  ", {"/a/L", "/a/L/ "}, "/a/L/ ", {}},
      {"nothing there", "/a/M \n", {"/a/L"}, "/a/M \n", {}},
      {"white space alone", " \n ", {"/"}, "", {}},
      {"not absolute", "a/L", {"/a/L"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The reading asks about existence through this function alone, so the cases decide fully what
    // is there.
    const auto read = read_library_path(c.given, [&](const std::string& p) { return c.there.count(p) > 0; });
    if (c.path.empty()) {
      EXPECT_FALSE(read.has_value());
      // A refused path has no value to look into, so the checks below are skipped for it.
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->path, c.path);
    EXPECT_EQ(read->near, c.near);
  }
  // However much white space follows, few readings are tried: a name holds 255 bytes at most.
  const auto long_tail = white_space_readings("/a/L" + std::string(1 << 20, ' '));
  // The letter L with 0 to 254 spaces after it gives the 255 names that fit into 255 bytes. The
  // million spaces given here must add no more than that, since each reading can cost a look at
  // the disk.
  EXPECT_EQ(long_tail.kept.size() + long_tail.blocked.size(), 255u);
  // White space and control bytes are written as escapes within quotes so that a reader can see
  // them; the two bytes of the accented letter stay as they are.
  EXPECT_EQ(shown_with_white_space("/a/L \n\t\r\x01\x7F\xC3\xA9"), "\"/a/L \\n\\t\\r\\x01\\x7F\xC3\xA9\"");
  EXPECT_EQ(near_paths_text({}), "");
  EXPECT_NE(near_paths_text({"/a/L ", "/a/L"}).find("\"/a/L \" and \"/a/L\""), std::string::npos);
}

TEST(CoarsePeaks, LayoutIsCountsThenChannelAfterChannel) {
  std::vector<std::vector<float>> ch = {{0.1f, -0.9f, 0.2f, 0.3f, -0.4f, 0.5f}, {1, 1, 1, 1, 1, 1}};
  // Six frames in three peaks make two frames for each. A peak is the largest absolute value, so
  // the first pair, 0.1 and -0.9, gives 0.9.
  auto peaks = compute_coarse_peaks(ch, 3);
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_FLOAT_EQ(peaks[0][0], 0.9f);
  EXPECT_FLOAT_EQ(peaks[0][1], 0.3f);
  EXPECT_FLOAT_EQ(peaks[0][2], 0.5f);
  auto bytes = encode_coarse_peaks(peaks);
  // Four bytes of counts and then 2 channels of 3 floats: 4 + 2 * 3 * 4 = 28.
  ASSERT_EQ(bytes.size(), 28u);
  EXPECT_EQ(uint8_t(bytes[0]), 2);
  EXPECT_EQ(uint8_t(bytes[2]), 3);
  float second_channel_first;
  // The second channel starts after the counts and the first channel's three floats, at 4 + 3 * 4
  // = 16. The bytes are copied out because a char buffer need not be aligned for a float.
  std::memcpy(&second_channel_first, bytes.data() + 16, 4);
  EXPECT_FLOAT_EQ(second_channel_first, 1.0f);
  // Fewer frames than peaks: one peak per frame.
  EXPECT_EQ(compute_coarse_peaks({{0.5f, 0.25f}}, 800)[0].size(), 2u);
}

TEST(Descriptor, FftFindsTheToneBin) {
  RealFft fft(64);
  // Five whole cycles in 64 samples, so all the energy falls into bin 5 and none leaks into its
  // neighbours.
  for (size_t i = 0; i < 64; ++i) fft.input()[i] = float(std::cos(2 * M_PI * 5 * i / 64));
  // A real transform of 64 samples has 64 / 2 + 1 = 33 separate bins, from 0 to 32.
  std::vector<float> power(33);
  fft.power(power.data());
  size_t best = 0;
  for (size_t k = 1; k <= 32; ++k)
    if (power[k] > power[best]) best = k;
  EXPECT_EQ(best, 5u);
  // power holds squared magnitudes without scaling. A cosine of amplitude 1 gives a magnitude of
  // half the length, 64 / 2 = 32, hence the square root before the comparison.
  EXPECT_NEAR(std::sqrt(power[5]), 32.0, 1e-3);
}

TEST(Descriptor, SimilarSoundsScoreHigherThanDifferentOnes) {
  std::ifstream in(std::string(SONVEX_SIDECAR_SOURCE_DIR) + "/models/sonvex-descriptor-v1.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto model = parse_descriptor_model(ss.str());
  ASSERT_TRUE(model) << model.error();
  // One second at 44100 Hz. seed is a phase in radians, so the tones at 80 and 85 Hz also start at
  // different points of the wave, and their samples do not simply line up.
  auto tone = [](double hz, unsigned seed) {
    std::vector<float> v(44100);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * float(std::sin(2 * M_PI * hz * i / 44100 + seed));
    return v;
  };
  std::vector<float> hiss(44100);
  uint32_t x = 1;
  // The unsigned arithmetic wraps at 32 bits by definition, so the noise is the same on each run.
  // An int32 divided by 4.3e9 stays just within 0.5 either way, the same range as the tones.
  for (auto& s : hiss) { x = x * 1664525 + 1013904223; s = float(int32_t(x)) / 4.3e9f; }
  auto a = compute_descriptor(*model, tone(80, 0), 44100);
  auto b = compute_descriptor(*model, tone(85, 1), 44100);
  auto c = compute_descriptor(*model, hiss, 44100);
  ASSERT_EQ(a.size(), model->dimensions());
  // The scores are compared with each other, not with fixed numbers, so the test holds as long as
  // the ranking does.
  EXPECT_GT(cosine_similarity(a, b), cosine_similarity(a, c));
  EXPECT_NEAR(cosine_similarity(a, a), 1.0, 1e-6);
  // A descriptor that is empty has nothing to compare and scores 0, not a division by zero.
  EXPECT_EQ(cosine_similarity(a, {}), 0.0);
}

TEST(Descriptor, ModelFileIsValidatedAndBadOnesRefused) {
  // The second text has band edges that go down from 20 to 10. The last one is not JSON at all and
  // has to come back as an error, since an exception leaving the parser would fail the test as
  // well.
  for (const char* bad : {"{}", R"({"name":"x","version":1,"band_edges_hz":[20,10,30]})",
                          R"({"name":"x","version":1,"frame_size":1000,"band_edges_hz":[20,100,300]})", "not json"}) {
    EXPECT_FALSE(parse_descriptor_model(bad)) << bad;
  }
}

TEST(CoarsePeaks, StreamingMatchesWholeBufferWhateverTheBlockSize) {
  // 1003 frames do not divide evenly by 10 peaks, so the borders between peaks cannot all be
  // equally far apart, and both ways of computing have to place them alike.
  std::vector<float> a(1003), b(1003);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = float(std::sin(i * 0.37)) * float(i) / 1003.0f;
    // The second channel has the opposite sign and half the height, so mixing up channels or
    // forgetting the absolute value changes the result.
    b[i] = -a[i] / 2;
  }
  auto whole = compute_coarse_peaks({a, b}, 10);
  // From one frame at a time to a block longer than the whole sound. With 7, blocks straddle the
  // borders between peaks, so a peak has to carry over from one add to the next.
  for (size_t block : {1u, 7u, 256u, 5000u}) {
    StreamingPeaks s(2, a.size(), 10);
    for (size_t off = 0; off < a.size(); off += block) {
      // The last block is what is left: with 256 it is 1003 - 768 = 235 frames, and with 5000 the
      // first block is already the last.
      size_t n = std::min(block, a.size() - off);
      s.add({a.data() + off, b.data() + off}, n);
    }
    EXPECT_EQ(s.result(), whole) << block;
  }
}

TEST(SqliteDb, ReusedStatementsKeepResultsAndErrorsRight) {
  // The process id keeps test processes that run at the same time from sharing a file. The
  // database lives in the inner block so that it is closed before its files are removed.
  const auto path = std::filesystem::temp_directory_path() / ("sonvex-db-test-" + std::to_string(::getpid()) + ".sqlite3");
  {
    auto db = Db::open(path.string());
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE((*db)->exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE)"));
    // More distinct statements than the cache holds, each run twice.
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < 100; ++i) {
        // The name is written into the SQL, not bound, so each i makes a different statement text.
        // In the second round the same 100 texts come again.
        auto r = (*db)->run("INSERT OR IGNORE INTO t(id, name) VALUES(?, 'n" + std::to_string(i) + "')", {int64_t(i)});
        ASSERT_TRUE(r) << r.error();
        // run returns the number of rows changed: 1 for the new row, and 0 when OR IGNORE skips
        // the id that is already there. A count left over from an earlier statement would show up
        // here.
        EXPECT_EQ(*r, round == 0 ? 1 : 0);
      }
    EXPECT_EQ((*db)->scalar("SELECT count(*) FROM t").value_or(-1), 100);
    // The same statement inside its own row callback gets a statement of its own.
    const std::string by_id = "SELECT name FROM t WHERE id = ?";
    std::vector<std::string> seen;
    // The inner query has the same text while the outer one is still on its row. Sharing one
    // statement would rebind and reset the outer query in the middle of its loop; the expected n7
    // then n8 shows that both got their own row.
    auto outer = (*db)->query(by_id, {int64_t(7)}, [&](const SqlRow& row) {
      seen.push_back(row.text(0));
      (*db)->query(by_id, {int64_t(8)}, [&](const SqlRow& inner) { seen.push_back(inner.text(0)); });
    });
    ASSERT_TRUE(outer);
    EXPECT_EQ(seen, (std::vector<std::string>{"n7", "n8"}));
    // A failing step reports the database's own message, also from a reused statement.
    const std::string insert = "INSERT INTO t(id, name) VALUES(?, ?)";
    ASSERT_TRUE((*db)->run(insert, {int64_t(1000), std::string("fresh")}));
    // The id is new and the name is not, so the failure comes from the UNIQUE column and not from
    // the primary key.
    auto dup = (*db)->run(insert, {int64_t(1001), std::string("fresh")});
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().find("UNIQUE constraint failed"), std::string::npos) << dup.error();
    // A statement that failed has to be reset before it can take new values, so a third run with a
    // free name shows whether that was done.
    auto again = (*db)->run(insert, {int64_t(1002), std::string("other")});
    EXPECT_TRUE(again) << "the statement is usable after a failure";
  }
  std::filesystem::remove(path);
  // SQLite keeps these two beside the database in write-ahead mode; remove reports false for a
  // file that is not there and does not throw.
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
}

namespace {

// What an index of version 1 holds, written out by hand so that the tests compare against a fixed
// list. Leave it as it is when the schema grows: later versions are described as additions to it.
std::set<std::string> tables_of_version_1() {
  return {"files", "keywords", "state", "peaks", "fav_files", "fav_folders", "fav_exclusions", "collections",
          "collection_files", "collection_folders", "collection_excluded"};
}
// Compared for equality after a migration to version 1, so a column too many there fails the test
// just as one too few does. The later columns, loudness_db and mount, do not belong here.
std::set<std::string> file_columns_of_version_1() {
  return {"id",       "library_root", "relative_path", "file_path", "size",         "mtime_ns",    "device",
          "inode",    "sample_rate",  "channels",      "bits",      "channel_mask", "duration",    "format",
          "layout_refused", "description", "info",      "descriptor", "analyzed_with"};
}

// A path for one database, with nothing at it when the test begins and nothing left when it ends.
// The process id and the counter made keep two objects apart, in one test or in several processes.
// Declare it before the Db that uses it, so the Db is closed before the files go.
struct TempDb {
  static inline int made = 0;
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("sonvex-schema-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + ".sqlite3");
  TempDb() { remove(); }
  ~TempDb() { remove(); }
  void remove() {
    // The empty suffix is the database itself; the other two are the files SQLite may put beside
    // it.
    for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + s);
  }
};

}  // namespace

TEST(IndexSchema, PlansTheOpeningFromWhatTheFileHolds) {
  // The three builders stack: v2 is v1 with loudness_db, and v3 is v2 with mount. Their argument
  // is the version the file claims, which need not be the layout it holds.
  auto v1 = [](int64_t version) { return IndexLayout{version, tables_of_version_1(), file_columns_of_version_1()}; };
  auto v2 = [&](int64_t version) {
    auto l = v1(version);
    l.file_columns.insert("loudness_db");
    return l;
  };
  auto v3 = [&](int64_t version) {
    auto l = v2(version);
    l.file_columns.insert("mount");
    return l;
  };
  auto with = [](IndexLayout l, std::initializer_list<const char*> tables) {
    for (auto t : tables) l.tables.insert(t);
    return l;
  };
  auto without_table = [](IndexLayout l, const char* t) {
    l.tables.erase(t);
    return l;
  };
  auto without_column = [](IndexLayout l, const char* c) {
    l.file_columns.erase(c);
    return l;
  };
  struct Case {
    const char* what;
    IndexLayout layout;
    IndexOpening opening;
    int64_t from;
  };
  // A recorded version of 0 says nothing, so the version is worked out from the tables and
  // columns; a recorded one has to agree with them. v1(2) claims 2 without loudness_db and is
  // therefore foreign. Tables beyond the expected ones do no harm, but one that is absent does. A
  // version above the current one is newer whatever it holds.
  const Case cases[] = {
      {"empty file", IndexLayout{}, IndexOpening::Migrate, 0},
      {"first layout, version not recorded", v1(0), IndexOpening::Migrate, 1},
      {"second layout, version not recorded", v2(0), IndexOpening::Migrate, 2},
      {"current layout, version not recorded", v3(0), IndexOpening::Migrate, 3},
      {"with the keyword table's own tables and more",
       with(v3(0), {"keywords_data", "keywords_idx", "keywords_config", "notes"}), IndexOpening::Migrate, 3},
      {"first layout recorded", v1(1), IndexOpening::Migrate, 1},
      {"second layout recorded", v2(2), IndexOpening::Migrate, 2},
      {"current layout recorded", v3(3), IndexOpening::Migrate, 3},
      {"a newer version", v3(4), IndexOpening::Newer, 0},
      {"a much newer version", IndexLayout{1000, {"whatever"}, {}}, IndexOpening::Newer, 0},
      {"a version no one wrote", v2(-1), IndexOpening::Foreign, 0},
      {"another program's tables", IndexLayout{0, {"users", "orders"}, {}}, IndexOpening::Foreign, 0},
      {"half of the first layout", without_table(v1(0), "collections"), IndexOpening::Foreign, 0},
      {"files of another shape", without_column(v1(0), "file_path"), IndexOpening::Foreign, 0},
      {"version 2 said, version 1 held", v1(2), IndexOpening::Foreign, 0},
      {"version 3 said, version 2 held", v2(3), IndexOpening::Foreign, 0},
      {"version 1 said, favourites missing", without_table(v1(1), "fav_files"), IndexOpening::Foreign, 0},
  };
  for (const auto& c : cases) {
    auto plan = plan_index_opening(c.layout);
    EXPECT_EQ(plan.opening, c.opening) << c.what;
    // from has a meaning for a migration alone. In the other outcomes the index is not opened, and
    // there has to be a reason to give.
    if (c.opening == IndexOpening::Migrate) EXPECT_EQ(plan.from, c.from) << c.what;
    else EXPECT_FALSE(plan.reason.empty()) << c.what;
  }
  // The reasons have to name what was found: the version that is too new, or the column or table
  // that is absent.
  EXPECT_NE(plan_index_opening(v3(4)).reason.find("schema version 4"), std::string::npos);
  EXPECT_NE(plan_index_opening(v2(3)).reason.find("files.mount"), std::string::npos);
  EXPECT_NE(plan_index_opening(without_table(v1(0), "collections")).reason.find("collections"), std::string::npos);
}

TEST(IndexSchema, StepsBringEveryVersionToTheCurrentLayoutKeepingRows) {
  // Both paths are declared before any Db, so the databases are closed by the time their files are
  // removed.
  TempDb fresh, stepped;
  {
    // Straight to the current version, as a new index is made.
    auto db = Db::open(fresh.path.string());
    ASSERT_TRUE(db) << db.error();
    auto made = migrate_index(**db, 0);
    ASSERT_TRUE(made) << made.error();
  }
  auto db = Db::open(stepped.path.string());
  ASSERT_TRUE(db) << db.error();
  // The third argument stops the migration at version 1, which gives a true old index to put rows
  // into; without it migrate_index goes to the current version.
  auto to1 = migrate_index(**db, 0, 1);
  ASSERT_TRUE(to1) << to1.error();
  auto at1 = read_index_layout(**db);
  ASSERT_TRUE(at1);
  EXPECT_EQ(at1->user_version, 1);
  EXPECT_EQ(at1->file_columns, file_columns_of_version_1());
  // The layout that the first step makes must also be recognised when the index is opened, or an
  // old index would be refused as foreign.
  EXPECT_EQ(plan_index_opening(*at1).from, 1);
  // Rows of every kind a user keeps, written at version 1.
  ASSERT_TRUE((*db)->exec(
      "INSERT INTO files(id, library_root, relative_path, file_path, size, mtime_ns, device, inode, sample_rate, "
      "channels, bits, channel_mask, duration, format, layout_refused, description, info) VALUES(7, '/lib', 'a.wav', "
      "'/lib/a.wav', 1, 2, 3, 4, 48000, 2, 24, 0, 1.5, 'wav', 0, '', '');"
      "INSERT INTO fav_files VALUES('/lib/a.wav');"
      "INSERT INTO collections(id, name) VALUES(3, 'Doors');"
      "INSERT INTO collection_files VALUES(3, '/lib/a.wav');"));
  ASSERT_TRUE(migrate_index(**db, 1));
  auto at2 = read_index_layout(**db);
  ASSERT_TRUE(at2);
  EXPECT_EQ(at2->user_version, kIndexSchemaVersion);
  // An index at the current version also gets the answer Migrate, with from equal to that version,
  // so the caller needs no case of its own for it.
  EXPECT_EQ(plan_index_opening(*at2).opening, IndexOpening::Migrate);
  EXPECT_EQ(plan_index_opening(*at2).from, kIndexSchemaVersion);
  // A file analysed before the column existed gets -120. The fallback is 0, so a query that fails
  // cannot pass for the right value.
  EXPECT_EQ((*db)->scalar("SELECT loudness_db FROM files WHERE id = 7").value_or(0), -120);
  EXPECT_EQ((*db)->scalar("SELECT count(*) FROM files WHERE id = 7 AND mount = ''").value_or(0), 1)
      << "a file indexed before mounts were noted has none";
  EXPECT_EQ((*db)->scalar("SELECT count(*) FROM fav_files").value_or(0), 1);
  EXPECT_EQ((*db)->scalar("SELECT count(*) FROM collection_files WHERE collection_id = 3").value_or(0), 1);
  // Stepped or made new, the layout is the same.
  auto db_fresh = Db::open(fresh.path.string());
  ASSERT_TRUE(db_fresh);
  auto made = read_index_layout(**db_fresh);
  ASSERT_TRUE(made);
  // A step that forgets a table or column which new indexes get, or the other way round, shows up
  // in these three comparisons.
  EXPECT_EQ(made->user_version, at2->user_version);
  EXPECT_EQ(made->tables, at2->tables);
  EXPECT_EQ(made->file_columns, at2->file_columns);
  // Nothing is left to do at the current version.
  ASSERT_TRUE(migrate_index(**db, kIndexSchemaVersion));
  // The repeated migration must not create the tables afresh: the row from version 1 is still
  // there.
  EXPECT_EQ((*db)->scalar("SELECT count(*) FROM files").value_or(0), 1);
}

// The check goes by the first 16 bytes, "SQLite format 3" with its closing NUL. A file that is
// absent or empty also counts, because SQLite makes a new database of it. The length 16 is passed
// explicitly, since the string constructor would otherwise stop before the NUL; the case of 15
// bytes is cut just there and is refused.
TEST(IndexSchema, OnlySqliteFilesAreOpenedAsIndexes) {
  TempDb f;
  EXPECT_TRUE(looks_like_sqlite(f.path.string())) << "absent: a new index";
  struct Case {
    std::string bytes;
    bool sqlite;
  };
  const Case cases[] = {
      {"", true},
      {std::string("SQLite format 3\0", 16) + std::string(100, '\0'), true},
      {"SQLite format 3", false},
      {"not an index at all, just some text that is long enough", false},
      {std::string("SQLite format 2\0", 16) + std::string(100, '\0'), false},
  };
  for (const auto& c : cases) {
    // The file is emptied before each write, so a short case does not keep the end of a longer
    // one, and the temporary stream is closed before the check reads it.
    std::ofstream(f.path, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(looks_like_sqlite(f.path.string()), c.sqlite) << c.bytes;
  }
}

TEST(IndexSalvage, WhatIsPutBackHangsTogether) {
  // collections rows: id, name, parent_id; item rows begin with their collection's id.
  using Rows = std::vector<std::vector<SqlValue>>;
  auto salvaged = [](Rows collections, Rows files) {
    SalvagedUserData d;
    // Indexing creates both tables even when a case has no rows for one; the readers below use at,
    // which throws for a table that is not there.
    d.tables["collections"], d.tables["collection_files"];
    // The number runs on from the collections to the items and follows the order given, so the
    // rows of each table are kept in the order in which they were read.
    int64_t rowid = 0;
    for (auto& r : collections) d.tables["collections"][++rowid] = r;
    for (auto& r : files) d.tables["collection_files"][++rowid] = r;
    return d;
  };
  // Writes each collection as its id and its parent, "2<1", or "1<top" when the parent is null, in
  // the order in which they would be put back.
  auto ids_and_parents = [](const SalvagedUserData& d) {
    std::vector<std::string> out;
    for (const auto& [rowid, r] : d.tables.at("collections"))
      out.push_back(std::get<std::string>(r[0]) + "<" +
                    (std::holds_alternative<std::string>(r[2]) ? std::get<std::string>(r[2]) : std::string("top")));
    return out;
  };
  auto item_collections = [](const SalvagedUserData& d) {
    std::vector<std::string> out;
    for (const auto& [rowid, r] : d.tables.at("collection_files")) out.push_back(std::get<std::string>(r[0]));
    return out;
  };
  // The collections made again, as "id name", and the name each has among the collections put back.
  auto made_again = [](const SalvagedUserData& d) {
    std::vector<std::string> out;
    for (const auto& [id, name] : d.recovered_collections) {
      out.push_back(id + " " + name);
      bool put_back = false;
      for (const auto& [rowid, r] : d.tables.at("collections"))
        put_back |= std::get<std::string>(r[0]) == id && std::get<std::string>(r[1]) == name;
      EXPECT_TRUE(put_back) << id << " " << name;
    }
    return out;
  };
  struct Case {
    const char* what;
    Rows collections, files;
    std::vector<std::string> placed, items, recovered = {};
  };
  const std::string x = "/lib/x.wav";
  // Parents come before children, so 9 is placed before 5. In a cycle the link of the first
  // collection is cut: 1 goes to the top and 2 stays below it. Lost collections are numbered by id
  // as a number, so 7 gets 1 and 12 gets 2, though 12 was read first. A name taken in other letter
  // case also uses up its number.
  const Case cases[] = {
      {"whole", {{"1", "A", nullptr}, {"2", "B", "1"}}, {{"2", x}}, {"1<top", "2<1"}, {"2"}},
      {"a child read before its parent", {{"5", "B", "9"}, {"9", "A", nullptr}}, {}, {"9<top", "5<9"}, {}},
      {"the parent lost: made again, the child stays below it", {{"2", "B", "1"}}, {{"2", x}}, {"1<top", "2<1"},
       {"2"}, {"1 Recovered collection 1"}},
      {"the collection of items lost: made again with them, numbered in id order",
       {{"1", "A", nullptr}}, {{"1", x}, {"12", x}, {"7", x}, {"12", "/lib/y.wav"}}, {"1<top", "12<top", "7<top"},
       {"1", "12", "7", "12"}, {"7 Recovered collection 1", "12 Recovered collection 2"}},
      {"a name a collection read has is not given again", {{"1", "recovered COLLECTION 1", nullptr}}, {{"4", x}},
       {"1<top", "4<top"}, {"4"}, {"4 Recovered collection 2"}},
      {"a cycle", {{"1", "A", "2"}, {"2", "B", "1"}}, {}, {"1<top", "2<1"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto kept = consistent_user_data(salvaged(c.collections, c.files));
    EXPECT_EQ(ids_and_parents(kept), c.placed);
    EXPECT_EQ(item_collections(kept), c.items);
    EXPECT_EQ(made_again(kept), c.recovered);
  }
}

TEST(IndexSalvage, TheUserIsToldWhatWasCarriedOverAndWhatCouldNotBeRead) {
  CarriedOver unreadable;
  // A lost count has three states: zero, a known number, and nullopt when not even the number
  // could be read. With all five unknown the message becomes a single sentence about starting
  // empty.
  unreadable.lost_favourites = unreadable.lost_favourite_folders = unreadable.lost_exclusions =
      unreadable.lost_collections = unreadable.lost_collection_items = std::nullopt;
  // The five numbers are favourites, favourite folders, exclusions, collections and items, in this
  // order; the message puts exclusions last.
  CarriedOver some_lost{3, 2, 1, 2, 5};
  some_lost.lost_favourites = 2;
  // Two collections are made again and the number lost is unknown, so the message speaks of an
  // unknown number of "other" collections.
  some_lost.lost_collections = std::nullopt;
  some_lost.folders_without_names = 1;
  some_lost.recovered_names = {"Recovered collection 1", "Recovered collection 2"};
  CarriedOver one_made_again{0, 0, 0, 1, 1};
  one_made_again.recovered_names = {"Recovered collection 1"};
  struct Case {
    const char* what;
    CarriedOver carried;
    std::string told;
  };
  const Case cases[] = {
      {"nothing could be read", unreadable, "none of its favourites and collections could be read; they start empty"},
      {"an index that held nothing", {},
       "carried over from it: 0 favourites, 0 favourite folders, 0 collections with 0 items, 0 exclusions"},
      {"everything read", {2, 1, 0, 1, 3},
       "carried over from it: 2 favourites, 1 favourite folder, 1 collection with 3 items, 0 exclusions"},
      {"some lost, how many known of some",
       some_lost,
       "carried over from it: 3 favourites, 2 favourite folders, 2 collections with 5 items, 1 exclusion; 2 "
       "collections whose names could not be read are named \"Recovered collection 1\" to \"Recovered collection "
       "2\"; could not be read: 2 favourites, an unknown number of other collections, the display names of 1 "
       "favourite folder, if they had any"},
      {"one made again", one_made_again,
       "carried over from it: 0 favourites, 0 favourite folders, 1 collection with 1 item, 0 exclusions; 1 "
       "collection whose name could not be read is named \"Recovered collection 1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole sentence is compared, so the cases also fix singular and plural: "1 favourite
    // folder" but "0 favourites". Kinds with no loss are left out of the list of what could not be
    // read.
    EXPECT_EQ(carried_over_text(c.carried), c.told);
  }
}

TEST(WireNames, BytesThatAreNotUtf8BecomeCharactersOfTheEscapeBlock) {
  struct Case {
    const char* what;
    std::string bytes, wire;
  };
  // A byte b that is not part of valid UTF-8 becomes the character U+EF00 + b: E9 gives U+EFE9,
  // which is EE BF A9. In a broken sequence each high byte is escaped by itself. Characters of
  // that block, U+EF80 to U+EFFF, are escaped too, byte by byte; passed through, they would be
  // read back as single raw bytes.
  const Case cases[] = {
      {"ASCII", "kick_01.wav", "kick_01.wav"},
      {"UTF-8 of every length", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8a", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x8a"},
      {"a Latin-1 byte", "caf\xe9", "caf\xee\xbf\xa9"},
      {"the lowest and highest bytes", "\x80\xff", "\xee\xbe\x80\xee\xbf\xbf"},
      {"a cut sequence", "a\xc3", "a\xee\xbf\x83"},
      {"a cut sequence before ASCII", "\xe2\x82z", "\xee\xbf\xa2\xee\xbe\x82z"},
      {"an overlong slash", "\xc0\xaf", "\xee\xbf\x80\xee\xbe\xaf"},
      {"an overlong three-byte form", "\xe0\x80\xaf", "\xee\xbf\xa0\xee\xbe\x80\xee\xbe\xaf"},
      {"a surrogate", "\xed\xa0\x80", "\xee\xbf\xad\xee\xbe\xa0\xee\xbe\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\xee\xbf\xb4\xee\xbe\x90\xee\xbe\x80\xee\xbe\x80"},
      {"a character of the escape block itself", "\xee\xbe\x80", "\xee\xbf\xae\xee\xbe\xbe\xee\xbe\x80"},
      {"the character before the block", "\xee\xbd\xbf", "\xee\xbd\xbf"},
      {"the character after the block", "\xef\x80\x80", "\xef\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire_names::to_wire(c.bytes), c.wire) << c.what;
    EXPECT_EQ(wire_names::from_wire(c.wire), c.bytes) << c.what;
    // needs_wire has to say yes exactly when to_wire changes something, so a caller can skip the
    // conversion for ordinary names.
    EXPECT_EQ(wire_names::needs_wire(c.bytes), c.bytes != c.wire) << c.what;
  }
  // Reading is lenient: raw bytes pass, and escapes of bytes that make UTF-8 read as those bytes.
  EXPECT_EQ(wire_names::from_wire("caf\xe9"), "caf\xe9");
  // The two escapes stand for C3 and A9, which together form a valid character. to_wire would not
  // write them like this, so several wire texts can lead to the same name.
  EXPECT_EQ(wire_names::from_wire("\xee\xbf\x83\xee\xbe\xa9"), "\xc3\xa9");
  EXPECT_EQ(wire_names::from_wire("\xee\xbe"), "\xee\xbe") << "a cut escape is kept";
}

TEST(WireNames, EveryByteStringComesBackExactlyFromValidUtf8) {
  // A fixed seed, and a generator whose numbers the C++ standard lays down, so a failing string
  // comes up again on the next run and on other machines. The plain remainder keeps it so; the
  // standard's distributions may differ between libraries.
  std::mt19937 rng(29);
  // Mostly bytes near the UTF-8 structure, so sequences are often almost valid.
  const unsigned char alphabet[] = {'a', '/', 0x80, 0x8f, 0x90, 0xa0, 0xbe, 0xbf, 0xc2, 0xc3, 0xdf,
                                    0xe0, 0xed, 0xee, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const size_t len = rng() % 12;
    for (size_t i = 0; i < len; ++i) bytes.push_back(char(alphabet[rng() % sizeof alphabet]));
    const std::string wire = wire_names::to_wire(bytes);
    ASSERT_EQ(wire_names::from_wire(wire), bytes) << nlohmann::json(wire).dump();
    // dump throws on text that is not valid UTF-8, which makes it the check that the wire form can
    // go into JSON.
    ASSERT_NO_THROW((void)nlohmann::json(wire).dump()) << "valid UTF-8, as JSON needs";
    ASSERT_EQ(wire_names::needs_wire(bytes), wire != bytes);
    // Holds because wire came from to_wire; a text escaped in another way need not come back
    // unchanged.
    ASSERT_EQ(wire_names::to_wire(wire_names::from_wire(wire)), wire);
  }
}

TEST(WireNames, JsonTextsAndKeysGoBothWays) {
  const std::string odd = "/lib/caf\xe9.wav";
  // The double braces around the pair make source_paths an object with odd as both key and value,
  // while files is an array. The keys of objects have to be converted as well as the values.
  nlohmann::json j = {{"files", {odd, "plain"}}, {"source_paths", {{odd, odd}}}, {"n", 3}, {"ok", true}};
  // The conversion works in place, so j is kept as the original to compare with after the way
  // back.
  nlohmann::json wire = j;
  json_to_wire(wire);
  EXPECT_EQ(wire["files"][0], "/lib/caf\xee\xbf\xa9.wav");
  EXPECT_EQ(wire["files"][1], "plain");
  EXPECT_EQ(wire["source_paths"]["/lib/caf\xee\xbf\xa9.wav"], "/lib/caf\xee\xbf\xa9.wav");
  EXPECT_EQ(wire["n"], 3);
  EXPECT_NO_THROW((void)wire.dump());
  json_from_wire(wire);
  EXPECT_EQ(wire, j);
}

TEST(EmbeddedText, CutsAtACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9", drum = "\xF0\x9F\xA5\x81";
  struct Case {
    const char* what;
    std::string s;
    size_t max, cut;
  };
  // The result is a length not above the limit. The drum takes bytes 1 to 4, so limits of 2, 3 and
  // 4 all go back to 1, and 5 takes it whole. In the last case the bytes only look like the middle
  // of a character; going back over them would throw away everything after the a, so the cut stays
  // at 6.
  const Case cases[] = {
      {"shorter than the limit", "abc", 10, 3},
      {"ASCII at the limit", "abcdef", 3, 3},
      {"the limit before a two-byte character", "ab" + e_acute, 2, 2},
      {"the limit inside it", "ab" + e_acute, 3, 2},
      {"the limit after it", "ab" + e_acute + "c", 4, 4},
      {"inside a four-byte character, each place", "a" + drum + "b", 2, 1},
      {"  its third byte", "a" + drum + "b", 3, 1},
      {"  its last byte", "a" + drum + "b", 4, 1},
      {"  after it", "a" + drum + "b", 5, 5},
      {"bytes that are not UTF-8 are cut where they stand", "a" + std::string(8, '\x80'), 6, 6},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_cut(c.s, c.max), c.cut) << c.what;
}

TEST(EmbeddedText, KeepsABoundedTextOfEveryField) {
  auto of = [](const std::vector<std::string>& fields) {
    EmbeddedText t;
    for (const auto& f : fields) t.add(f);
    return t.text();
  };
  // As the readers always did: cut at the first NUL, control bytes as spaces, trimmed, spaces between.
  const char padded[] = "  Heavy\twooden door\0junk";
  // The length is given as the array's size less its closing NUL, so the NUL in the middle and the
  // word after it really reach add. Empty and blank fields leave no double space behind.
  EXPECT_EQ(of({std::string(padded, sizeof padded - 1), "", "   ", "slam"}), "Heavy wooden door slam");

  // A field keeps its first kMaxEmbeddedFieldBytes, never half a character.
  const std::string e_acute = "\xC3\xA9";
  // "lead " and the x's fill all but one byte of the field limit, so the two bytes of the accented
  // letter would end one past it. The field is therefore cut to the limit less one.
  const std::string field = "lead " + std::string(kMaxEmbeddedFieldBytes - 6, 'x') + e_acute + "tail";
  const std::string kept = of({field});
  EXPECT_EQ(kept, field.substr(0, kMaxEmbeddedFieldBytes - 1));
  EXPECT_EQ(of({"first", field, "last"}), "first " + kept + " last") << "the fields after a long one stay";

  // The text keeps at most kMaxEmbeddedTextBytes: here the second field's last character
  // would end one byte past it, so that character goes; the fields after it are dropped.
  const std::string a(kMaxEmbeddedFieldBytes, 'a');
  // The first field, a space and the b's come to the text limit less one, and the accented letter
  // needs two bytes. It is left out, and the one byte still free is not given to the next field.
  const std::string b = std::string(kMaxEmbeddedTextBytes - kMaxEmbeddedFieldBytes - 2, 'b') + e_acute;
  EXPECT_EQ(of({a, b, "dropped"}), a + " " + b.substr(0, b.size() - 2));
  EmbeddedText t;
  for (int i = 0; i < 100; ++i) t.add(std::string(1000, 'w'));
  EXPECT_TRUE(t.full());
  // One-byte characters can be cut anywhere, so the text fills its limit to the last byte.
  EXPECT_EQ(t.text().size(), kMaxEmbeddedTextBytes);
}

TEST(EmbeddedText, AFilesReadingStopsAtItsBudget) {
  // Bytes: what is taken adds up to the budget, and a take past it is refused whole.
  EmbeddedReadBudget bytes;
  // Leaves exactly 8 bytes, so the next takes try one more than the rest, then exactly the rest,
  // then one byte of an empty budget.
  EXPECT_TRUE(bytes.take(kMaxEmbeddedBytesRead - 8));
  EXPECT_FALSE(bytes.take(9)) << "past the budget";
  EXPECT_TRUE(bytes.take(8)) << "the refused take counted nothing";
  EXPECT_FALSE(bytes.take(1));
  // Entries: each one begun counts, empty or not.
  EmbeddedReadBudget entries;
  unsigned taken = 0;
  while (taken <= kMaxEmbeddedEntries && entries.take(8, 1)) ++taken;
  // The loop's own bound lets taken reach one above the limit, so a budget that refuses nothing
  // ends the loop and fails here instead of running on.
  EXPECT_EQ(taken, kMaxEmbeddedEntries);
  // The second argument counts entries begun. With those used up, even an entry of no bytes is
  // refused, which bounds files made of countless empty entries.
  EXPECT_FALSE(entries.take(0, 1));
  EXPECT_TRUE(entries.take(8)) << "the rest of an entry begun within the budget";
}
