// The supervision against the real search service, started as a real child process, with the
// service's fault switches driving each failure path.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "diagnostics/global.h"
#include "sidecar/http_client.h"
#include "sidecar/identity.h"
#include "sidecar/launch.h"
#include "sidecar/orphan.h"
#include "sidecar/token.h"
#include "sidecar/watchdog.h"
#include "support/proc_file.h"
#include "connection_flood.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace id = sidecar::sidecar_identity;
using namespace std::chrono_literals;
using sidecar_test::eventually;
using sidecar_test::Recorded;
using sidecar_test::TempDir;

// The recorder is live for these tests, so posted records are accepted (and counted) as in the
// application.
class DiagnosticsOn : public ::testing::Environment {
public:
    void SetUp() override { diagnostics::global::init(dir_.path() / "diagnostics"); }

private:
    TempDir dir_;
};
const auto* const diagnostics_on = ::testing::AddGlobalTestEnvironment(new DiagnosticsOn);

// Sets an environment variable of the host for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

sidecar::Timings quick_timings() {
    sidecar::Timings t;
    t.port_wait = 15s;
    t.respawn_pause = 100ms;
    t.hold_poll = 50ms;
    t.respawn_backoff = 200ms;
    t.kill.grace = 300ms;
    return t;
}

// Probes that give up on a hung service within a second or two, and a kill that waits for its respawn.
sidecar::Timings quick_probe_timings() {
    auto t = quick_timings();
    t.liveness.idle_poll = 100ms;
    t.liveness.grace = 100ms;
    t.liveness.pause = 100ms;
    t.liveness.after_kill_wait = 3s;
    t.liveness.after_kill_poll = 50ms;
    t.liveness.sleep_slice = 50ms;
    return t;
}

struct Fault {
    std::string kind;
    std::string detail;
    std::string reason;
};

class RealService : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "models");
        config = {dir.path() / "data", dir.path() / "models", SONVEX_SIDECAR_EXE};
        state = std::make_shared<sidecar::SidecarState>(config.data_dir);
    }
    void TearDown() override {
        state->shutdown = true;
        sidecar::stop_current_sidecar(*state, quick_timings().kill);
        // Whatever this run still has running (a failed test's services) goes too.
        const std::string prefix = id::run_id::RUN() + ".";
        id::terminate(
            [&](const std::vector<id::Proc>& procs) {
                std::vector<std::uint32_t> ids;
                for (const auto& p : procs)
                    if (p.pid != static_cast<std::uint32_t>(::getpid()) && p.marker && p.marker->starts_with(prefix))
                        ids.push_back(p.pid);
                return ids;
            },
            std::nullopt, quick_timings().kill);
    }

    sidecar::FaultPublisher publisher() {
        return [this](std::string_view kind, std::string_view detail, std::string_view reason) {
            faults.push_back({std::string(kind), std::string(detail), std::string(reason)});
        };
    }
    void start(sidecar::Timings t = quick_timings()) { sidecar::start_or_report(publisher(), config, state, t); }

    std::uint32_t pid() { return state->copy_pid().value_or(0); }

    // The liveness probe killed `first` as hung in `regime`, and the watchdog started another.
    void expect_killed_as_hung_and_respawned(std::uint32_t first, const std::string& regime) {
        ASSERT_TRUE(rec.wait_for("liveness.kill_hung", 1, 15s));
        auto hung = rec.events("liveness.kill_hung")[0];
        EXPECT_EQ(sidecar_test::int_field(hung, "pid"), first);
        EXPECT_EQ(sidecar_test::text_field(hung, "regime"), regime);
        ASSERT_TRUE(rec.wait_for("sidecar.respawn", 1, 10s));
        EXPECT_TRUE(eventually([&] { return pid() != first && pid() != 0; }));
        EXPECT_FALSE(sidecar_test::running(first));
    }

    TempDir dir;
    sidecar::SidecarConfig config;
    std::shared_ptr<sidecar::SidecarState> state;
    std::vector<Fault> faults;
    Recorded rec;
};

std::map<std::string, std::string> environ_of(std::uint32_t pid) {
    std::map<std::string, std::string> out;
    const auto block = proc_test::read_proc_file("/proc/" + std::to_string(pid) + "/environ");
    if (!block) return out;  // gone
    for (const auto entry : proc_test::environ_entries(*block)) {
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos) out[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    return out;
}

TEST_F(RealService, StartsAnswersWithItsTokenAndStopsCleanly) {
    // Inherited values that the service must not see.
    EnvVar port_var("SIDECAR_PORT", "9999");
    EnvVar unbuffered("PYTHONUNBUFFERED", "0");
    EnvVar stale_tag("SONVEX_SIDECAR_INSTANCE", "stale.1");
    start();
    ASSERT_TRUE(faults.empty()) << faults[0].detail;
    const std::uint16_t port = state->port.load();
    ASSERT_NE(port, 0);

    auto env = environ_of(pid());
    const auto tag = id::spawn_marker(pid());
    ASSERT_TRUE(tag);
    EXPECT_TRUE(std::regex_match(*tag, std::regex(id::run_id::RUN() + "\\.[0-9]+")));
    EXPECT_EQ(env["SIDECAR_PORT"], "0");
    EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
    EXPECT_EQ(env["MODELS_DIR"], config.models.string());
    EXPECT_EQ(env["DATA_DIR"], config.data_dir.string());
    EXPECT_EQ(env["SONVEX_SIDECAR_TOKEN"], sidecar::sidecar_token::TOKEN());
    EXPECT_EQ(env["SONVEX_LAUNCH_ID"], diagnostics::global::LAUNCH_ID());
    EXPECT_EQ(env["SONVEX_SIDECAR_GEN"], std::to_string(diagnostics::global::SIDECAR_GEN.load()));
    EXPECT_EQ(env["SONVEX_SIDECAR_INSTANCE"], *tag);
    EXPECT_EQ(env["SONVEX_SIDECAR_SESSION"], *tag);

    auto endpoint = sidecar::get_sidecar_endpoint(*state, [] { return std::optional<std::string>(); }, 1s);
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->port, port);

    // The service accepts the token it was given and refuses a request without it.
    auto client = sidecar::sidecar_http_client();
    ASSERT_TRUE(client.has_value());
    sidecar::HttpRequest health;
    health.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    health.deadline = std::chrono::steady_clock::now() + 10s;
    auto res = client->get(health);
    ASSERT_TRUE(res.has_value()) << res.error().text;
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("\"success\":true"), std::string::npos) << res->body;

    // The orphan record names the service and this host.
    std::ifstream record(sidecar::orphan::record_path(config.data_dir, id::run_id::RUN()));
    std::string text((std::istreambuf_iterator<char>(record)), {});
    EXPECT_TRUE(text.starts_with(std::to_string(pid()) + " " + id::run_id::RUN() + " "));

    EXPECT_EQ(rec.events("sidecar.spawn").size(), 1u);
    ASSERT_EQ(rec.events("sidecar.port").size(), 1u);
    EXPECT_EQ(sidecar_test::int_field(rec.events("sidecar.port")[0], "port"), port);

    // Orderly stop: the tag comes back, the service goes, the watchdog ends without a respawn.
    const std::uint32_t old = pid();
    state->shutdown = true;
    auto stopped = sidecar::stop_current_sidecar(*state, quick_timings().kill);
    EXPECT_EQ(stopped, tag);
    EXPECT_FALSE(state->copy_pid());
    EXPECT_TRUE(rec.wait_for("watchdog.shutdown"));
    EXPECT_FALSE(sidecar_test::running(old));
    EXPECT_TRUE(rec.events("sidecar.respawn").empty());
    EXPECT_FALSE(sidecar::stop_current_sidecar(*state, quick_timings().kill));  // nothing left to stop
}

TEST_F(RealService, OnceExitHasBegunNothingIsStartedOrReported) {
    state->begin_shutdown();
    start();
    EXPECT_TRUE(faults.empty());
    EXPECT_FALSE(state->copy_pid());
    EXPECT_TRUE(rec.events("sidecar.spawn").empty());
    EXPECT_FALSE(fs::exists(sidecar::orphan::record_path(config.data_dir, id::run_id::RUN())));
    auto refused = sidecar::spawn_recorded(config, *state);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().reason, sidecar::SpawnFailure::Reason::ShuttingDown);
}

TEST_F(RealService, AStartRacingTheExitIsEitherFoundByTheStopOrNeverMade) {
    // However the two interleave, a started service is in the state before the stop takes it.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto race = std::make_shared<sidecar::SidecarState>(config.data_dir);
        std::optional<std::uint32_t> started;
        std::thread starter([&] {
            if (auto s = sidecar::spawn_recorded(config, *race)) started = static_cast<std::uint32_t>(s->child.pid());
        });
        if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(round));
        race->begin_shutdown();
        const auto taken = race->take_pid();
        starter.join();
        EXPECT_EQ(taken, started);
        EXPECT_FALSE(race->copy_pid()) << "a pid was stored after the stop took the state's";
        if (started) id::kill(*started, quick_timings().kill);
    }
}

TEST_F(RealService, OnlyTheServiceHoldsTheHostsLifeline) {
    start();
    ASSERT_TRUE(faults.empty());
    auto env = environ_of(pid());
    EXPECT_EQ(env["SONVEX_HOST_LIFELINE_FD"], "3");
    std::error_code ec;
    const fs::path lifeline = fs::read_symlink("/proc/" + std::to_string(pid()) + "/fd/3", ec);
    ASSERT_FALSE(ec);
    EXPECT_TRUE(lifeline.string().starts_with("pipe:")) << lifeline;
    // Another program this host starts gets neither end: the write end must close when we go.
    pid_t other = sidecar_test::spawn_shell("exec sleep 5");
    ASSERT_GT(other, 0);
    ASSERT_TRUE(eventually([&] { return id::exec_path(static_cast<std::uint32_t>(other)) == "/usr/bin/sleep"; }));
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(other) + "/fd", ec))
        EXPECT_NE(fs::read_symlink(e.path(), ec), lifeline) << e.path();
    ::kill(other, SIGKILL);
    sidecar_test::reap(other);
}

// A library may start a program from another thread with pipes that are not yet close-on-exec
// (GLib's synchronous spawn makes them so only in its child). A service started in that moment
// must not keep them: the library waits for the end of its program's output.
TEST_F(RealService, TheServiceKeepsNoOtherDescriptorOfTheHosts) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    start();
    ASSERT_TRUE(faults.empty());
    std::error_code ec;
    const fs::path ends = fs::read_symlink("/proc/self/fd/" + std::to_string(p[0]), ec);
    ASSERT_FALSE(ec);
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec))
        EXPECT_NE(fs::read_symlink(e.path(), ec), ends) << e.path();
    // Once our write end closes, the output has ended for whoever reads it.
    ::close(p[1]);
    char byte = 0;
    pollfd readable{p[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, 0);
    EXPECT_EQ(ready, 1) << "the end of the output never came";
    if (ready == 1) {
        EXPECT_EQ(::read(p[0], &byte, 1), 0);
    }
    ::close(p[0]);
}

// A service that stops over its data folder says which problem it has; the fault carries it, so the
// page advises on the folder instead of a reinstall. The problem's words survive the redaction of
// the folder's path, file names in them too.
TEST_F(RealService, AServiceStoppedByItsDataFolderNamesTheProblemInTheFault) {
    const std::pair<const char*, const char*> cases[] = {
        {"sonvex-index.sqlite3", R"(sonvex-index\.sqlite3 in it is a folder, not the index file)"},
        {"config.json", R"(its settings file is a folder \(config\.json\), not a file)"},
    };
    for (const auto& [in_the_way, problem] : cases) {
        SCOPED_TRACE(in_the_way);
        faults.clear();
        fs::remove_all(config.data_dir);
        fs::create_directories(config.data_dir / in_the_way);
        start();
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].kind, "sidecar_start_failed");
        EXPECT_TRUE(std::regex_match(
            faults[0].detail,
            std::regex(std::string(R"(sidecar exited before reporting its port after \d+ ms )"
                                   R"(\(ExitStatus\(unix_wait_status\(512\)\)\): data folder unusable: path#[0-9a-f]{16}: )") +
                       problem)))
            << faults[0].detail;
        // The page is given the reason as the service wrote it, folder and all.
        const std::string folder = "data folder unusable: " + config.data_dir.string() + ": ";
        const std::string& reason = faults[0].reason;
        EXPECT_TRUE(reason.starts_with(folder) && std::regex_match(reason.substr(folder.size()), std::regex(problem)))
            << reason;
    }
}

// A service that refuses to start for another reason, here a settings file of a newer version:
// the detail carries its redacted line, the fault its line as written, and the file is left alone.
TEST_F(RealService, AServiceThatRefusesToStartGivesItsOwnReason) {
    fs::create_directories(config.data_dir);
    const fs::path settings = config.data_dir / "config.json";
    const std::string newer = R"({"schema_version": 2, "library_roots": [{"path": "/srv/sounds"}], "later": true})";
    std::ofstream(settings, std::ios::binary) << newer;
    start();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].kind, "sidecar_start_failed");
    const std::string& reason = faults[0].reason;
    EXPECT_TRUE(reason.starts_with("the settings file at " + settings.string())) << reason;
    EXPECT_NE(reason.find("newer version"), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;
    EXPECT_TRUE(std::regex_match(faults[0].detail,
                                 std::regex(R"(sidecar exited before reporting its port after \d+ ms )"
                                            R"(\(ExitStatus\(unix_wait_status\(512\)\)\): the settings file at path#[0-9a-f]{16} .*newer version.*)")))
        << faults[0].detail;
    EXPECT_EQ(faults[0].detail.find(config.data_dir.string()), std::string::npos) << faults[0].detail;
    std::ifstream in(settings, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), newer);
}

// A service this host did not record, holding the data folder: one started by hand, or one still
// ending for a host that has gone. Answers it once it serves (so it holds the folder), or nothing.
std::optional<sidecar::Spawned> start_holder(const sidecar::SidecarConfig& config) {
    auto spawned = sidecar::spawn_sidecar(config);
    if (!spawned) return std::nullopt;
    if (!sidecar::parse_port_from_stdout(spawned->child.take_stdout(), 15s)) return std::nullopt;
    return std::move(*spawned);
}

void stop_holder(sidecar::Spawned& holder) {
    ::kill(holder.child.pid(), SIGTERM);
    holder.child.wait();
}

std::string holder_named(pid_t pid) { return "process " + std::to_string(pid) + ", " + std::string(sidecar::SIDECAR_NAME); }

TEST_F(RealService, AFirstStartWaitsForTheServiceStillHoldingTheFolder) {
    auto holder = start_holder(config);
    ASSERT_TRUE(holder);
    const pid_t holder_pid = holder->child.pid();
    auto t = quick_timings();
    t.folder_wait = 30s;
    std::thread starter([&] { start(t); });
    // The start says whom it waits for, and starts nothing beside it meanwhile.
    const bool told = rec.wait_for("sidecar.folder_held", 1, 10s);
    EXPECT_TRUE(told) << "the start did not wait for the folder";
    if (told) {
        const auto held = rec.events("sidecar.folder_held")[0];
        EXPECT_EQ(sidecar_test::int_field(held, "holder_pid"), holder_pid);
        EXPECT_EQ(sidecar_test::text_field(held, "holder"), holder_named(holder_pid));
        EXPECT_TRUE(rec.events("sidecar.spawn").empty());
        EXPECT_FALSE(state->copy_pid());
        const auto lines = rec.console();
        const std::string said = "[sidecar-watchdog] the data folder is held by " + holder_named(holder_pid) +
                                 "; waiting up to 30000 ms for it to be let go before starting the search service";
        EXPECT_NE(std::find(lines.begin(), lines.end(), said), lines.end()) << said;
    }
    stop_holder(*holder);
    starter.join();
    EXPECT_TRUE(faults.empty()) << faults[0].detail;
    EXPECT_NE(state->port.load(), 0);
    EXPECT_EQ(rec.events("sidecar.folder_free").size(), 1u);
}

TEST_F(RealService, AFolderStillHeldPastTheBoundIsAStartFaultNamingTheFolderAndTheHolder) {
    auto holder = start_holder(config);
    ASSERT_TRUE(holder);
    const pid_t holder_pid = holder->child.pid();
    auto t = quick_timings();
    t.folder_wait = 300ms;
    start(t);
    ASSERT_EQ(faults.size(), 1u) << "a second service started on the folder";
    EXPECT_EQ(faults[0].kind, "sidecar_start_failed");
    EXPECT_TRUE(std::regex_match(
        faults[0].detail,
        std::regex(R"(sidecar exited before reporting its port after \d+ ms \(ExitStatus\(unix_wait_status\(512\)\)\): )"
                   R"(data folder unusable: path#[0-9a-f]{16}: it is in use by another search service \()" +
                   holder_named(holder_pid) + R"(\))")))
        << faults[0].detail;
    const auto still = rec.events("sidecar.folder_still_held");
    ASSERT_EQ(still.size(), 1u);
    EXPECT_EQ(sidecar_test::int_field(still[0], "holder_pid"), holder_pid);
    // The holder is not this host's to end.
    EXPECT_TRUE(sidecar_test::running(static_cast<std::uint32_t>(holder_pid)));
    stop_holder(*holder);
}

// A normal restart: the stop waits for the service to go, so the next start finds the folder free.
TEST_F(RealService, AStartRightAfterAStopFindsTheFolderFree) {
    start();
    ASSERT_TRUE(faults.empty()) << faults[0].detail;
    state->shutdown = true;
    ASSERT_TRUE(sidecar::stop_current_sidecar(*state, quick_timings().kill));
    state = std::make_shared<sidecar::SidecarState>(config.data_dir);
    start();
    EXPECT_TRUE(faults.empty()) << faults[0].detail;
    EXPECT_NE(state->port.load(), 0);
    EXPECT_TRUE(rec.events("sidecar.folder_held").empty());
}

struct MissingPortCase {
    const char* variable;
    const char* value;
    const char* fault_class;
    const char* detail_pattern;
    std::int64_t stderr_lines;  // kept lines reported; 0: the "said nothing" record
};

TEST_F(RealService, EachMissingPortLineIsExplained) {
    const MissingPortCase cases[] = {
        {"SONVEX_DEV_SIDECAR_EXIT_BEFORE_PORT", "1", "child_exited",
         R"(sidecar exited before reporting its port after \d+ ms \(ExitStatus\(unix_wait_status\(256\)\)\))", 2},
        {"SONVEX_DEV_SIDECAR_EXIT_SILENTLY", "3", "child_exited",
         R"(sidecar exited before reporting its port after \d+ ms \(ExitStatus\(unix_wait_status\(768\)\)\))", 0},
        {"SONVEX_DEV_SIDECAR_CLOSE_STDOUT", "1", "stdout_closed",
         R"(sidecar closed its output before reporting its port after \d+ ms)", -1},
        {"SONVEX_DEV_SIDECAR_NO_PORT", "1", "deadline", R"(timed out waiting for sidecar port sentinel after \d+ ms)",
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        EnvVar fault(c.variable, c.value);
        auto t = quick_timings();
        t.port_wait = 1500ms;
        Recorded local;
        faults.clear();
        state = std::make_shared<sidecar::SidecarState>(config.data_dir);
        start(t);
        ASSERT_EQ(faults.size(), 1u);
        EXPECT_EQ(faults[0].kind, "sidecar_start_failed");
        EXPECT_TRUE(std::regex_match(faults[0].detail, std::regex(c.detail_pattern))) << faults[0].detail;
        // None of these is a refusal: what the service said last is no reason for the page.
        EXPECT_EQ(faults[0].reason, "");
        EXPECT_EQ(state->port.load(), 0);
        EXPECT_TRUE(state->copy_pid().has_value());  // kept, so the stop at exit still ends it

        auto pre = local.events("sidecar.stderr_pre_sentinel");
        ASSERT_FALSE(pre.empty());
        for (const auto& r : pre) EXPECT_EQ(sidecar_test::text_field(r, "fault"), c.fault_class);
        if (c.stderr_lines == 0) {
            ASSERT_EQ(pre.size(), 1u);
            EXPECT_EQ(pre[0].msg, "sidecar died before serving and said nothing");
            EXPECT_EQ(sidecar_test::int_field(pre[0], "lines"), 0);
            EXPECT_EQ(pre[0].fields.count("idx"), 0u);
        } else if (c.stderr_lines > 0) {
            ASSERT_EQ(pre.size(), static_cast<std::size_t>(c.stderr_lines));
            EXPECT_EQ(sidecar_test::int_field(pre[1], "idx"), 2);
            EXPECT_EQ(sidecar_test::int_field(pre[1], "lines"), c.stderr_lines);
        }
        const bool deadline = std::string_view(c.fault_class) == "deadline";
        auto summary = local.events(deadline ? "sidecar.port_timeout" : "sidecar.exit_pre_sentinel");
        ASSERT_EQ(summary.size(), 1u);
        // Every per-line record was accepted by the poster.
        EXPECT_EQ(sidecar_test::int_field(summary[0], "stderr_records"), static_cast<std::int64_t>(pre.size()));
        if (deadline) {
            EXPECT_EQ(sidecar_test::int_field(summary[0], "deadline_ms"), 1500);
        } else if (std::string_view(c.fault_class) == "stdout_closed") {
            EXPECT_EQ(sidecar_test::text_field(summary[0], "exit_status"), "still running");
        }

        // The endpoint command now refuses at once instead of waiting.
        auto ep = sidecar::get_sidecar_endpoint(*state, [&] { return std::optional<std::string>(faults[0].kind); });
        ASSERT_FALSE(ep.has_value());
        EXPECT_EQ(ep.error(), "sidecar is not coming: launch failed (sidecar_start_failed)");
        // No watchdog: nothing restarts the service; the stop at exit ends a live one.
        state->shutdown = true;
        sidecar::stop_current_sidecar(*state, quick_timings().kill);
    }
}

TEST_F(RealService, AZeroPortLineIsLoggedAndTheRealOneCounts) {
    EnvVar zero("SONVEX_DEV_SIDECAR_ZERO_PORT_FIRST", "1");
    start();
    ASSERT_TRUE(faults.empty()) << faults[0].detail;
    EXPECT_NE(state->port.load(), 0);
    auto lines = rec.console();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[sidecar] SIDECAR_PORT=0"), lines.end());
}

TEST_F(RealService, AKilledServiceIsRespawnedWithTheNextGenerationAndANewPort) {
    start();
    ASSERT_TRUE(faults.empty());
    const std::uint32_t old_pid = pid();
    const std::uint16_t old_port = state->port.load();
    const std::uint32_t gen = diagnostics::global::SIDECAR_GEN.load();
    const auto old_tag = id::spawn_marker(old_pid);

    ::kill(static_cast<pid_t>(old_pid), SIGKILL);
    ASSERT_TRUE(rec.wait_for("sidecar.exit_unexpected"));
    ASSERT_TRUE(rec.wait_for("sidecar.respawn"));
    ASSERT_TRUE(rec.wait_for("sidecar.port", 2));
    EXPECT_EQ(sidecar_test::int_field(rec.events("sidecar.exit_unexpected")[0], "gen"), gen);
    EXPECT_EQ(sidecar_test::text_field(rec.events("sidecar.exit_unexpected")[0], "exit_status"),
              "Ok(ExitStatus(unix_wait_status(9)))");
    EXPECT_EQ(diagnostics::global::SIDECAR_GEN.load(), gen + 1);
    EXPECT_EQ(sidecar_test::int_field(rec.events("sidecar.respawn")[0], "gen"), gen + 1);

    const std::uint32_t new_pid = pid();
    EXPECT_NE(new_pid, old_pid);
    EXPECT_NE(id::spawn_marker(new_pid), old_tag);
    EXPECT_EQ(environ_of(new_pid)["SONVEX_SIDECAR_GEN"], std::to_string(gen + 1));
    ASSERT_TRUE(eventually([&] { return state->port.load() != 0; }));
    EXPECT_NE(state->port.load(), old_port);
    auto endpoint = sidecar::get_sidecar_endpoint(*state, {}, 5s);
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(endpoint->token, sidecar::sidecar_token::TOKEN());

    // The exit was recorded in this launch's folder under the old generation.
    const fs::path record = config.data_dir / "sidecar_exits" / diagnostics::global::LAUNCH_ID() /
                            (std::to_string(gen) + ".json");
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    std::ifstream in(record);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\"signal\":9,\"code\":null,\"fault_dump\":false"), std::string::npos) << text;
    // The orphan record now names the new service.
    std::ifstream orphan_in(sidecar::orphan::record_path(config.data_dir, id::run_id::RUN()));
    std::string orphan_text((std::istreambuf_iterator<char>(orphan_in)), {});
    EXPECT_TRUE(orphan_text.starts_with(std::to_string(new_pid) + " "));
}

TEST_F(RealService, HoldBlocksTheRespawnAndShutdownDuringHoldEndsTheWatchdog) {
    start();
    ASSERT_TRUE(faults.empty());
    // Hold on: an exit is recorded but nothing is started until the hold ends.
    state->hold = true;
    const std::uint32_t first = pid();
    ::kill(static_cast<pid_t>(first), SIGKILL);
    ASSERT_TRUE(rec.wait_for("sidecar.exit_unexpected"));
    ASSERT_TRUE(eventually([&] { return state->port.load() == 0; }));
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(rec.events("sidecar.respawn").empty());
    EXPECT_EQ(pid(), first);
    state->hold = false;
    ASSERT_TRUE(rec.wait_for("sidecar.port", 2));
    const std::uint32_t second = pid();
    EXPECT_NE(second, first);

    // Hold again, then shut down while holding: the watchdog ends quietly and starts nothing.
    state->hold = true;
    ::kill(static_cast<pid_t>(second), SIGKILL);
    ASSERT_TRUE(rec.wait_for("sidecar.exit_unexpected", 2));
    state->shutdown = true;
    std::this_thread::sleep_for(300ms);
    state->hold = false;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(rec.events("sidecar.respawn").size(), 1u);
    EXPECT_TRUE(rec.events("watchdog.shutdown").empty());
}

TEST_F(RealService, ARespawnWaitsForTheFolderToBeLetGo) {
    auto t = quick_timings();
    t.folder_wait = 30s;
    start(t);
    ASSERT_TRUE(faults.empty()) << faults[0].detail;
    // The watchdog holds its respawn while another service takes the folder.
    state->hold = true;
    ::kill(static_cast<pid_t>(pid()), SIGKILL);
    ASSERT_TRUE(rec.wait_for("sidecar.exit_unexpected"));
    auto holder = start_holder(config);
    ASSERT_TRUE(holder) << "the killed service left the folder held";
    const pid_t holder_pid = holder->child.pid();
    state->hold = false;
    const bool told = rec.wait_for("sidecar.folder_held", 1, 10s);
    EXPECT_TRUE(told) << "the respawn did not wait for the folder";
    if (told) {
        EXPECT_EQ(sidecar_test::int_field(rec.events("sidecar.folder_held")[0], "holder_pid"), holder_pid);
        EXPECT_TRUE(rec.events("sidecar.respawn").empty());
        EXPECT_EQ(state->port.load(), 0);
    }
    stop_holder(*holder);
    ASSERT_TRUE(rec.wait_for("sidecar.respawn"));
    ASSERT_TRUE(rec.wait_for("sidecar.port", 2, 20s));
    EXPECT_NE(state->port.load(), 0);
    EXPECT_EQ(rec.events("sidecar.folder_free").size(), 1u);
}

// What a retried model heal does before its swap: the hold first, then the pid taken out and its
// processes ended under the pid lock.
void heal_stop(sidecar::SidecarState& state) {
    state.hold = true;
    std::lock_guard lock(state.pid_mutex);
    auto pid = state.pid;
    state.pid.reset();
    if (pid) id::kill(*pid, quick_timings().kill);
}

TEST_F(RealService, AFirstStartWaitsWhileAHealHoldsTheService) {
    state->hold = true;
    auto held = sidecar::spawn_recorded(config, *state);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().reason, sidecar::SpawnFailure::Reason::Held);
    std::thread starter([&] { start(); });
    std::this_thread::sleep_for(400ms);
    // Nothing is started on the models the heal is about to replace.
    EXPECT_FALSE(state->copy_pid());
    EXPECT_TRUE(rec.events("sidecar.spawn").empty());
    state->hold = false;
    starter.join();
    EXPECT_TRUE(faults.empty()) << faults[0].detail;
    EXPECT_NE(state->port.load(), 0);
}

TEST_F(RealService, AServiceAHealStopsBeforeItsPortComesBackOnceTheHealLetsGo) {
    std::optional<EnvVar> silent(std::in_place, "SONVEX_DEV_SIDECAR_NO_PORT", "1");
    std::thread starter([&] { start(); });
    ASSERT_TRUE(eventually([&] { return pid() != 0; }));
    const std::uint32_t first = pid();
    silent.reset();  // the next service reports its port
    heal_stop(*state);
    starter.join();
    // The stop was asked for: no start-up fault, and the watchdog has the service.
    EXPECT_TRUE(faults.empty()) << faults[0].detail;
    ASSERT_TRUE(rec.wait_for("sidecar.exit_unexpected"));
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(rec.events("sidecar.respawn").empty());
    state->hold = false;
    ASSERT_TRUE(rec.wait_for("sidecar.respawn"));
    ASSERT_TRUE(rec.wait_for("sidecar.port", 1, 20s));
    EXPECT_NE(state->port.load(), 0);
    EXPECT_NE(pid(), first);
}

TEST_F(RealService, AFailedRespawnIsRetriedUntilItWorks) {
    // The service runs from a copy that then disappears.
    const fs::path exe = sidecar::sidecar_in(dir.path() / "binaries", sidecar::SIDECAR_NAME);
    fs::create_directories(exe.parent_path());
    fs::copy_file(SONVEX_SIDECAR_EXE, exe);
    config.exe = exe;
    start();
    ASSERT_TRUE(faults.empty());
    fs::rename(exe, exe.string() + ".away");
    ::kill(static_cast<pid_t>(pid()), SIGKILL);
    ASSERT_TRUE(rec.wait_for("sidecar.respawn_failed", 2));
    auto failed = rec.events("sidecar.respawn_failed");
    EXPECT_EQ(sidecar_test::text_field(failed[0], "error_class"), "NotFound");
    EXPECT_EQ(sidecar_test::int_field(failed[0], "retry_in_ms"), 200);
    auto lines = rec.console();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) {
                               return l.starts_with("[sidecar-watchdog] respawn failed: ") &&
                                      l.ends_with("; retrying in 200ms");
                           }),
              lines.end());
    fs::rename(exe.string() + ".away", exe);
    ASSERT_TRUE(rec.wait_for("sidecar.respawn"));
    ASSERT_TRUE(rec.wait_for("sidecar.port", 2));
}

TEST_F(RealService, StopEndsAServiceThatIgnoresSigtermAndItsWorker) {
    EnvVar stubborn("SONVEX_DEV_SIDECAR_IGNORE_SIGTERM", "1");
    EnvVar worker("SONVEX_DEV_SIDECAR_SPAWN_WORKER", "1");
    start();
    ASSERT_TRUE(faults.empty());
    const auto tag = id::spawn_marker(pid());
    ASSERT_TRUE(tag);
    ASSERT_TRUE(eventually([&] { return sidecar_test::tagged(*tag).size() == 2; }));
    state->shutdown = true;
    auto stopped = sidecar::stop_current_sidecar(*state, quick_timings().kill);
    EXPECT_EQ(stopped, tag);
    EXPECT_TRUE(sidecar_test::tagged(*tag).empty());
    auto lines = rec.console();
    auto kill_line = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.starts_with("[sidecar-kill] pid="); });
    ASSERT_NE(kill_line, lines.end());
    EXPECT_NE(kill_line->find(" found=2 killed_after_grace=2"), std::string::npos) << *kill_line;
    EXPECT_TRUE(rec.wait_for("watchdog.shutdown"));
}

TEST_F(RealService, AFatalDumpBeforeDyingIsRecordedInTheExitRecord) {
    EnvVar dump("SONVEX_DEV_SIDECAR_FATAL_DUMP", "after_port");
    EnvVar delay("SONVEX_DEV_SIDECAR_FATAL_DUMP_DELAY_MS", "200");
    const std::uint32_t gen = diagnostics::global::SIDECAR_GEN.load();
    start();
    ASSERT_TRUE(faults.empty());
    ASSERT_TRUE(rec.wait_for("sidecar.exit_unexpected"));
    const fs::path record = config.data_dir / "sidecar_exits" / diagnostics::global::LAUNCH_ID() /
                            (std::to_string(gen) + ".json");
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
    std::ifstream in(record);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("\"fault_dump\":true"), std::string::npos) << text;
}

TEST_F(RealService, AHungServiceIsKilledByTheLivenessProbeAndRestarted) {
    EnvVar hang("SONVEX_DEV_SIDECAR_HANG_PING", "1");
    auto t = quick_probe_timings();
    t.liveness.warming_budget = 400ms;
    t.liveness.warming_connect = 100ms;
    t.liveness.warming_read = 50ms;
    t.liveness.warming_retry = 50ms;
    start(t);
    ASSERT_TRUE(faults.empty());
    const std::uint32_t first = pid();
    ASSERT_NO_FATAL_FAILURE(expect_killed_as_hung_and_respawned(first, "warming"));
    EXPECT_EQ(sidecar_test::int_field(rec.events("liveness.kill_hung")[0], "fails"), 3);
    EXPECT_GE(rec.events("liveness.ping_fail").size(), 3u);
}

TEST_F(RealService, AServiceThatAnswersPingButNotItsTokenHoldersIsRestarted) {
    EnvVar hang("SONVEX_DEV_SIDECAR_HANG_HEALTH", "1");
    fs::copy_file(fs::path(SONVEX_SIDECAR_MODELS_DIR) / "sonvex-descriptor-v1.json",
                  config.models / "sonvex-descriptor-v1.json");
    auto t = quick_probe_timings();
    t.liveness.token_timeout = 300ms;
    start(t);
    ASSERT_TRUE(faults.empty());
    const std::uint32_t first = pid();
    ASSERT_NO_FATAL_FAILURE(expect_killed_as_hung_and_respawned(first, "warm"));
    EXPECT_GE(rec.events("liveness.token_fail").size(), 3u);
    EXPECT_TRUE(rec.events("liveness.ping_fail").empty()) << "/ping answered throughout";
}

TEST_F(RealService, AFloodFromOtherClientsNeverGetsAWarmServiceKilled) {
    fs::copy_file(fs::path(SONVEX_SIDECAR_MODELS_DIR) / "sonvex-descriptor-v1.json",
                  config.models / "sonvex-descriptor-v1.json");
    // Probes every 200 ms, each held to the strict regime's own 5 s time-out.
    auto t = quick_timings();
    t.liveness.idle_poll = 100ms;
    t.liveness.grace = 100ms;
    t.liveness.pause = 200ms;
    t.liveness.sleep_slice = 50ms;
    start(t);
    ASSERT_TRUE(faults.empty());
    const std::uint32_t first = pid();
    ASSERT_TRUE(rec.wait_for("liveness.warm", 1, 15s));

    // Another local user: 200 connections trickling their heads (connecting again when cut)
    // and clients without the token asking as fast as they are answered.
    connection_flood::Plan plan;
    plan.port = state->port.load();
    plan.tricklers = 200;
    plan.hammers = 4;
    {
        connection_flood::Flood flood(plan);
        std::this_thread::sleep_for(12s);
        flood.stop();
        EXPECT_GT(flood.cut(), 0) << "the flood reached the service";
    }
    EXPECT_TRUE(rec.events("liveness.ping_fail").empty()) << "a probe failed beside the flood";
    EXPECT_TRUE(rec.events("liveness.token_fail").empty()) << "a token request failed beside the flood";
    EXPECT_TRUE(rec.events("liveness.kill_hung").empty());
    EXPECT_EQ(pid(), first);
}

}  // namespace
