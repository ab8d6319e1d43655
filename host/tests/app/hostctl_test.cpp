// The headless runner as scripts use it: real setup, real dispatcher, real recorder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/command_answer.h"
#include "live_hostctl.h"
#include "shell_fakes.h"

namespace fs = std::filesystem;
using app::Json;
using live_hostctl::log_records;
using live_hostctl::slurp;

namespace {

// What one finished run left behind. `lines` holds standard output, one parsed object per line in
// the order printed, and `err` the whole of standard error. `status` is the wait status from
// pclose, so 0 means a normal exit with code 0; it stays -1 when the shell could not be started.
struct HostctlRun {
    std::vector<Json> lines;
    std::string err;
    int status = -1;

    // Gives the first answer to `cmd`, or null when none came. The pointer leads into `lines`, so
    // it is good only while this run object lives. A test that sends the same command twice has to
    // walk `lines` itself.
    const Json* answer(const std::string& cmd) const {
        for (const auto& l : lines) {
            // The key is checked before it is read because `l` is const: the const operator[]
            // cannot insert a missing key and must not be used on one.
            if (l.contains("cmd") && l["cmd"] == cmd) return &l;
        }
        return nullptr;
    }
    // Copies out the payload of each event of that name in the order printed, so a test can check
    // the number of events as well as their content.
    std::vector<Json> events(const std::string& name) const {
        std::vector<Json> out;
        for (const auto& l : lines) {
            if (l.contains("event") && l["event"] == name) out.push_back(l["payload"]);
        }
        return out;
    }
};


// Runs the runner to its end through a shell. `args` is pasted into the command line as it is, so
// callers put their paths in single quotes. The two diagnostics variables are removed from the
// environment so that the log lands under the run's own data directory, where log_records looks
// for it.
HostctlRun run_hostctl(const fs::path& dir, const std::string& args, const std::string& stdin_text) {
    fs::path in = dir / "stdin.txt", err = dir / "stderr.txt";
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the shell opens it as input.
    std::ofstream(in) << stdin_text;
    // Standard error goes to a file and not to a second pipe: only one pipe has to be drained, and
    // the runner cannot block on a full one that nobody reads.
    std::string cmd = std::string("env -u SONVEX_DIAG_DIR -u SONVEX_DIAG_DISABLED ") + SONVEX_HOSTCTL + " " + args +
                      " < '" + in.string() + "' 2> '" + err.string() + "'";
    HostctlRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // Called only after the read loop saw the end of output. Closing the pipe earlier could end a
    // runner that is still writing, and the status would then tell of that instead of its own
    // exit.
    r.status = pclose(p);
    std::istringstream ss(out);
    // Parsing throws on a line that is not JSON, so stray text on standard output fails the test.
    for (std::string line; std::getline(ss, line);) r.lines.push_back(Json::parse(line));
    // Read before returning, since a later run in the same `dir` overwrites both stdin.txt and
    // stderr.txt.
    r.err = slurp(err);
    return r;
}


// Gives each test an empty directory of its own, cleared before the test and removed after it.
struct Hostctl : ::testing::Test {
    fs::path dir = shell_test::unique_test_dir("hostctl-test");
    void TearDown() override {
        // With an error code the removal does not throw, so a failed cleanup does not turn into a
        // failed test.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
};

}  // namespace

// One fault has to show up alike in four places: the event, the command's answer, the standard
// error line and the log record. The event's detail is taken as the reference and the others are
// compared with it.
TEST_F(Hostctl, AMissingResourcesFolderIsAScrubbedFaultEverywhere) {
    fs::path missing = dir / "private-bundle" / "resources";
    // The resources path is never created. Its parent has a telltale name, so a path that leaks
    // into the detail can be found by searching for `private-bundle`.
    HostctlRun r = run_hostctl(dir, "--data-dir '" + (dir / "data").string() + "' --resources-dir '" + missing.string() +
                                 "' invoke get_startup_fault '{}'",
                        "");
    ASSERT_EQ(r.status, 0) << r.err;
    auto faults = r.events("startup:fault");
    ASSERT_EQ(faults.size(), 1u);
    std::string detail = faults[0]["detail"];
    EXPECT_EQ(faults[0]["kind"], "resources_missing");
    EXPECT_TRUE(detail.starts_with("cannot locate the application's Resources directory: ")) << detail;
    // Scrubbing replaces the path by a `path#` token. Both halves are needed: the token is there,
    // and the folder's name is not.
    EXPECT_NE(detail.find("path#"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("private-bundle"), std::string::npos) << detail;

    const Json* answer = r.answer("get_startup_fault");
    ASSERT_NE(answer, nullptr);
    // The answer is compared with the whole payload, so a field that only one of them carries
    // fails here too.
    EXPECT_EQ((*answer)["ok"], faults[0]);
    EXPECT_NE(r.err.find("[startup-fault] kind=resources_missing detail=" + detail + "\n"), std::string::npos) << r.err;
    auto recs = log_records(dir / "data", "startup.fault");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["fields"]["detail"], detail);
    // The start record and the exit record bracket the run.
    ASSERT_EQ(log_records(dir / "data", "app.start").size(), 1u);
    EXPECT_EQ(log_records(dir / "data", "app.start")[0]["fields"]["os"], "linux");
    ASSERT_EQ(log_records(dir / "data", "app.exit").size(), 1u);
}

TEST_F(Hostctl, StdinLinesAreAnsweredAsTheyComeAndCommandErrorsAreRecorded) {
    // Only the models folder is filled. There is no service program under `res`, which is why the
    // start that follows can only fail.
    fs::create_directories(dir / "res" / "models");
    // Shipped models, so the setup step itself tries the start (with a heal first, the start would
    // run on the heal's thread, which the exit does not wait for).
    fs::copy_file(fs::path(SONVEX_SOURCE_DIR) / "sidecar" / "models" / "sonvex-descriptor-v1.json",
                  dir / "res" / "models" / "sonvex-descriptor-v1.json");
    std::ofstream(dir / "here.wav") << "x";
    std::string here = (dir / "here.wav").string(), gone = (dir / "gone.wav").string();
    // Of the two paths sent, only here.wav exists. `insert_to_daw` comes without arguments, and
    // `Greet` differs from a real command only in its capital letter.
    HostctlRun r = run_hostctl(dir,
                        "--data-dir '" + (dir / "data").string() + "' --resources-dir '" + (dir / "res").string() +
                            "' --stdin",
                        "greet {\"name\":\"Ada\"}\nsleep 5\nmissing_source_paths {\"paths\":[\"" + here + "\",\"" +
                            gone + "\"]}\ninsert_to_daw\nGreet {}\ndiag_launch_context {}\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.answer("greet"), nullptr);
    EXPECT_EQ((*r.answer("greet"))["ok"], "Hello, Ada!");
    // The existing path is left out of the answer, which leaves an array with just the missing
    // one.
    EXPECT_EQ((*r.answer("missing_source_paths"))["ok"], Json::array({gone}));
    // Command names are matched with their case, so `greet` succeeds above while `Greet` is
    // unknown.
    EXPECT_EQ((*r.answer("Greet"))["err"], "unknown command `Greet`");
    std::string daw_error = (*r.answer("insert_to_daw"))["err"];
    // No DAW runs here: the no-DAW outcome on a display, the no-accessibility one without X11.
    EXPECT_TRUE(daw_error == "NO_DAW" || daw_error == "NO_ACCESSIBILITY") << daw_error;
    auto launch = (*r.answer("diag_launch_context"))["ok"];
    EXPECT_EQ(launch["app_version"], "1.0.2");

    // The bundled models are present, so the service start is attempted and refused honestly.
    auto faults = r.events("startup:fault");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0]["kind"], "sidecar_start_failed");

    auto errors = log_records(dir / "data", "ipc.command_error");
    // Two commands were answered with an error, `insert_to_daw` and `Greet`, yet there is one
    // record: a name that is no command leaves none.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["level"], "ERROR");
    EXPECT_EQ(errors[0]["fields"]["command"], "insert_to_daw");
    EXPECT_EQ(errors[0]["fields"]["error_msg"], daw_error);
    // Every host record of the run carries the launch id the page is told.
    auto start = log_records(dir / "data", "app.start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]["launch_id"], launch["launch_id"]);
    ASSERT_EQ(log_records(dir / "data", "app.exit").size(), 1u);
}

// Arguments are read as the window reads a posted body: a key given twice is refused rather than
// one of its values winning.
TEST_F(Hostctl, ArgumentsWithARepeatedKeyAreRefused) {
    // The second line is well formed. Its answer shows that a refusal concerns its own line only
    // and that the runner goes on reading.
    HostctlRun r = run_hostctl(dir,
                               "--data-dir '" + (dir / "data").string() + "' --resources-dir '" +
                                   (dir / "nowhere").string() + "' --stdin",
                               "greet {\"name\":\"Ada\",\"name\":\"Bob\"}\ngreet {\"name\":\"Cy\"}\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // Collected by hand because answer() would give the first `greet` both times.
    std::vector<Json> greets;
    for (const auto& l : r.lines)
        if (l.contains("cmd") && l["cmd"] == "greet") greets.push_back(l);
    ASSERT_EQ(greets.size(), 2u);
    EXPECT_EQ(greets[0]["err"], "invalid JSON arguments: duplicate key `name`");
    // An answer carries either `ok` or `err`; a refused call must not greet anyone with one of the
    // two names.
    EXPECT_FALSE(greets[0].contains("ok"));
    EXPECT_EQ(greets[1]["ok"], "Hello, Cy!");
}

// Three runs, each with its own data directory, so that the records of one cannot be counted for
// another.
TEST_F(Hostctl, AStartRecordsHowTheUpdateFeedWasBound) {
    // The compiled configuration: the channel feed becomes this major's feed.
    HostctlRun compiled = run_hostctl(dir, "--data-dir '" + (dir / "compiled").string() + "'", "");
    ASSERT_EQ(compiled.status, 0) << compiled.err;
    auto bound = log_records(dir / "compiled", "updater.feed_bound");
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0]["level"], "INFO");
    EXPECT_EQ(bound[0]["fields"]["major"], 1);
    EXPECT_EQ(bound[0]["fields"]["endpoint"], "https://dl.sonvex.app/updates/ornit-1/latest.json");
    EXPECT_TRUE(log_records(dir / "compiled", "updater.feed_failed_closed").empty());

    // A configuration of another major fails closed: a line on stderr and an ERROR record.
    Json config = Json::parse(slurp(fs::path(SONVEX_SOURCE_DIR) / "host" / "context" / "config.json"));
    // Only the configuration's version changes. The build stays at major 1, so 2.0.0 no longer
    // fits it, and the failure record below still names major 1.
    config["version"] = "2.0.0";
    std::ofstream(dir / "other-major.json") << config.dump();
    HostctlRun other = run_hostctl(
        dir, "--data-dir '" + (dir / "other").string() + "' --config '" + (dir / "other-major.json").string() + "'", "");
    ASSERT_EQ(other.status, 0) << other.err;
    auto failed = log_records(dir / "other", "updater.feed_failed_closed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["level"], "ERROR");
    EXPECT_EQ(failed[0]["fields"]["major"], 1);
    // The reason is taken from the record and then looked for on standard error, which holds the
    // two to the same wording without fixing it here.
    std::string reason = failed[0]["fields"]["reason"];
    EXPECT_NE(other.err.find("[update-feed] no update feed for this build: " + reason + "\n"), std::string::npos)
        << other.err;
    EXPECT_TRUE(log_records(dir / "other", "updater.feed_bound").empty());

    // No updater at all: nothing to bind, nothing recorded.
    config["version"] = "1.0.2";
    // The version is back at 1.0.2, so the missing updater section is the only difference from the
    // compiled case.
    config["plugins"].erase("updater");
    std::ofstream(dir / "no-updater.json") << config.dump();
    HostctlRun none = run_hostctl(
        dir, "--data-dir '" + (dir / "none").string() + "' --config '" + (dir / "no-updater.json").string() + "'", "");
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_TRUE(log_records(dir / "none", "updater.feed_bound").empty());
    EXPECT_TRUE(log_records(dir / "none", "updater.feed_failed_closed").empty());
    // log_records gives an empty list for a missing log too. The start record proves that this run
    // did write one, which gives the two empty results above their meaning.
    EXPECT_EQ(log_records(dir / "none", "app.start").size(), 1u);
}

namespace {

// Builds one input line for --stdin. dump() escapes a newline inside a string, so a payload of
// several lines still arrives as one command.
std::string line(const std::string& cmd, const Json& args) { return cmd + " " + args.dump() + "\n"; }

// No resources directory is given, since the recovery commands need only the data directory.
std::string data_args(const fs::path& data) { return "--data-dir '" + data.string() + "' --stdin"; }

}  // namespace

// Walks the generation guard: 5 is written and read back, 3 is older and refused, the delete with
// 5 matches what was applied, and the last peek finds nothing.
TEST_F(Hostctl, TheRecoverySnapshotSequenceAnswersAndRecordsAsThePageExpects) {
    const std::string payload = R"({"v":1,"search":{"query":"door slam"}})";
    HostctlRun r = run_hostctl(dir, data_args(dir / "data"),
                               line("persist_recovery_snapshot", {{"payload", payload}, {"gen", 5}}) +
                                   "peek_recovery_file_snapshot\n" +
                                   line("persist_recovery_snapshot", {{"payload", "older"}, {"gen", 3}}) +
                                   line("discard_recovery_file_snapshot", {{"gen", 5}}) +
                                   "peek_recovery_file_snapshot\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> answers;
    for (const auto& l : r.lines) {
        // An error becomes a string that matches none of the expected values, so it shows in the
        // comparison below at its place in the order.
        if (l.contains("cmd")) answers.push_back(l.contains("ok") ? l["ok"] : Json("error: " + l["err"].dump()));
    }
    EXPECT_EQ(answers, (std::vector<Json>{true, payload, false, true, nullptr}));
    EXPECT_FALSE(fs::exists(dir / "data" / "recovery-snapshot.json"));

    auto recs = log_records(dir / "data", "audio.recovery_relaunch");
    // Only the two writes leave records here, the applied one and the refused one; the peeks and
    // the delete add none.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["msg"], "recovery snapshot persisted to file");
    EXPECT_EQ(recs[0]["level"], "INFO");
    // The fields are compared as a whole, so a record that also carried the payload's text would
    // fail. Only its size, 38 bytes, is logged.
    EXPECT_EQ(recs[0]["fields"], Json({{"bytes", payload.size()}, {"ok", true}}));
    EXPECT_EQ(recs[1]["msg"], "stale recovery write refused");
    // The two fives are unrelated: `applied` is the generation already written, `bytes` the length
    // of "older".
    EXPECT_EQ(recs[1]["fields"], Json({{"applied", 5}, {"bytes", 5}, {"gen", 3}, {"ok", false}}));
}

TEST_F(Hostctl, TheSnapshotOutlivesTheRunByteForByte) {
    // Two-byte and four-byte UTF-8, escaped quotes and a raw newline: parsing and writing the
    // payload anew would be likely to change at least one of them.
    const std::string payload = "{\"query\":\"caf\xC3\xA9 \\\"quoted\\\"\",\n  \"note\":\"\xF0\x9F\x94\x8A\"}";
    HostctlRun first = run_hostctl(dir, data_args(dir / "data"),
                                   line("persist_recovery_snapshot", {{"payload", payload}, {"gen", 1700000000123}}));
    // The generation sent here is a millisecond-sized number that does not fit in 32 bits.
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ((*first.answer("persist_recovery_snapshot"))["ok"], true);
    // The file holds the payload itself, with no wrapper around it and no second layer of
    // escaping.
    EXPECT_EQ(slurp(dir / "data" / "recovery-snapshot.json"), payload);

    // A new run reads it back exactly; its guard starts again at 0, so an early delete with 0 works.
    HostctlRun second = run_hostctl(dir, data_args(dir / "data"),
                                    "peek_recovery_file_snapshot\n" + line("discard_recovery_file_snapshot", {{"gen", 0}}));
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ((*second.answer("peek_recovery_file_snapshot"))["ok"], payload);
    EXPECT_EQ((*second.answer("discard_recovery_file_snapshot"))["ok"], true);
    EXPECT_FALSE(fs::exists(dir / "data" / "recovery-snapshot.json"));
}

// Builds its own command instead of using run_hostctl, because the log has to go outside the
// read-only data directory and run_hostctl removes the variable that says where.
TEST_F(Hostctl, AReadOnlyDataDirectoryAnswersFalseAndRecordsWhy) {
    const fs::path data = dir / "data", diag = dir / "diag";
    fs::create_directories(data);
    // Root writes through permission bits, so as root the folder is made read-only by a private
    // read-only bind mount that only the runner sees.
    std::string wrapper;
    if (::geteuid() == 0) {
        // A trial run of the same tool: where private mounts are not allowed the test is skipped,
        // as root could write to the folder anyway.
        if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no private mounts here (unshare -m)";
        // In the inner shell "$0" is the data directory and "$@" the rest of the command. The
        // folder is first bound onto itself, then that mount is made read-only, and exec hands
        // over to the runner so that its exit status comes back unchanged.
        wrapper = "unshare -m sh -c 'mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"' '" +
                  data.string() + "' ";
    } else {
        fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
    }
    fs::path in = dir / "stdin.txt", err = dir / "stderr.txt";
    std::ofstream(in) << line("persist_recovery_snapshot", {{"payload", "{}"}, {"gen", 1}})
                      << "peek_recovery_file_snapshot\n";
    // The redirections belong to the outer shell, so stderr.txt is opened in the writable `dir`,
    // outside the private mount.
    std::string cmd = wrapper + "env -u SONVEX_DIAG_DISABLED SONVEX_DIAG_DIR='" + diag.string() + "' " + SONVEX_HOSTCTL +
                      " " + data_args(data) + " < '" + in.string() + "' 2> '" + err.string() + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = pclose(p);
    // Done before the status is asserted, since a failed ASSERT leaves the test at once and
    // TearDown must still be able to empty the folder.
    fs::permissions(data, fs::perms::owner_all);
    ASSERT_EQ(status, 0) << slurp(err);
    std::vector<Json> answers;
    std::istringstream ss(out);
    for (std::string l; std::getline(ss, l);) {
        Json j = Json::parse(l);
        // A null `ok` is a real answer and is kept as null. Only an answer without `ok` turns into
        // the string, which matches nothing expected.
        if (j.contains("cmd")) answers.push_back(j.value("ok", Json("not an answer")));
    }
    EXPECT_EQ(answers, (std::vector<Json>{false, nullptr}));
    // The failed write must not leave a partial or temporary file either.
    EXPECT_TRUE(fs::is_empty(data));

    std::vector<Json> recs;
    // Read directly because log_records looks in a `diagnostics` folder under the data directory,
    // while here the log lies in `diag` itself.
    std::istringstream log(slurp(diag / "sonvex-host.log"));
    for (std::string l; std::getline(log, l);) {
        // Parsed without exceptions, so a line that is not JSON is skipped.
        Json j = Json::parse(l, nullptr, false);
        if (!j.is_discarded() && j.value("event", "") == "audio.recovery_relaunch") recs.push_back(j);
    }
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["msg"], "recovery snapshot persisted to file");
    EXPECT_EQ(recs[0]["fields"]["ok"], false);
    EXPECT_EQ(recs[0]["fields"]["bytes"], 2);
    EXPECT_NE(recs[0]["fields"]["error"].get<std::string>().find("Read-only file system"), std::string::npos)
        << recs[0].dump();
}

TEST_F(Hostctl, WhatTheHostCreatesInTheDataDirectoryIsPrivateAndWhatWasThereKeepsItsModes) {
    // Keeps the permission bits and drops the file type: 0100600 becomes 0600. lstat looks at a
    // link itself and not at its target. If it fails, the zeroed struct gives mode 0, which none
    // of the checks accept.
    auto mode_of = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    // One record from the page's side. Ingesting it makes the web log appear, so that file's mode
    // can be checked as well.
    const std::string record = R"({"ts":"2024-01-02T03:04:05.678Z","mono_ms":1,"launch_id":"","proc":"web","seq":0,)"
                               R"("level":"ERROR","event":"updater.phase","msg":"updater.phase","fields":{"phase":"x"}})";
    struct Case {
        const char* what;
        bool existing;  // a folder of the user's own, with content, at the data directory's place
    };
    for (const Case c : {Case{"a new data directory", false}, Case{"an existing folder", true}}) {
        SCOPED_TRACE(c.what);
        // In the new case not even the parent folder exists, so the runner has to create the whole
        // path.
        const fs::path data = dir / (c.existing ? "existing" : "new") / "data";
        if (c.existing) {
            fs::create_directories(data / "older");
            std::ofstream(data / "older" / "note.json") << "{}";
            // Set explicitly because creation is subject to the umask: with 022, a folder meant to
            // be 0775 would come out as 0755.
            fs::permissions(data, fs::perms(0755));
            fs::permissions(data / "older", fs::perms(0775));
            fs::permissions(data / "older" / "note.json", fs::perms(0644));
        }
        HostctlRun r = run_hostctl(dir, "--data-dir '" + data.string() + "' --resources-dir '" +
                                            (dir / "nowhere").string() + "' --stdin",
                                   "diag_ingest {\"records\":[" + record + "]}\n");
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.existing) {
            EXPECT_EQ(mode_of(data), 0755u);
            EXPECT_EQ(mode_of(data / "older"), 0775u);
            EXPECT_EQ(mode_of(data / "older" / "note.json"), 0644u);
        } else {
            EXPECT_EQ(mode_of(data), 0700u);
        }
        int files = 0;
        for (const auto& e : fs::recursive_directory_iterator(data)) {
            // Everything under `older` belongs to the user and was checked above. The first part
            // of the relative path decides, so older/note.json is skipped along with its folder.
            if (e.path().lexically_relative(data).begin()->string() == "older") continue;
            if (e.is_directory()) {
                EXPECT_EQ(mode_of(e.path()), 0700u) << e.path();
            } else {
                EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
                ++files;
            }
        }
        EXPECT_TRUE(fs::exists(data / "diagnostics" / "sonvex-host.log"));
        EXPECT_TRUE(fs::exists(data / "diagnostics" / "sonvex-web.log"));
        // The count also guards the loop: over an empty folder its mode checks would pass without
        // having looked at anything.
        EXPECT_GE(files, 3) << "both logs and the redaction salt at least";
    }
}
