// The host's life and death through the headless runner with the real search service: stop
// signals run the exit handling, a killed host's service ends by itself, and quitting during a
// slow start-up heal ends at once and starts no service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "live_hostctl.h"
#include "shell_fakes.h"
#include "sidecar/identity.h"

namespace fs = std::filesystem;
namespace id = sidecar::sidecar_identity;
using app::Json;
using live_hostctl::log_records;
using live_hostctl::slurp;
using namespace std::chrono_literals;
using live_hostctl::eventually;
using live_hostctl::LiveHostctl;

namespace {

// What the issue allows: the exit completes within 3 s, a lost host's service is gone within 2 s.
constexpr auto kExitLimit = 3s;
constexpr auto kOrphanLimit = 2s;



// Live processes carrying the instance marker, found through /proc.
std::vector<std::uint32_t> carrying(const std::string& tag) {
    std::vector<std::uint32_t> out;
    for (const auto& p : id::scan()) {
        // A process can end between the scan and this call, so the information may be missing. A
        // zombie has ended and only waits to be reaped, so it does not count as live.
        auto info = id::proc_info(p.pid);
        if (p.marker && *p.marker == tag && info && !info->zombie) out.push_back(p.pid);
    }
    return out;
}

// Live processes whose DATA_DIR is this data directory (a service whose tag we never learnt).
std::vector<std::uint32_t> serving(const fs::path& data) {
    std::vector<std::uint32_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only names made of digits are processes; /proc holds other entries too.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // An environment that cannot be read comes back empty and matches nothing, so such a
        // process is passed over.
        std::string env = slurp(entry.path() / "environ");
        // Entries in environ are separated by NUL. The leading NUL keeps out variables whose names
        // merely end in DATA_DIR, and the trailing one keeps /x/data from matching /x/data2. The
        // length 10 is given because the literal starts with a NUL. The first entry has none
        // before it, hence the second test.
        if (env.find(std::string("\0DATA_DIR=", 10) + data.string() + '\0') == std::string::npos &&
            !env.starts_with("DATA_DIR=" + data.string() + '\0'))
            continue;
        auto info = id::proc_info(static_cast<std::uint32_t>(std::stoul(name)));
        if (info && !info->zombie) out.push_back(static_cast<std::uint32_t>(std::stoul(name)));
    }
    return out;
}

std::vector<fs::path> run_records(const fs::path& data) {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty list, so "no records" also covers a host
    // that never created the folder.
    for (const auto& e : fs::directory_iterator(data / "sidecar.pid.d", ec)) out.push_back(e.path());
    return out;
}

// Lays out a resources folder with the real service linked in but no model file. A test that wants
// the service started straight away calls ship_models() first; without it the start-up heal comes
// first. `data` and `res` are built from `dir`, so `dir` must stay declared before them.
struct HostLife : ::testing::Test {
    fs::path dir = shell_test::unique_test_dir("host-life");
    fs::path data = dir / "data";
    fs::path res = dir / "resources";
    void SetUp() override {
        fs::create_directories(res / "binaries" / "sonvex-ornit-sidecar");
        fs::create_symlink(SONVEX_SIDECAR_EXE, res / "binaries" / "sonvex-ornit-sidecar" / "sonvex-ornit-sidecar");
        fs::create_directories(res / "models");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    void ship_models() {
        fs::copy_file(fs::path(SONVEX_SOURCE_DIR) / "sidecar" / "models" / "sonvex-descriptor-v1.json",
                      res / "models" / "sonvex-descriptor-v1.json", fs::copy_options::overwrite_existing);
    }
    std::vector<std::string> args() const {
        return {"--data-dir", data.string(), "--resources-dir", res.string(), "--stdin"};
    }
    // A runner whose service answers; its service's instance tag.
    std::string start_serving(LiveHostctl& host) {
        host.send("get_sidecar_endpoint {}");
        auto answer = host.answer("get_sidecar_endpoint");
        EXPECT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer") << slurp(dir / "stderr.txt");
        std::smatch m;
        // Read only after the endpoint was answered, when the service has been spawned and its pid
        // line is there to find.
        const std::string err = slurp(dir / "stderr.txt");
        // An empty tag stands for failure. Callers assert that it is not empty before they go on,
        // since an empty tag would make the later searches meaningless.
        if (!std::regex_search(err, m, std::regex("spawned pid=([0-9]+)"))) return {};
        return id::marker_of(static_cast<std::uint32_t>(std::stoul(m[1]))).value_or("");
    }
};

}  // namespace

TEST_F(HostLife, EachStopSignalRunsTheExitHandling) {
    ship_models();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // Each round starts without the last one's log and run record, so the counts of one below
        // belong to this signal alone.
        fs::remove_all(data);
        LiveHostctl host(args(), dir / "stderr.txt");
        ASSERT_TRUE(host.started());
        const std::string tag = start_serving(host);
        ASSERT_FALSE(tag.empty());
        // Shows that the tag does find the running service; without this, the empty result after
        // the exit would prove nothing.
        ASSERT_FALSE(carrying(tag).empty());
        ASSERT_EQ(run_records(data).size(), 1u);

        ::kill(host.pid(), sig);
        auto status = host.wait_exit(kExitLimit);
        ASSERT_TRUE(status.has_value()) << "still running " << kExitLimit.count() << " s after the signal";
        // A normal exit with code 0 means the signal was handled. A host ended by the signal
        // itself would fail WIFEXITED.
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_EQ(log_records(data, "app.exit").size(), 1u);
        EXPECT_TRUE(carrying(tag).empty()) << "the service outlived the exit";
        EXPECT_TRUE(run_records(data).empty()) << "the run record stayed";
        // The marker names the very instance that was stopped, not just that some exit was clean.
        EXPECT_EQ(slurp(data / ".ingest_clean_exit"), tag);
        // The service ends here because the host stops it, which must not be logged as an
        // unexpected end.
        EXPECT_EQ(log_records(data, "sidecar.exit_unexpected").size(), 0u);
    }
}

TEST_F(HostLife, AKilledHostsServiceAndItsWorkerEndWithinTwoSeconds) {
    ship_models();
    LiveHostctl host(args(), dir / "stderr.txt", {"SONVEX_DEV_SIDECAR_SPAWN_WORKER=1"});
    ASSERT_TRUE(host.started());
    const std::string tag = start_serving(host);
    ASSERT_FALSE(tag.empty());
    ASSERT_TRUE(eventually([&] { return carrying(tag).size() == 2; }, 5s)) << "the service and its worker";

    ::kill(host.pid(), SIGKILL);
    // Also reaps the host, so the clock on the next line starts once it is known to be gone.
    // SIGKILL leaves it no chance to stop anything itself.
    ASSERT_TRUE(host.wait_exit(5s).has_value());
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return carrying(tag).empty(); }, kOrphanLimit))
        << carrying(tag).size() << " process(es) still carry the tag";
    std::printf("[ measure ] the service and its worker were gone %.0f ms after the host\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed).count());
}

TEST_F(HostLife, QuittingDuringASlowStartUpHealEndsAtOnceAndStartsNoService) {
    // No shipped models: the start-up heal runs first, held back here for 20 s.
    struct Case {
        const char* how;
        int sig;  // 0: the end of input
    } cases[] = {{"end of input", 0}, {"SIGTERM", SIGTERM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Clears the previous case's log, so that one exit record and no spawn record can be told
        // for this run alone.
        fs::remove_all(data);
        LiveHostctl host(args(), dir / "stderr.txt", {"SONVEX_TEST_HEAL_DELAY_MS=20000"});
        ASSERT_TRUE(host.started());
        host.send("get_models_heal_state {}");
        // An answer shows that the runner is up and taking commands while the heal is still held
        // back. The exit limit of 3 s is far below the 20 s delay, so an exit that waited for the
        // heal would miss it.
        ASSERT_TRUE(host.answer("get_models_heal_state", 10s).has_value());
        if (c.sig) ::kill(host.pid(), c.sig);
        else host.close_input();
        auto status = host.wait_exit(kExitLimit);
        ASSERT_TRUE(status.has_value()) << "the exit waited for the heal";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        EXPECT_EQ(log_records(data, "app.exit").size(), 1u);
        EXPECT_EQ(log_records(data, "sidecar.spawn").size(), 0u);
        // No service is expected, so there is no tag to search by; the data directory in a
        // process's environment is used instead.
        EXPECT_TRUE(serving(data).empty());
        EXPECT_TRUE(run_records(data).empty());
    }
}
