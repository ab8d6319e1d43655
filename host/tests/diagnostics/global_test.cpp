/*
 * Tests the process-wide side of diagnostics from start-up to delivery: reading the environment,
 * choosing the directory, keeping the redaction salt, building a state with its logs, and then
 * emitting or posting events. Most tests hand a scratch directory and switches straight to
 * functions such as make_state, so they can share this process. The ProcessWide tests need init,
 * which takes effect once per process, so each runs in a forked child and returns its failures as
 * text. An emitted host line can be read back at once, while a posted one passes through a queue
 * and another thread and has to be waited for.
 */
#include "diagnostics/global.h"

#include <pthread.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "diagnostics/diag_test_support.h"
#include "diagnostics/poster.h"
#include "diagnostics/thread_name.h"

namespace diagnostics::global {
namespace {

namespace fs = std::filesystem;
using diag_test::Checks;
using diag_test::read_file;
using diag_test::read_lines;
using diag_test::run_in_child;
using diag_test::ScratchDir;
using diag_test::write_file;

// Sets an environment variable for one scope.
class EnvVar {
public:
    // A null value means the variable is to be absent for the scope, which is not the same as
    // being set to an empty string.
    EnvVar(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string because the pointer from getenv may no longer be
        // good once the variable is changed.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // An empty old_ means the variable did not exist before, so it is removed again; one that
    // existed with an empty value is put back as empty.
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object. The string literals used here do.
    const char* name_;
    std::optional<std::string> old_;
};

// A missing directory counts as 0, since the iterator would throw on it. Every direct entry is
// counted, so a leftover temporary file shows up in the total.
std::size_t file_count(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(EnvSwitches, OnlyExactlyOneSwitchesOn) {
    const std::vector<std::pair<const char*, bool>> cases = {
        {"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"1 ", false}, {"", false}, {nullptr, false},
    };
    for (auto [value, on] : cases) {
        // Both variables get the same value and are restored at the end of each turn, so no case
        // sees the one before it.
        EnvVar disabled("SONVEX_DIAG_DISABLED", value);
        EnvVar verbose("SONVEX_DIAG_VERBOSE", value);
        EXPECT_EQ(env_flag("SONVEX_DIAG_DISABLED"), on) << (value ? value : "(unset)");
        EnvSwitches env = read_env_switches();
        EXPECT_EQ(env.disabled, on);
        EXPECT_FALSE(env.verbose);  // not consulted once diagnostics are off; off otherwise
    }
    // "0" leaves diagnostics on, which is what allows the verbose switch to be read at all.
    EnvVar disabled("SONVEX_DIAG_DISABLED", "0");
    EnvVar verbose("SONVEX_DIAG_VERBOSE", "1");
    EXPECT_TRUE(read_env_switches().verbose);
}

// Whitespace only decides whether the variable counts as set; it is never trimmed off. "\t\n"
// falls back to the default under base, while " /padded " contains other characters and so keeps
// its spaces.
TEST(ResolveDiagDir, UsesTheVariableOnlyWhenNotBlank) {
    const fs::path base = "/data/app";
    const std::vector<std::pair<const char*, fs::path>> cases = {
        {nullptr, base / "diagnostics"},
        {"", base / "diagnostics"},
        {"   ", base / "diagnostics"},
        {"\t\n", base / "diagnostics"},
        {"/elsewhere/diag", "/elsewhere/diag"},
        {" /padded ", " /padded "},  // used exactly as set
        {"\xff\xfe", base / "diagnostics"},  // not valid Unicode: as if absent
    };
    for (const auto& [value, expected] : cases) {
        EnvVar dir("SONVEX_DIAG_DIR", value);
        EXPECT_EQ(resolve_diag_dir(base), expected) << (value ? value : "(unset)");
    }
}

TEST(Salt, MissingSaltIsCreatedPrivatelyWithItsDirectory) {
    ScratchDir scratch;
    // Neither level of this path exists yet, so the loader has to create the parents as well as
    // the last directory.
    fs::path dir = scratch / "nested" / "diag";
    auto salt = load_or_create_salt(dir);
    ASSERT_TRUE(salt.has_value());
    EXPECT_EQ(salt->size(), 32u);
    EXPECT_EQ(read_file(dir / "redaction.salt"), *salt);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "redaction.salt").c_str(), &st), 0);
    // Only the owner may read or write the salt. The mask drops the file type bits that st_mode
    // also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(file_count(dir), 1u);  // no temporary file left behind
    // The next start reads the same salt back.
    EXPECT_EQ(load_or_create_salt(dir), salt);
}

TEST(Salt, AnExistingDirectoryKeepsItsModeAndANewOneIsPrivate) {
    // SONVEX_DIAG_DIR may name a shared directory such as /tmp: its sticky bit and its openness
    // are its owner's business.
    ScratchDir scratch;
    struct Case {
        const char* what;
        fs::path dir;
        // Empty means the directory does not exist beforehand and the loader must make it;
        // otherwise this is the mode it has before the call.
        std::optional<mode_t> existing;
        mode_t expected;
    };
    // Appending an empty path adds a trailing slash, which leaves the path with an empty filename.
    // The private mode must still end up on the directory itself in that case.
    const Case cases[] = {
        {"a shared sticky directory", scratch / "shared", 01777, 01777},
        {"an open directory", scratch / "open", 0755, 0755},
        {"a new directory", scratch / "new", std::nullopt, 0700},
        {"a new directory named with a trailing slash", scratch / "new2" / "", std::nullopt, 0700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.existing) {
            fs::create_directory(c.dir);
            // The mode is set with chmod because the one given at creation is reduced by the
            // process umask, while chmod applies it exactly.
            ASSERT_EQ(::chmod(c.dir.c_str(), *c.existing), 0);
        }
        ASSERT_TRUE(load_or_create_salt(c.dir).has_value());
        struct stat st {};
        ASSERT_EQ(::stat(c.dir.c_str(), &st), 0);
        // The wider mask 07777 includes the sticky bit, which the 0777 used elsewhere would hide.
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        ASSERT_EQ(::stat((c.dir / "redaction.salt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

// Length alone decides whether a stored salt is kept: 10 bytes are too few and are replaced by 32
// new ones, while 16 are enough. A longer salt is returned whole, so 40 bytes are not cut down to
// 32.
TEST(Salt, ShortSaltIsReplacedAndLongOneKept) {
    ScratchDir dir;
    write_file(dir / "redaction.salt", std::string(10, 'a'));
    auto replaced = load_or_create_salt(dir.path());
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->size(), 32u);
    EXPECT_NE(*replaced, std::string(10, 'a'));
    EXPECT_EQ(read_file(dir / "redaction.salt"), *replaced);

    const std::string forty(40, '\x07');
    write_file(dir / "redaction.salt", forty);
    EXPECT_EQ(load_or_create_salt(dir.path()), forty);
    const std::string sixteen = "exactly16bytes!!";
    write_file(dir / "redaction.salt", sixteen);
    EXPECT_EQ(load_or_create_salt(dir.path()), sixteen);
}

TEST(Salt, LeftoverFromAnInterruptedWriteIsNeverUsed) {
    ScratchDir dir;
    // A crash mid-write leaves only the temporary file; the real name never holds a partial salt.
    write_file(dir / "redaction.salt.tmp", "partial");
    ::chmod((dir / "redaction.salt.tmp").c_str(), 0644);
    auto salt = load_or_create_salt(dir.path());
    ASSERT_TRUE(salt.has_value());
    EXPECT_EQ(salt->size(), 32u);
    EXPECT_FALSE(fs::exists(dir / "redaction.salt.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "redaction.salt").c_str(), &st), 0);
    // The leftover was open to other users at 0644. Writing into that same file and renaming it
    // could carry the mode over, so the finished salt is checked for 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Salt, AbsentWhenTheDirectoryCannotBeMade) {
    ScratchDir scratch;
    // An ordinary file in the parent's place makes creation fail for every user. Removing write
    // permission would not stop a test run as root.
    write_file(scratch / "file", "x");
    EXPECT_FALSE(load_or_create_salt(scratch / "file" / "diag").has_value());
}

TEST(Salt, TwoInstallationsGetDifferentSalts) {
    ScratchDir a, b;
    // Comparing the optionals also catches a failure to create either salt on its own or both
    // together: two empty results are equal, so they would fail this check.
    EXPECT_NE(load_or_create_salt(a.path()), load_or_create_salt(b.path()));
}

TEST(LaunchId, IsARandomVersionFourUuid) {
    // The third group must start with the version digit 4 and the fourth with 8, 9, a or b, which
    // marks the UUID variant. Counting from 0, the version digit is at 14: eight digits, a dash,
    // four digits and a dash come first.
    const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string id = uuid_v4();
        EXPECT_TRUE(std::regex_match(id, shape)) << id;
        EXPECT_EQ(id[14], '4');
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
    // The id must stay the same for the life of the process, since records are grouped into one
    // launch by it.
    EXPECT_EQ(LAUNCH_ID(), LAUNCH_ID());
    EXPECT_TRUE(std::regex_match(LAUNCH_ID(), shape));
}

// The ellipsis is added on top of the limit, so 500 letters become 400 plus one more character,
// and text of exactly 400 is left as it is.
TEST(Truncate, CutsAtFourHundredCharacters) {
    EXPECT_EQ(truncate(std::string(400, 'a')), std::string(400, 'a'));
    EXPECT_EQ(truncate(std::string(500, 'a')), std::string(400, 'a') + "…");
    // An é takes two bytes in UTF-8, so this text is 802 bytes long. The cut keeps 800 bytes,
    // which is 400 characters; a limit counted in bytes would have kept only 200.
    std::string accents;
    for (int i = 0; i < 401; ++i) accents += "é";
    std::string expected;
    for (int i = 0; i < 400; ++i) expected += "é";
    EXPECT_EQ(truncate(accents), expected + "…");  // counts characters, never splits one
    EXPECT_EQ(truncate(""), "");
}

TEST(MakeState, DisabledTouchesNothingOnDisk) {
    ScratchDir scratch;
    fs::path dir = scratch / "diag";
    auto state = make_state(dir, EnvSwitches{true, false}, "L");
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(state->disabled);
    // Disabling raises the minimum to FATAL but not past it, so a FATAL event still gets through
    // the level check. It is the NullSink behind it that keeps anything from reaching the disk,
    // which the emit below shows.
    EXPECT_EQ(state->min_level, LEVEL_FATAL);
    EXPECT_FALSE(state->salt.has_value());
    EXPECT_NE(dynamic_cast<sink::NullSink*>(state->recorder.sink().get()), nullptr);
    EXPECT_NE(dynamic_cast<sink::NullSink*>(state->web_sink.get()), nullptr);
    state->recorder.emit("t.e", LEVEL_FATAL, "m", {});
    EXPECT_FALSE(fs::exists(dir));
}

TEST(MakeState, VerboseLowersTheMinimumLevel) {
    for (bool verbose : {false, true}) {
        ScratchDir dir;
        auto state = make_state(dir.path(), EnvSwitches{false, verbose}, "L");
        EXPECT_EQ(state->min_level, verbose ? LEVEL_TRACE : LEVEL_INFO);
        state->recorder.emit("t.trace", LEVEL_TRACE, "m", {});
        state->recorder.emit("t.debug", LEVEL_DEBUG, "m", {});
        state->recorder.emit("t.info", LEVEL_INFO, "m", {});
        auto lines = read_lines(dir / "sonvex-host.log");
        std::vector<std::string> events;
        for (const auto& l : lines) events.push_back(nlohmann::json::parse(l)["event"]);
        // The extra parentheses keep the macro from reading the commas inside the braces as
        // separate arguments.
        if (verbose) EXPECT_EQ(events, (std::vector<std::string>{"t.trace", "t.debug", "t.info"}));
        else EXPECT_EQ(events, (std::vector<std::string>{"t.info"}));
        EXPECT_TRUE(state->salt.has_value());
        EXPECT_EQ(state->service_log, dir / "sonvex-python.log");
        // The web log is there although no web event was sent, so building the state is enough to
        // create it.
        EXPECT_TRUE(fs::exists(dir / "sonvex-web.log"));
    }
}

// Events still have somewhere to go, as they are held in memory, but the salt cannot be stored.
// Without a salt there is no redactor either.
TEST(MakeState, UnwritableDirectoryFallsBackToMemoryWithoutSalt) {
    ScratchDir scratch;
    write_file(scratch / "file", "x");
    auto state = make_state(scratch / "file" / "diag", EnvSwitches{}, "L");
    EXPECT_EQ(state->recorder.degraded_reason(), std::optional<std::string>("permission"));
    EXPECT_NE(dynamic_cast<sink::MemorySink*>(state->recorder.sink().get()), nullptr);
    EXPECT_FALSE(state->salt.has_value());
    EXPECT_FALSE(state->redactor.has_value());
}

TEST(ServiceLog, WritesPythonRecordsAndStopsAtTheCap) {
    ScratchDir dir;
    auto state = make_state(dir.path(), EnvSwitches{}, "launch-x");
    // The record takes its gen from the argument and its launch id from the state, and numbering
    // starts at 0. The debug record after it is under the INFO minimum and leaves no line.
    append_python_event(*state, 3, "sidecar.stderr", LEVEL_INFO, "line", {{"line", "hello"}});
    append_python_event(*state, 3, "sidecar.debug", LEVEL_DEBUG, "below", {});
    auto lines = read_lines(dir / "sonvex-python.log");
    ASSERT_EQ(lines.size(), 1u);
    auto j = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(j["proc"], "python");
    EXPECT_EQ(j["gen"], 3);
    EXPECT_EQ(j["seq"], 0);
    EXPECT_EQ(j["launch_id"], "launch-x");
    EXPECT_LT(j["mono_ms"].get<std::uint64_t>(), 60'000u);  // counted from the service origin, never before it
    // A log at the cap takes nothing more, and each refusal is counted.
    fs::resize_file(dir / "sonvex-python.log", SERVICE_LOG_CAP_BYTES - 10);
    // The file now ends 10 bytes under the cap and any record is longer than that, so the check
    // has to include the new record's length. It is refused whole and the size does not change.
    // The count of 1 also shows that the earlier debug record was not treated as a drop.
    append_python_event(*state, 3, "sidecar.stderr", LEVEL_INFO, "line", {});
    EXPECT_EQ(state->service_dropped.load(), 1u);
    EXPECT_EQ(fs::file_size(dir / "sonvex-python.log"), SERVICE_LOG_CAP_BYTES - 10);
}

TEST(Poster, BurstWhileBusyQueuesAtMostTheCapacityAndCountsTheRest) {
    // Everything the consumer refers to is declared before the poster, because the poster's
    // destructor still runs the consumer on queued messages and these must outlive it.
    std::atomic<std::uint64_t> dropped{0};
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> release_f = release.get_future().share();
    std::vector<std::string> delivered;
    std::mutex delivered_mutex;
    // A plain bool is enough, as only the consumer thread touches it.
    bool first = true;
    {
        Poster poster(
            POST_QUEUE_CAPACITY,
            [&](Posted&& m) {
                if (first) {
                    first = false;
                    entered.set_value();
                    release_f.wait();
                }
                std::lock_guard lock(delivered_mutex);
                delivered.push_back(std::string(std::get<PostedHost>(m).event));
            },
            dropped, "test-poster");
        ASSERT_TRUE(poster.started());
        ASSERT_TRUE(poster.offer(PostedHost{"busy", LEVEL_INFO, "m", {}}));
        // Without this wait the first message could still be in the queue when the burst begins,
        // taking one of the 256 places and making the accepted count vary from run to run.
        entered.get_future().wait();  // the consumer now holds the first message
        int accepted = 0;
        for (int i = 0; i < 300; ++i)
            if (poster.offer(PostedHost{"burst", LEVEL_INFO, "m", {}})) ++accepted;
        // Of the 300 offers 256 fit the queue and 44 are refused and counted. The message being
        // handled holds no place, so 257 are delivered in the end.
        EXPECT_EQ(accepted, 256);
        EXPECT_EQ(dropped.load(), 44u);
        EXPECT_EQ(poster.queued(), 256u);
        // This must come before the scope ends: the destructor waits for the queue to drain, and
        // the consumer would otherwise stay blocked on its first message forever.
        release.set_value();
    }  // the destructor drains the queue before stopping
    EXPECT_EQ(delivered.size(), 257u);
    EXPECT_EQ(delivered.front(), "busy");
}

// Linux allows a thread name 16 bytes including the final NUL, so 15 are usable:
// "sidecar-exit-record" has 19 and keeps its first 15. In the last case 14 letters and a two-byte
// é make 16, and cutting at 15 would split the é, so only the 14 letters stay.
TEST(ThreadName, KeepsTheFullNameAndGivesTheOsAShortOne) {
    EXPECT_EQ(os_thread_name("diag-post"), "diag-post");
    EXPECT_EQ(os_thread_name("sidecar-exit-record"), "sidecar-exit-re");
    EXPECT_EQ(os_thread_name("abcdefghijklmn\xC3\xA9"), "abcdefghijklmn");  // never half a character
    std::string full, os;
    // A separate thread is renamed so that the one running the tests keeps its own name.
    std::thread t([&] {
        set_current_thread_name("sidecar-exit-record");
        full = current_thread_name();
        char buf[32] = {};
        pthread_getname_np(pthread_self(), buf, sizeof buf);
        os = buf;
    });
    t.join();
    EXPECT_EQ(full, "sidecar-exit-record");
    EXPECT_EQ(os, "sidecar-exit-re");
}

// The process-wide state is initialised once per process: each of these runs in a child.

TEST(ProcessWide, NothingBeforeInitThenTheFirstLineHasSeqZero) {
    // The parent owns the directory and the child only uses its path. The child leaves through
    // _exit, which runs no destructors, so the directory is still there until the parent removes
    // it.
    ScratchDir dir;
    std::string failures = run_in_child([&](Checks& c) {
        ::unsetenv("SONVEX_DIAG_DISABLED");
        ::unsetenv("SONVEX_DIAG_VERBOSE");
        // FATAL is the highest level, so the missing init is what stops these calls and not the
        // level check.
        emit("early.event", LEVEL_FATAL, "before init", {});
        c.expect(!post_to(ProcKind::Host, 0, "early.post", LEVEL_FATAL, "m", {}), "post before init answered true");
        c.expect(scrub("/Users/a/b.wav") == UNREDACTED_PLACEHOLDER, "scrub before init was not withheld");
        c.expect(!root_ref("/lib").has_value(), "root_ref before init answered");
        c.expect(file_count(dir.path()) == 0, "something was written before init");
        init(dir.path());
        init(dir / "second");  // later calls change nothing
        c.expect(!fs::exists(dir / "second"), "a second init took effect");
        emit("app.start", LEVEL_INFO, "started", {{"k", 1}});
        emit("app.trace", LEVEL_TRACE, "too low", {});
        emit("app.next", LEVEL_WARN, "next", {});
        auto lines = read_lines(dir / "sonvex-host.log");
        c.expect(lines.size() == 2, "expected two host lines, got " + std::to_string(lines.size()));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            auto j = nlohmann::json::parse(lines[i]);
            // The lines are numbered 0 and 1 although four events were emitted, so neither the one
            // before init nor the one below the minimum level used up a number.
            c.expect(j["seq"] == i, "seq out of order");
            c.expect(j["launch_id"] == LAUNCH_ID(), "launch id differs from LAUNCH_ID");
            c.expect(j["proc"] == "host" && j["gen"] == 0, "host identity wrong");
        }
        // The path contains a space, and the redactor has to take "Kick 01.wav" as part of it yet
        // stop before the bracket. Ending at the space would leave part of the file name readable.
        std::string s = scrub("open failed: /Users/someone/Sounds/Kick 01.wav (No such file)");
        c.expect(std::regex_match(s, std::regex("open failed: path#[0-9a-f]{16} \\(No such file\\)")), "scrub: " + s);
        // The same path must give the same tag each time, so that events about one file can be
        // matched without showing its name.
        c.expect(scrub("open failed: /Users/someone/Sounds/Kick 01.wav (No such file)") == s, "scrub not stable");
        c.expect(scrub(std::string(500, 'w')) == std::string(400, 'w') + "…", "scrub did not cut at 400");
        auto root = root_ref("/lib");
        c.expect(root && std::regex_match(*root, std::regex("root#[0-9a-f]{16}")), "root_ref shape");
    });
    EXPECT_EQ(failures, "");
}

TEST(ProcessWide, PostedEventsReachTheirLogs) {
    ScratchDir dir;
    std::string failures = run_in_child([&](Checks& c) {
        ::unsetenv("SONVEX_DIAG_DISABLED");
        init(dir.path());
        // The gen of 9 is not used for a host event, whose line shows 0, while the python event
        // below keeps the 4 it is given.
        c.expect(post_to(ProcKind::Host, 9, "host.posted", LEVEL_WARN, "m", {{"a", "b"}}), "host post refused");
        c.expect(post_to(ProcKind::Python, 4, "sidecar.exit", LEVEL_ERROR, "m", {}), "service post refused");
        c.expect(!post_to(ProcKind::Host, 0, "too.low", LEVEL_DEBUG, "m", {}), "post below the minimum queued");
        c.expect(POST_DROPPED.load() == 0, "a refusal below the minimum was counted");
        // The poster runs on its own thread: wait (bounded) for both lines to land.
        for (int i = 0; i < 500; ++i) {
            // An existing log may still be empty, so a first line is required in both. The loop
            // gives up after 500 turns of 10 ms, about five seconds, and the size check after it
            // reports what is missing. The wait is needed because the child's _exit would end the
            // poster thread with its queue unwritten.
            if (fs::exists(dir / "sonvex-host.log") && fs::exists(dir / "sonvex-python.log") &&
                !read_lines(dir / "sonvex-host.log").empty() && !read_lines(dir / "sonvex-python.log").empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        auto host = read_lines(dir / "sonvex-host.log");
        auto service = read_lines(dir / "sonvex-python.log");
        c.expect(host.size() == 1 && service.size() == 1, "posted lines missing");
        // A failed expect only notes its text and carries on, so the size is tested again before
        // the first line is used.
        if (host.size() == 1) {
            auto j = nlohmann::json::parse(host[0]);
            c.expect(j["event"] == "host.posted" && j["gen"] == 0, "host post delivered wrongly");
        }
        if (service.size() == 1) {
            auto j = nlohmann::json::parse(service[0]);
            c.expect(j["proc"] == "python" && j["gen"] == 4, "service post delivered wrongly");
            c.expect(j["mono_ms"].get<std::uint64_t>() < 60'000, "service mono_ms not counted from its origin");
        }
    });
    EXPECT_EQ(failures, "");
}

TEST(ProcessWide, DisabledWritesNothingAndWithholdsText) {
    ScratchDir scratch;
    fs::path dir = scratch / "diag";
    std::string failures = run_in_child([&](Checks& c) {
        ::setenv("SONVEX_DIAG_DISABLED", "1", 1);
        // The switch has to be in the environment by now, because the state is settled by this
        // call and stays as it is for the rest of the process.
        init(dir);
        emit("x.fatal", LEVEL_FATAL, "m", {});
        // Disabling sets the minimum to FATAL, so a post at 50 is refused as too low, and such a
        // refusal is not counted as dropped. One at 60 passes and is accepted for posting, yet
        // still leaves nothing on disk.
        c.expect(!post_to(ProcKind::Host, 0, "x.error", LEVEL_ERROR, "m", {}), "level-50 post answered true");
        c.expect(POST_DROPPED.load() == 0, "a refused post was counted");
        c.expect(post_to(ProcKind::Host, 0, "x.fatal", LEVEL_FATAL, "m", {}), "level-60 post refused");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // give the poster a chance to misbehave
        c.expect(!fs::exists(dir), "the diagnostics directory was created");
        // With diagnostics off there is no salt to hash with, so the placeholder is returned in
        // place of the raw path.
        c.expect(scrub("/a/b/c") == UNREDACTED_PLACEHOLDER, "scrub answered text while disabled");
        c.expect(!root_ref("/lib"), "root_ref answered while disabled");
        c.expect(DIAG() != nullptr && DIAG()->disabled, "state not marked disabled");
    });
    EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace diagnostics::global
