/*
 * Tests the records that tell a later run which service processes an earlier one left behind, and
 * the cleanup that acts on them. A run record holds the service's pid, the run id, the host's pid
 * and the host's start time; an older form gives only the service's pid. The cleanup tests write
 * such files into a temporary directory, start real processes, call cleanup, and then check the
 * files, the processes and the recorded events.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "sidecar/identity.h"
#include "sidecar/launch.h"
#include "sidecar/orphan.h"
#include "sidecar/token.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
namespace id = sidecar::sidecar_identity;
namespace orphan = sidecar::orphan;
using namespace std::chrono_literals;
using sidecar_test::Recorded;
using sidecar_test::TempDir;

// Short waits, so that cleanups which end real processes do not hold up the tests.
const sidecar::KillTimings fast{std::chrono::milliseconds(300), std::chrono::milliseconds(20), 40,
                                std::chrono::milliseconds(10)};

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Makes the folder first, because sidecar.pid.d does not exist in a fresh directory. The stream is
// a temporary and closes at the end of the statement, so the text is in the file before the next
// step.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Together with the pid this identifies one process, even after its number has been given to
// another.
std::uint64_t own_start_us() { return id::proc_info(::getpid())->start_us; }

TEST(OrphanRecord, ParseTable) {
    using orphan::LegacyRecord;
    using orphan::RunRecord;
    using orphan::Unparseable;
    // Only four fields with a hexadecimal run id make a run record. One field too few or too many,
    // or a bad run id, leaves just the first pid. Without a usable first pid nothing is left;
    // 4294967296 is 2^32, one more than 32 bits can hold.
    struct Case {
        const char* text;
        orphan::Parsed parsed;
    } cases[] = {
        {"12 abcDEF09 34 56", RunRecord{12, "abcDEF09", 34, 56}},
        {"+12 ab +34 +56\n", RunRecord{12, "ab", 34, 56}},
        {"12 xyz 34 56", LegacyRecord{12}},  // run id not hex
        {"12 ab 34", LegacyRecord{12}},
        {"12", LegacyRecord{12}},
        {"  77  \n", LegacyRecord{77}},
        {"12 ab 34 56 78", LegacyRecord{12}},
        {"", Unparseable{}},
        {"+", Unparseable{}},
        {"-3", Unparseable{}},
        {"pid 12", Unparseable{}},
        {"4294967296", Unparseable{}},
    };
    for (const auto& c : cases) EXPECT_EQ(orphan::parse_record(c.text), c.parsed) << '"' << c.text << '"';
}

TEST(OrphanRecord, WriteAndDeleteThisRunsRecord) {
    TempDir dir;
    orphan::write(dir.path(), 4242);
    const fs::path path = orphan::record_path(dir.path(), id::run_id::RUN());
    // The file is named after the run, so several copies can share a data directory without
    // overwriting each other's record.
    EXPECT_EQ(path, dir.path() / "sidecar.pid.d" / (id::run_id::RUN() + ".pid"));
    EXPECT_EQ(read_all(path), "4242 " + id::run_id::RUN() + " " + std::to_string(::getpid()) + " " +
                                  std::to_string(own_start_us()));
    orphan::delete_record(dir.path());
    EXPECT_FALSE(fs::exists(path));
}

TEST(OrphanRecord, ImagesIncludeTheSiblingEdition) {
    // The edition is swapped in both the folder and the file name. A path without such a name
    // gives only itself.
    auto images = orphan::orphan_images("/r/binaries/sonvex-ornit-sidecar/sonvex-ornit-sidecar");
    EXPECT_EQ(images, (std::vector<fs::path>{"/r/binaries/sonvex-ornit-sidecar/sonvex-ornit-sidecar",
                                             "/r/binaries/sonvex-plenda-sidecar/sonvex-plenda-sidecar"}));
    EXPECT_EQ(orphan::orphan_images("/x/other/tool").size(), 1u);
}

TEST(OrphanCleanup, StopsTheServicesOfACrashedRunAndSkipsLiveOnes) {
    TempDir dir;
    Recorded rec;
    // A crashed host left a service with a worker: the shell exits, both sleeps are re-parented.
    const std::string crashed = sidecar::random_hex(16);
    pid_t shell = sidecar_test::spawn_shell("sleep 30 & sleep 30 & exit 0",
                                            {"SONVEX_SIDECAR_INSTANCE=" + crashed + ".0"});
    ASSERT_GT(shell, 0);
    sidecar_test::reap(shell);
    // Waits until both sleeps show the inherited variable; a cleanup started earlier could miss
    // one and report a smaller number.
    ASSERT_TRUE(sidecar_test::eventually([&] { return sidecar_test::tagged(crashed + ".0").size() == 2; }));
    // Its host pid is ours, but with another start time: the pid was reused, the host is gone.
    write_file(dir.path() / "sidecar.pid.d" / (crashed + ".pid"),
               "123 " + crashed + " " + std::to_string(::getpid()) + " " + std::to_string(own_start_us() + 1));

    // A second copy of the application, alive, sharing the data directory.
    const std::string live = sidecar::random_hex(16);
    const fs::path live_record = dir.path() / "sidecar.pid.d" / (live + ".pid");
    write_file(live_record, "456 " + live + " " + std::to_string(::getpid()) + " " + std::to_string(own_start_us()));

    // A crashed run whose service is gone already, a bad record, and this run's own record.
    const std::string gone = sidecar::random_hex(16);
    const fs::path gone_record = dir.path() / "sidecar.pid.d" / (gone + ".pid");
    write_file(gone_record, "789 " + gone + " 999999 0");
    const fs::path bad_record = dir.path() / "sidecar.pid.d" / "zz.pid";
    write_file(bad_record, "not a pid");
    const fs::path not_a_record = dir.path() / "sidecar.pid.d" / "notes.txt";
    write_file(not_a_record, "hello");
    // Unlike the live copy's record, this one must be passed over without an event, which is why
    // only three actions are expected below.
    orphan::write(dir.path(), 1);
    const fs::path own = orphan::record_path(dir.path(), id::run_id::RUN());

    // The image path fits none of the processes here, so the two sleeps have to be found by their
    // tag.
    orphan::cleanup(dir.path(), {"/nowhere/sonvex-ornit-sidecar"}, fast);

    EXPECT_TRUE(sidecar_test::tagged(crashed + ".0").empty());
    EXPECT_FALSE(fs::exists(dir.path() / "sidecar.pid.d" / (crashed + ".pid")));
    EXPECT_TRUE(fs::exists(live_record));
    EXPECT_FALSE(fs::exists(gone_record));
    EXPECT_FALSE(fs::exists(bad_record));
    EXPECT_TRUE(fs::exists(not_a_record));
    EXPECT_TRUE(fs::exists(own));

    // Keyed by the pid written in the record. The count beside it is the number of processes
    // stopped, so 123 goes with 2 although the record names one pid.
    std::map<std::int64_t, std::pair<std::string, std::int64_t>> actions;
    for (const auto& r : rec.events("orphan.recovered"))
        actions[*sidecar_test::int_field(r, "pid")] = {sidecar_test::text_field(r, "action"),
                                                       *sidecar_test::int_field(r, "processes")};
    EXPECT_EQ(actions[123], std::make_pair(std::string("killed"), std::int64_t(2)));
    EXPECT_EQ(actions[456], std::make_pair(std::string("skipped_live"), std::int64_t(0)));
    EXPECT_EQ(actions[789], std::make_pair(std::string("pidfile_cleared"), std::int64_t(0)));
    // Looking up a missing key with [] adds it, so the lines above reveal a missing pid and this
    // one reveals an extra one.
    EXPECT_EQ(actions.size(), 3u);
    EXPECT_EQ(rec.events("orphan.pidfile_error").size(), 1u);
    auto lines = rec.console();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[orphan] pid file unreadable: \"not a pid\""), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[orphan] killed 2 leftover sidecar process(es) of run " + crashed),
              lines.end());
}

TEST(OrphanRecord, HostProgramsAreTheRunningOneAndBothEditions) {
    const fs::path self = orphan::running_program();
    ASSERT_FALSE(self.empty());
    // A program counts as a host if it is the running one or if its file name is that of an
    // edition, in any folder. The name must match in full, so the service's own executable is
    // refused.
    EXPECT_TRUE(orphan::is_host_program(self, self));
    EXPECT_TRUE(orphan::is_host_program("/opt/bundle/sonvex-ornit", self));
    EXPECT_TRUE(orphan::is_host_program("/old/place/sonvex-plenda", self));
    EXPECT_FALSE(orphan::is_host_program("/usr/lib/systemd/systemd", self));
    EXPECT_FALSE(orphan::is_host_program("/opt/bundle/sonvex-ornit-sidecar", self));
    EXPECT_TRUE(orphan::is_live_host(static_cast<std::uint32_t>(::getpid()), self));
    EXPECT_FALSE(orphan::is_live_host(1, self));
    EXPECT_FALSE(orphan::is_live_host(0, self));
}

TEST(OrphanCleanup, UnreadableRecordStaysInPlace) {
    TempDir dir;
    const fs::path rec_path = dir.path() / "sidecar.pid.d" / "bin.pid";
    // These bytes cannot occur in UTF-8. Text that can be read but holds no pid is deleted, as the
    // test above shows, while this file has to stay.
    write_file(rec_path, "12 \xff\xfe");
    orphan::cleanup(dir.path(), {}, fast);
    EXPECT_TRUE(fs::exists(rec_path));
}

TEST(OrphanCleanup, LegacyRecordKillsOnlyAnAbandonedServiceOfThisBundle) {
    TempDir dir;
    // The "bundle's" executable: a copy of sleep in a folder of its own name.
    const fs::path exe = sidecar::sidecar_in(dir.path() / "binaries", "sonvex-ornit-sidecar");
    fs::create_directories(exe.parent_path());
    fs::copy_file("/usr/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    const auto images = orphan::orphan_images(exe);

    // The running copy of the executable whose parent is `parent` (any parent when 0).
    auto copy_under = [&](std::uint32_t parent) {
        std::uint32_t found = 0;
        sidecar_test::eventually([&] {
            for (const auto& p : id::scan()) {
                auto info = id::proc_info(p.pid);
                if (id::exec_path(p.pid) == exe.string() && info && !info->zombie && (parent == 0 || info->ppid == parent))
                    found = p.pid;
            }
            return found != 0;
        });
        return found;
    };
    // Abandoned: its parent is gone, so it was re-parented (to pid 1, or to the session's
    // sub-reaper on a systemd desktop); no marker; our executable.
    pid_t shell = sidecar_test::spawn_shell("'" + exe.string() + "' 30 & exit 0");
    // Once the shell is gone its child has a new parent, so the verdict below sees the final
    // state.
    sidecar_test::reap(shell);
    const std::uint32_t abandoned = copy_under(0);
    ASSERT_NE(abandoned, 0u);
    // No value means that the process may be ended; otherwise the text gives the reason for
    // leaving it alone.
    EXPECT_FALSE(orphan::legacy_verdict(abandoned, images));

    // Whose parent is alive but is no host of ours (a shell, a sub-reaper): abandoned all the same.
    pid_t keeper = sidecar_test::spawn_shell("'" + exe.string() + "' 30 & wait");
    // The parent has to be given, since the first copy is still running from the same path.
    const std::uint32_t kept = copy_under(static_cast<std::uint32_t>(keeper));
    ASSERT_NE(kept, 0u);
    EXPECT_FALSE(orphan::legacy_verdict(kept, images));
    ::kill(static_cast<pid_t>(kept), SIGKILL);
    // Killing the copy ends the shell's wait, so the shell exits and can be reaped.
    sidecar_test::reap(keeper);

    // Some other program whose parent, a host of ours (this very program), is alive.
    pid_t other = sidecar_test::spawn_shell("exec sleep 30");
    // The exec replaces the shell under the same pid, so this waits until the path is that of
    // sleep.
    ASSERT_TRUE(sidecar_test::eventually([&] { return id::exec_path(other) == "/usr/bin/sleep"; }));
    EXPECT_EQ(orphan::legacy_verdict(other, images),
              "not an orphan: its parent is alive (started from /usr/bin/sleep)");
    EXPECT_EQ(orphan::legacy_verdict(999999, images), "not running (or not readable)");

    Recorded rec;
    // The older form lies directly in the data directory and holds a bare pid.
    write_file(dir.path() / "sidecar.pid", std::to_string(abandoned));
    orphan::cleanup(dir.path(), images, fast);
    EXPECT_FALSE(fs::exists(dir.path() / "sidecar.pid"));
    // The copy is no child of this test and cannot be reaped here, so the test watches until it
    // has stopped running.
    EXPECT_TRUE(sidecar_test::eventually([&] { return !sidecar_test::running(abandoned); }));
    auto recs = rec.events("orphan.recovered");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(sidecar_test::text_field(recs[0], "action"), "killed");

    write_file(dir.path() / "sidecar.pid", std::to_string(other));
    orphan::cleanup(dir.path(), images, fast);
    // The record goes although its process is spared, so the next start does not have to judge it
    // again.
    EXPECT_FALSE(fs::exists(dir.path() / "sidecar.pid"));
    EXPECT_TRUE(sidecar_test::running(other));
    ::kill(other, SIGKILL);
    sidecar_test::reap(other);
}

}  // namespace
