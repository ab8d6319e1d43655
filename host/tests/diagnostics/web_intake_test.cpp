/*
 * Checks how batches of log records sent by the web page are decoded, filtered and written under
 * the host's identity. Most tests build JSON with record() and pass it to run(), which decodes the
 * batch, ingests it into a capturing sink with a fixed clock and hands back the written lines as
 * parsed JSON. Decoding is all or nothing: one malformed record refuses the batch. Ingestion is
 * selective: it skips unwanted records, removes unwanted fields and replaces a bad timestamp. The
 * last test takes the process-wide route into real log files instead.
 */
#include "diagnostics/web_intake.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "diagnostics/diag_test_support.h"
#include "diagnostics/global.h"

namespace diagnostics::web_intake {
namespace {

using Json = nlohmann::json;

// Differs from the "page" launch id that record() sends, so a test can tell which of the two was
// written.
constexpr const char* kLaunch = "11111111-2222-4333-8444-555555555555";
constexpr const char* kPageTs = "2026-03-04T05:06:07.089Z";
// 2001-09-09T01:46:40.250Z
constexpr std::pair<std::int64_t, std::uint32_t> kHostNow{1'000'000'000, 250};
// Must stay the text form of kHostNow: 1'000'000'000 seconds and 250 milliseconds. Change the two
// together.
constexpr const char* kHostTs = "2001-09-09T01:46:40.250Z";

// Stores each event as parsed JSON, so tests compare values and not key order or spacing. The text
// is parsed during the write, which means an event that does not serialise to valid JSON throws
// there.
class CaptureSink final : public sink::Sink {
public:
    void write(const Event& e) override {
        std::lock_guard lock(mu_);
        lines_.push_back(Json::parse(e.to_json_line()));
    }
    std::uint64_t dropped() const override { return 0; }
    std::vector<Json> lines() {
        // Returns a copy made under the lock, so the caller can go on reading it while other
        // writes arrive.
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    std::mutex mu_;
    std::vector<Json> lines_;
};

// A record that is accepted as it stands; tests then change the one part they are about.
Json record(std::string event = "app.mount", std::string level = "INFO", Json fields = Json::object(),
            std::uint64_t seq = 0) {
    // The launch id, process and message are sent as a page might send them. The host supplies its
    // own launch id and text, so "page" and "page text" must not turn up in the output.
    return Json{{"ts", kPageTs}, {"mono_ms", 12},  {"seq", seq},          {"level", level},
                {"event", event}, {"fields", fields}, {"launch_id", "page"}, {"proc", "web"}, {"msg", "page text"}};
}

// Decodes and ingests a batch into a capturing sink with the host clock fixed.
std::vector<Json> run(const Json& batch, std::uint8_t min_level = LEVEL_INFO) {
    auto decoded = decode_batch(batch);
    // EXPECT is used because the ASSERT macros only work in functions returning void. After a
    // failed decode the function carries on and returns no lines.
    EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error());
    CaptureSink sink;
    // The clock is injected as a function returning seconds and milliseconds, which makes the
    // fallback timestamp predictable.
    IngestTarget target{sink, kLaunch, min_level, [] { return kHostNow; }};
    if (decoded) ingest(*decoded, target);
    return sink.lines();
}

// The fields the host writes for one record with the given page fields.
Json written_fields(const Json& fields) {
    auto lines = run(Json::array({record("app.mount", "INFO", fields)}));
    // A string instead of an object marks a record that was not written, so callers can tell it
    // from a record whose fields were all removed.
    if (lines.size() != 1) return Json("no line written");
    return lines[0].value("fields", Json::object());
}

TEST(WebIntake, AcceptedRecordCarriesTheHostsIdentityAndTheFixedMessage) {
    // Time, sequence number and monotonic time are the page's own (7 and 12 come through
    // unchanged), while the launch id and the message are the host's.
    auto lines = run(Json::array({record("updater.error", "ERROR", {{"phase", "download"}, {"after_prepare", true}}, 7)}));
    ASSERT_EQ(lines.size(), 1u);
    const Json& l = lines[0];
    EXPECT_EQ(l["ts"], kPageTs);
    EXPECT_EQ(l["launch_id"], kLaunch);
    EXPECT_EQ(l["proc"], "web");
    EXPECT_EQ(l["event"], "updater.error");
    EXPECT_EQ(l["msg"], "updater error");
    EXPECT_EQ(l["level"], "ERROR");
    EXPECT_EQ(l["seq"], 7);
    EXPECT_EQ(l["mono_ms"], 12);
    EXPECT_EQ(l["gen"], 0);
    EXPECT_EQ(l["fields"], (Json{{"after_prepare", true}, {"phase", "download"}}));
}

// Event names and levels must match to the letter: no case folding, no trimming and no prefix
// match, so "INFOS" and "WARNING" fail as well. A record that does not match is skipped without an
// error.
TEST(WebIntake, OnlyListedEventsAndExactLevelsAreWritten) {
    struct Case {
        const char* event;
        const char* level;
        bool written;
    };
    const Case cases[] = {
        {"app.mount", "INFO", true},
        {"startup_fault.rendered", "INFO", true},
        {"audio.native_host_refused", "ERROR", true},
        {"error.uncaught", "FATAL", true},
        {"audio.native_fault", "ERROR", false},
        {"audio.native_refused", "ERROR", false},
        {"library.post_remove_refresh_failed", "WARN", false},
        {"App.mount", "INFO", false},
        {"app.mount ", "INFO", false},
        {"app.mount", "info", false},
        {"app.mount", "INFOS", false},
        {"app.mount", "WARNING", false},
        {"app.mount", "", false},
    };
    for (const auto& c : cases) {
        // Run at the lowest minimum, so a missing line comes from the event list or the level's
        // spelling and not from the level threshold.
        auto lines = run(Json::array({record(c.event, c.level)}), LEVEL_TRACE);
        EXPECT_EQ(lines.size(), c.written ? 1u : 0u) << c.event << " / " << c.level;
    }
}

// Each field is sent alone in an otherwise valid record. A refused value costs the record that
// field only; the record itself is still written, with an empty field object.
TEST(WebIntake, FieldAllowlistAndValueChecks) {
    struct Case {
        const char* name;
        Json value;
        bool kept;
    };
    // Pairs on either side of the length limits: 64 and 65 for tokens, 32 and 33 for versions, 128
    // and 129 for section lists.
    const std::string s64(64, 'a'), s65(65, 'a'), v32(32, '1'), v33(33, '1'), l128(128, 'x'), l129(129, 'x');
    const Case cases[] = {
        // numbers: null or any number
        {"port", 8123, true}, {"file_id", -1, true}, {"accum_s", 1.5, true}, {"status", nullptr, true},
        {"port", "8123", false}, {"attempt", true, false},
        // booleans
        {"has_app", true, true}, {"file_ok", nullptr, true}, {"has_app", 1, false}, {"preview_ok", "true", false},
        // tokens: 1..64 of letters, digits, . _ -
        {"reason", "not_found", true}, {"error_class", "TypeError", true}, {"level", "x.y-z_1", true},
        {"why", s64, true}, {"why", s65, false}, {"why", "", false}, {"reason", "has space", false},
        {"reason", "caf\xc3\xa9", false}, {"reason", "/home/me", false}, {"state", 3, false},
        // closed sets
        {"kind", "resources_missing", true}, {"kind", nullptr, true}, {"kind", "Unknown", false},
        {"action", "restart_sonvex", true}, {"action", nullptr, true}, {"action", "restart", false},
        {"host_fault", "no_bridge", true}, {"host_fault", nullptr, true}, {"host_fault", "crash", false},
        {"error_code", "untyped", true}, {"error_code", "rate_disputed", true}, {"error_code", "header_overflow", true},
        {"error_code", nullptr, true}, {"error_code", "RATE_DISPUTED", false}, {"error_code", "load_failed", false},
        {"source", "devicechange", true}, {"source", "dev", true}, {"source", nullptr, false}, {"source", "usb", false},
        // endpoints
        {"endpoint", "/library/status", true}, {"endpoint", "/files/{id}/stream", true}, {"endpoint", nullptr, true},
        {"endpoint", "/Library/status", false}, {"endpoint", "library/status", false},
        {"endpoint", "/files/1.wav", false}, {"endpoint", "/" + std::string(64, 'a'), false},
        // versions and section lists
        {"app_version", "1.0.2", true}, {"app_version", "1.0.2+build-7_x", true}, {"app_version", v32, true},
        {"app_version", v33, false}, {"app_version", "1.0 2", false},
        {"failed_sections", "preview,search", true}, {"failed_sections", l128, true},
        {"failed_sections", "preview, search", false}, {"failed_sections", l129, false},
        // not on the list at all, or spelled differently
        {"scroll_pending", true, false}, {"restore_lost", 1, false}, {"Port", 1, false}, {"message", "x", false},
    };
    for (const auto& c : cases) {
        Json fields = written_fields(Json{{c.name, c.value}});
        // Stops at the marker string from written_fields, which would otherwise be reported as a
        // wrong field value.
        ASSERT_TRUE(fields.is_object()) << fields;
        if (c.kept) {
            // The extra parentheses keep the preprocessor from splitting the braced value at its
            // comma.
            EXPECT_EQ(fields, (Json{{c.name, c.value}})) << c.name << " = " << c.value.dump();
        } else {
            EXPECT_EQ(fields, Json::object()) << c.name << " = " << c.value.dump();
        }
    }
}

TEST(WebIntake, DroppedFieldsLeaveTheRestOfTheRecord) {
    Json fields = written_fields(
        Json{{"endpoint", "/Library"}, {"attempt", 2}, {"source", nullptr}, {"kind", nullptr}, {"junk", "x"}});
    // The endpoint fails on its capital letter, the source because null is not allowed for it, and
    // junk because it is not listed. The null kind stays, since a null is valid there.
    EXPECT_EQ(fields, (Json{{"attempt", 2}, {"kind", nullptr}}));
}

// Starts from JSON text, so the parser picks the number types as it would for real input. Integers
// up to 9223372036854775807 stay integers. 18446744073709551615 does not fit a signed 64-bit value
// and becomes a double, and 1e3 is a double because of how it is written.
TEST(WebIntake, NumbersKeepIntegerOrFloatForm) {
    auto decoded = decode_batch(Json::parse(
        R"([{"ts":"x","mono_ms":0,"seq":0,"level":"INFO","event":"app.mount",
             "fields":{"file_id":18446744073709551615,"port":-1,"status":9223372036854775807,"accum_s":1e3}}])"));
    ASSERT_TRUE(decoded.has_value());
    // Calls the field filter directly, so the typed values are compared before serialising could
    // blur integer and floating point.
    Fields f = accept_fields(decoded->at(0).fields);
    EXPECT_EQ(f.at("file_id"), FieldValue(18446744073709551615.0));
    EXPECT_EQ(f.at("port"), FieldValue(std::int64_t{-1}));
    EXPECT_EQ(f.at("status"), FieldValue(std::int64_t{9223372036854775807}));
    EXPECT_EQ(f.at("accum_s"), FieldValue(1000.0));
}

// Length, separators, digits and the ranges of month, hour and minute all have to fit. A text that
// fails is replaced by the host's time and the record is still written, hence one line in all
// cases.
TEST(WebIntake, TimestampOnlyInTheExactMillisecondFormSurvives) {
    struct Case {
        const char* ts;
        bool kept;
    };
    const Case cases[] = {
        {"2026-03-04T05:06:07.089Z", true},
        {"1999-12-31T23:59:59.999Z", true},
        {"2026-03-04T05:06:07Z", false},           // no milliseconds
        {"2026-03-04T05:06:07.0891Z", false},      // too long
        {"2026-03-04T05:06:07.089+00:00", false},  // offset instead of Z
        {"2026-03-04 05:06:07.089Z", false},
        {"2026-13-04T05:06:07.089Z", false},
        {"2026-00-04T05:06:07.089Z", false},
        {"2026-03-04T24:06:07.089Z", false},
        {"2026-03-04T05:60:07.089Z", false},
        {"2026-03-04T05:06:07.08aZ", false},
        // 24 bytes ending in Z, but free text of the page's choosing
        {"/home/user/secret-pathsZ", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaZ", false},
        {"\",\"fields\":{\"x\":1}}    Z", false},
        {"", false},
    };
    for (const auto& c : cases) {
        Json r = record();
        r["ts"] = c.ts;
        auto lines = run(Json::array({r}));
        ASSERT_EQ(lines.size(), 1u) << c.ts;
        EXPECT_EQ(lines[0]["ts"], c.kept ? std::string(c.ts) : std::string(kHostTs)) << c.ts;
    }
}

TEST(WebIntake, HostTimeBeforeTheEpochIsTheEpoch) {
    // The recorder's wall clock never answers a negative time; the intake formats what it gets.
    EXPECT_EQ(rfc3339_utc(0, 0), "1970-01-01T00:00:00.000Z");
    Json r = record();
    r["ts"] = "not a time";
    CaptureSink sink;
    auto decoded = decode_batch(Json::array({r}));
    ASSERT_TRUE(decoded.has_value());
    // Builds its own target because run() fixes the clock at kHostNow. The unusable page time
    // forces the intake to ask this clock, which answers zero.
    ingest(*decoded, IngestTarget{sink, kLaunch, LEVEL_INFO, [] { return std::pair<std::int64_t, std::uint32_t>{0, 0}; }});
    ASSERT_EQ(sink.lines().size(), 1u);
    EXPECT_EQ(sink.lines()[0]["ts"], "1970-01-01T00:00:00.000Z");
}

TEST(WebIntake, AtMostTheFirst500RecordsAreLookedAt) {
    // The sequence number equals the position in the batch, so first 0 and last 499 show that the
    // surplus is cut from the end.
    Json six_hundred = Json::array();
    for (int i = 0; i < 600; ++i) six_hundred.push_back(record("app.mount", "INFO", Json::object(), i));
    auto lines = run(six_hundred);
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.front()["seq"], 0);
    EXPECT_EQ(lines.back()["seq"], 499);

    // Unlisted records still count towards the 500.
    Json skipped = Json::array();
    for (int i = 0; i < 500; ++i) skipped.push_back(record("audio.native_fault", "ERROR", Json::object(), i));
    // Valid, but at position 500 and therefore the 501st record. It would be written if skipped
    // records did not use up the allowance.
    skipped.push_back(record("app.mount", "INFO", Json::object(), 500));
    EXPECT_TRUE(run(skipped).empty());
}

TEST(WebIntake, LevelsBelowTheMinimumAreNotWritten) {
    Json batch = Json::array({record("sidecar.port_resolved", "DEBUG"), record("app.mount", "INFO")});
    auto at_info = run(batch, LEVEL_INFO);
    ASSERT_EQ(at_info.size(), 1u);
    EXPECT_EQ(at_info[0]["event"], "app.mount");
    // The same batch gives two lines at the lower minimum, which proves that the DEBUG event is a
    // listed one and was held back above by its level alone.
    EXPECT_EQ(run(batch, LEVEL_TRACE).size(), 2u);
}

// The fault sits in the second of three records and the others are valid, so a lenient decoder
// would still return something. Positions in the messages count from zero, hence "record 1".
TEST(WebIntake, MalformedRecordRefusesTheWholeBatch) {
    struct Case {
        const char* what;
        Json change;  // merged into the second record; a string "drop:<key>" removes the key
        const char* reason;
    };
    const Case cases[] = {
        {"no seq", "drop:seq", "record 1: missing field `seq`"},
        {"no ts", "drop:ts", "record 1: missing field `ts`"},
        {"no level", "drop:level", "record 1: missing field `level`"},
        {"no event", "drop:event", "record 1: missing field `event`"},
        {"no mono_ms", "drop:mono_ms", "record 1: missing field `mono_ms`"},
        {"fractional mono_ms", {{"mono_ms", 12.5}}, "record 1: field `mono_ms`: invalid value: floating point `12.5`, expected u64"},
        {"negative seq", {{"seq", -1}}, "record 1: field `seq`: invalid value: integer `-1`, expected u64"},
        {"seq as text", {{"seq", "1"}}, "record 1: field `seq`: invalid value: a string, expected u64"},
        {"ts as number", {{"ts", 5}}, "record 1: field `ts`: invalid type: integer `5`, expected a string"},
        {"event null", {{"event", nullptr}}, "record 1: field `event`: invalid type: null, expected a string"},
        {"fields null", {{"fields", nullptr}}, "record 1: field `fields`: invalid type: null, expected a map"},
        {"fields list", {{"fields", Json::array()}}, "record 1: field `fields`: invalid type: a sequence, expected a map"},
    };
    for (const auto& c : cases) {
        Json second = record();
        if (c.change.is_string()) {
            // Skips the five characters of "drop:", so "drop:seq" removes the key seq.
            second.erase(c.change.get<std::string>().substr(5));
        } else {
            // Overwrites the named key and leaves the others, so the record has a single fault and
            // the expected message is unambiguous.
            second.update(c.change);
        }
        auto decoded = decode_batch(Json::array({record(), second, record()}));
        ASSERT_FALSE(decoded.has_value()) << c.what;
        EXPECT_EQ(decoded.error(), c.reason) << c.what;
    }
    auto not_object = decode_batch(Json::array({record(), 3}));
    ASSERT_FALSE(not_object.has_value());
    EXPECT_EQ(not_object.error(), "record 1: invalid type: integer `3`, expected a record object");
    // The batch itself must be an array; an object is refused even when it is empty.
    EXPECT_FALSE(decode_batch(Json::object()).has_value());
}

TEST(WebIntake, OptionalPartsOfARecord) {
    Json no_fields = record();
    no_fields.erase("fields");
    Json whole_mono = record();
    whole_mono["mono_ms"] = 12;
    auto lines = run(Json::array({no_fields, whole_mono}));
    ASSERT_EQ(lines.size(), 2u);
    // Leaving out the fields is allowed and gives an empty object, whereas an explicit null for
    // them refuses the batch.
    EXPECT_EQ(lines[0]["fields"], Json::object());
    EXPECT_EQ(lines[1]["mono_ms"], 12);
}

TEST(WebIntake, ProcessWideIntakeWritesTheWebLogOnlyOnceInitialised) {
    diag_test::ScratchDir dir;
    // Initialisation and the environment changes act on the whole process, so they are made inside
    // the child callback and not in the test body. Failed checks come back as text for the
    // comparison at the end.
    std::string failures = diag_test::run_in_child([&](diag_test::Checks& checks) {
        ::unsetenv("SONVEX_DIAG_DISABLED");
        ::unsetenv("SONVEX_DIAG_VERBOSE");
        auto batch = decode_batch(Json::array({record()}));
        checks.expect(batch.has_value(), "batch decodes");
        // The return value is the number of records written. The same decoded batch is used again
        // after the initialisation, so the differing counts come from that step alone.
        checks.expect(ingest_global(*batch) == 0, "nothing is written before init");
        global::init(dir.path());
        checks.expect(ingest_global(*batch) == 1, "one record written after init");
        auto lines = diag_test::read_lines(dir / std::string(global::WEB_LOG));
        checks.expect(lines.size() == 1, "the web log holds one line");
        // A failed check is recorded and does not end the callback, so the size is tested again
        // before the first line is read.
        if (lines.size() == 1) {
            Json l = Json::parse(lines[0]);
            checks.expect(l["launch_id"] == global::LAUNCH_ID(), "the host's launch id");
            checks.expect(l["event"] == "app.mount" && l["proc"] == "web", "the page's record");
        }
        auto host_log = diag_test::read_file(dir / std::string(global::HOST_LOG));
        checks.expect(host_log.find("app.mount") == std::string::npos, "nothing went to the host log");
    });
    EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace diagnostics::web_intake
