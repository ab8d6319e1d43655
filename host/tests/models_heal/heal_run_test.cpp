// The heal run end to end against a signed feed on 127.0.0.1: the phases it publishes, the lock
// shared with other processes, the sweep of earlier runs' leftovers, the swap and its faults, the
// disk rule, progress throttling under a fake clock, and cancellation with a later resume.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "heal_fixture.h"
#include "models_heal/heal_install.h"

namespace {

using namespace heal_test;
using models_heal::HealSnapshot;
using std::chrono::milliseconds;

// The partial archive sits beside the models folder and carries the version in its name, so a run
// can tell its own resumable file from one of another version. Its ".etag" companion shares the
// name and is kept and removed along with it.
const std::string kDownload = "models.download-sonvex-models-v1.tar.gz";

struct HealRun : HealFixture {};

TEST_F(HealRun, MissingModelsAreHealedThroughEveryPhase) {
    publish(honest_files());
    auto outcome = heal();
    ASSERT_TRUE(outcome.healed) << outcome.error;
    EXPECT_EQ(outcome.debug_text(), "Healed");
    EXPECT_EQ(phases(), (std::vector<HealPhase>{HealPhase::Checking, HealPhase::Downloading, HealPhase::Verifying,
                                                HealPhase::Installing, HealPhase::Done}));
    // A healthy run offers no retry and carries no error in any snapshot. Byte counts belong to
    // the Downloading phase alone, so a reader must not expect them elsewhere.
    for (const auto& s : snapshots) {
        EXPECT_FALSE(s.can_retry);
        EXPECT_FALSE(s.error.has_value());
        if (s.phase == HealPhase::Downloading) {
            EXPECT_EQ(s.total_bytes, fs::file_size(feed_dir / kArchiveName));
        } else {
            EXPECT_FALSE(s.downloaded_bytes.has_value());
        }
    }
    // The whole tree is compared, with folders as keys ending in a slash, so a missing file and a
    // stray one both fail here.
    auto got = listing(stable);
    EXPECT_EQ(got, (std::map<std::string, std::string>{{kRequired, "{\"model\": \"new\"}"},
                                                       {"extra/", ""},
                                                       {"extra/notes.txt", "notes of the new set"},
                                                       {".sonvex-models-version", "sonvex-models-v1"}}));
    EXPECT_EQ(models_heal::check(shipped, stable), models_heal::ModelsCheck::Current);
    // Only the lock and the accepted serial remain beside the models.
    std::set<std::string> beside;
    for (const auto& e : fs::directory_iterator(data)) beside.insert(e.path().filename().string());
    EXPECT_EQ(beside, (std::set<std::string>{"models", "models.heal.lock", "models.serial-sonvex-models-v1"}));
    // The service is stopped once even though there was no old set to replace.
    EXPECT_EQ(stops, 1);
}

TEST_F(HealRun, StaleModelsAreReplacedAndTheServiceIsStoppedOnlyOnceTheNewSetIsMarked) {
    install_stale();
    publish(honest_files());
    // The hook runs inside heal(), between marking the staging folder and the swap. Staging is
    // named after the process id, and the run happens in this process, so getpid() finds it.
    on_stop = [this] {
        // At the stop the new set is complete and marked in staging; the old one still serves.
        const fs::path staging = data / ("models.staging-" + std::to_string(::getpid()));
        EXPECT_EQ(read_file(staging / ".sonvex-models-version"), "sonvex-models-v1");
        EXPECT_EQ(read_file(staging / kRequired), "{\"model\": \"new\"}");
        EXPECT_EQ(read_file(stable / kRequired), "{\"model\": \"old\"}");
    };
    auto outcome = heal();
    ASSERT_TRUE(outcome.healed) << outcome.error;
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(read_file(stable / kRequired), "{\"model\": \"new\"}");
    // Copying the new files over the old folder would leave this one behind. The swap replaces the
    // folder as a whole.
    EXPECT_FALSE(fs::exists(stable / "old-only.txt"));
    for (const auto& e : fs::directory_iterator(data)) {
        std::string name = e.path().filename().string();
        EXPECT_FALSE(name.starts_with("models.staging-") || name.starts_with("models.old-")) << name;
    }
}

TEST_F(HealRun, ShippedOrCurrentModelsFoundAfterTheLockEndTheRunWithoutARequest) {
    // Nothing is published to the feed here, so the run can only succeed by accepting the folder
    // as it stands. The version marker written next is what makes it current; the model itself is
    // a bare "{}".
    write_file(stable / kRequired, "{}");
    write_file(stable / ".sonvex-models-version", "sonvex-models-v1");
    auto outcome = heal();
    ASSERT_TRUE(outcome.healed);
    EXPECT_EQ(phases(), (std::vector<HealPhase>{HealPhase::Checking, HealPhase::Done}));
    EXPECT_TRUE(server.requests().empty());
}

// Another process's lock: a second open file description of the lock file.
class OtherHolder {
public:
    // O_CREAT matters because the holder usually comes before the run that would otherwise create
    // the lock file.
    explicit OtherHolder(const fs::path& lock) : fd_(::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)) {
        // flock ties the lock to the open file description, not to the process, so this holder
        // conflicts with the run even though both live in one process. LOCK_NB makes a lock that
        // is already taken show up as ok() being false instead of hanging the test.
        ok_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~OtherHolder() { release(); }
    bool ok() const { return ok_; }
    // Closing the only descriptor of this description drops the lock. Setting fd_ to -1 makes a
    // second call harmless, which the destructor relies on after an explicit release.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    // Negative when the open failed or after release().
    int fd_;
    bool ok_ = false;
};

TEST_F(HealRun, ARunThatWaitsForAnotherProcessFindsItsModelsAndFetchesNothing) {
    // A full, valid set is on offer, so the empty request list below shows that the run chose not
    // to fetch it.
    publish(honest_files());
    OtherHolder other(data / "models.heal.lock");
    ASSERT_TRUE(other.ok());
    std::thread finisher([&] {
        // The other process heals meanwhile, then lets go of the lock.
        std::this_thread::sleep_for(milliseconds(150));
        // The model goes in before the marker and the lock is released last, so the waiting run
        // finds a complete set as soon as it gets the lock.
        write_file(stable / kRequired, "{\"model\": \"theirs\"}");
        write_file(stable / ".sonvex-models-version", "sonvex-models-v1");
        other.release();
    });
    auto outcome = heal();
    // Joined before the first ASSERT, because a failing ASSERT returns from the test and
    // destroying a thread that is still joinable ends the process.
    finisher.join();
    ASSERT_TRUE(outcome.healed) << outcome.error;
    EXPECT_EQ(phases(), (std::vector<HealPhase>{HealPhase::Checking, HealPhase::Waiting, HealPhase::Done}));
    // The raw snapshots are counted: Waiting is announced once, however long the other process
    // keeps the lock.
    EXPECT_EQ(std::count_if(snapshots.begin(), snapshots.end(),
                            [](const HealSnapshot& s) { return s.phase == HealPhase::Waiting; }),
              1);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(read_file(stable / kRequired), "{\"model\": \"theirs\"}");
}

TEST_F(HealRun, CancelWhileWaitingForTheLockEndsTheRun) {
    install_stale();
    // This lock is held until the test ends, so only the cancel can end the wait.
    OtherHolder other(data / "models.heal.lock");
    ASSERT_TRUE(other.ok());
    std::thread canceller([&] {
        std::this_thread::sleep_for(milliseconds(100));
        cancel->store(true);
    });
    auto outcome = heal();
    canceller.join();
    ASSERT_FALSE(outcome.healed);
    // A cancel during the wait has its own wording; one during the transfer reads "download
    // cancelled". The stale set installed above is why the last phase is Degraded and not Failed.
    EXPECT_EQ(outcome.error, "model download cancelled");
    EXPECT_EQ(phases(), (std::vector<HealPhase>{HealPhase::Checking, HealPhase::Waiting, HealPhase::Degraded}));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HealRun, TheSweepClearsEarlierRunsAndPutsBackModelsLeftAsideWhenTheStableFolderIsGone) {
    write_file(data / "models.staging-77" / "half.bin", "half");
    // This aside folder lacks the required model file, so it is deleted and not restored. The one
    // numbered 80 has the file and becomes the stable folder.
    write_file(data / "models.old-78" / "stale.bin", "no models here");
    // An archive of another version is of no use to this build and goes, while the current
    // version's partial file and its etag stay for a resume.
    write_file(data / "models.download-sonvex-models-v0.tar.gz", "older version");
    write_file(data / kDownload, "resume me");
    write_file(data / (kDownload + ".etag"), "\"t\"");
    // The models.tmp- prefix belongs to other code, so the sweep must leave it alone.
    write_file(data / "models.tmp-79" / "migration.bin", "not the heal's");
    write_file(data / "models.old-80" / kRequired, "{\"model\": \"aside\"}");

    // There is no stable folder yet, and the result is true because an aside folder was put back.
    // The second sweep below restores nothing and returns false.
    EXPECT_TRUE(models_heal::sweep(data, stable));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(data)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"models", kDownload, kDownload + ".etag", "models.tmp-79"}));
    EXPECT_EQ(read_file(stable / kRequired), "{\"model\": \"aside\"}");

    // With a stable folder in place an aside folder is only a leftover.
    write_file(data / "models.old-81" / kRequired, "{\"model\": \"aside again\"}");
    // This aside folder does hold the required file, yet it is deleted because the stable folder
    // exists. The stable content stays as the first sweep left it.
    EXPECT_FALSE(models_heal::sweep(data, stable));
    EXPECT_FALSE(fs::exists(data / "models.old-81"));
    EXPECT_EQ(read_file(stable / kRequired), "{\"model\": \"aside\"}");
}

TEST_F(HealRun, ARunEndedBetweenTheSwapStepsLosesNothingAndTheNextRunInstalls) {
    // What a crash between moving the old folder aside and moving the new one in leaves behind.
    write_file(data / "models.old-4242" / kRequired, "{\"model\": \"old\"}");
    // The older marker makes the restored set stale, so the later online run has something to
    // install.
    write_file(data / "models.old-4242" / ".sonvex-models-version", "sonvex-models-v0");
    // The leftover staging folder has the new model but no version marker. It must not be taken
    // for a finished set, and the offline run ends with the old model in place.
    write_file(data / "models.staging-4242" / kRequired, "{\"model\": \"new\"}");
    publish(honest_files());
    // The feed fails at the manifest, so whatever is in the stable folder after this run came from
    // the sweep and not from a download.
    manifest_status = 500;
    auto offline = heal();
    ASSERT_FALSE(offline.healed);
    EXPECT_TRUE(offline.error.starts_with("model server returned 500 Internal Server Error for ")) << offline.error;
    // The stable folder did not exist when the run began, so a true value means the sweep put the
    // old folder back before the run judged what was left.
    EXPECT_TRUE(offline.stale_present) << "the old models are back in place";
    EXPECT_EQ(snapshots.back().phase, HealPhase::Degraded);
    EXPECT_EQ(read_file(stable / kRequired), "{\"model\": \"old\"}");

    // Without a forced status the feed answers normally again.
    manifest_status.reset();
    auto online = heal();
    ASSERT_TRUE(online.healed) << online.error;
    EXPECT_EQ(read_file(stable / kRequired), "{\"model\": \"new\"}");
}

TEST_F(HealRun, SwapFaultsRollBackOrFailAsTheStableFolderStood) {
    struct Case {
        const char* name;
        // fail_move_in makes the step that brings the new folder in fail. no_exchange forces the
        // route of two renames: old folder aside, then new folder in.
        models_heal::SwapFaults faults;
        // Whether an old set is installed first. On a failed swap this decides the last phase:
        // Degraded when old models remain, Failed when there are none.
        bool stale;
        bool healed;
        HealPhase last;
    } cases[] = {
        {"exchange fails", {.fail_move_in = true}, true, false, HealPhase::Degraded},
        {"second rename fails and the old folder comes back", {.no_exchange = true, .fail_move_in = true}, true, false,
         HealPhase::Degraded},
        {"two renames where the file system cannot exchange", {.no_exchange = true}, true, true, HealPhase::Done},
        {"no stable folder and the rename fails", {.fail_move_in = true}, false, false, HealPhase::Failed},
    };
    publish(honest_files());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own state, since the case before may have left an old set, a
        // new one or no folder at all.
        fs::remove_all(stable);
        if (c.stale) install_stale();
        // Taken before the run so that a failed swap can be shown to change nothing. With two
        // renames the old folder has already been moved aside when the second one fails, so
        // equality there proves it was moved back.
        const auto before = listing(stable);
        auto outcome = heal(c.faults);
        EXPECT_EQ(outcome.healed, c.healed) << outcome.error;
        EXPECT_EQ(snapshots.back().phase, c.last);
        if (!c.healed) {
            EXPECT_EQ(outcome.error, "could not move new models into place: Input/output error");
            EXPECT_EQ(listing(stable), before);
        } else {
            EXPECT_EQ(read_file(stable / kRequired), "{\"model\": \"new\"}");
        }
        // Neither a staging folder nor an aside folder may outlive a run, whether it healed,
        // rolled back or failed.
        for (const auto& e : fs::directory_iterator(data)) {
            std::string name = e.path().filename().string();
            EXPECT_FALSE(name.starts_with("models.staging-") || name.starts_with("models.old-")) << name;
        }
    }
}

TEST_F(HealRun, AFailedInstallKeepsTheVerifiedArchiveForTheNextRunAndABadSignatureDiscardsIt) {
    install_stale();
    publish(honest_files());
    // The fault strikes after the archive was downloaded and verified, so the file is still good
    // and is kept.
    ASSERT_FALSE(heal({.fail_move_in = true}).healed);
    EXPECT_TRUE(fs::exists(data / kDownload));
    EXPECT_EQ(archive_requests().size(), 1u);
    ASSERT_TRUE(heal().healed);
    EXPECT_EQ(archive_requests().size(), 1u) << "the kept archive was re-hashed, not fetched again";
    // Once the set is installed the archive has served its purpose and is removed.
    EXPECT_FALSE(fs::exists(data / kDownload));

    // An archive signed by another key: refused after the download, which is then deleted.
    fs::remove_all(stable);
    install_stale();
    KeyPair other = make_keys(dir / "keys", "other");
    publish(honest_files("foreign"), "plain", std::nullopt, std::nullopt, &other);
    auto refused = heal();
    ASSERT_FALSE(refused.healed);
    EXPECT_TRUE(refused.error.starts_with("model signature does not support streaming verification: ")) << refused.error;
    // The old models are still installed, so a refused archive leaves the run Degraded.
    EXPECT_EQ(phases().back(), HealPhase::Degraded);
    EXPECT_FALSE(fs::exists(data / kDownload));
    // The etag goes with the archive, so nothing of the refused download is left to resume.
    EXPECT_FALSE(fs::exists(data / (kDownload + ".etag")));
    EXPECT_EQ(read_file(stable / kRequired), "{\"model\": \"old\"}");
}

TEST_F(HealRun, TheDiskRuleRefusesBeforeDownloadingAndIsSkippedWhenSpaceIsUnknown) {
    publish(honest_files());
    const std::uint64_t archive = fs::file_size(feed_dir / kArchiveName);
    std::uint64_t unpacked = 0;
    // The unpacked size is the sum of the file contents. The space needed is this, plus the
    // archive, plus a fixed headroom, since archive and unpacked files lie on the disk together.
    for (const auto& [name, content] : honest_files().entries) unpacked += content.size();
    const std::uint64_t need = archive + unpacked + models_heal::HEAL_HEADROOM;

    auto hooks = quick_hooks();
    // One byte short of the need is refused, and exactly the need is enough further down, which
    // pins the comparison on both sides.
    hooks.free_disk = [need](const fs::path&) { return std::optional<std::uint64_t>(need - 1); };
    auto refused = heal({}, hooks);
    ASSERT_FALSE(refused.healed);
    EXPECT_EQ(refused.error, models_heal::heal_disk_message(need, need - 1));
    // The refusal comes before any archive request, so no part of the download is wasted.
    EXPECT_TRUE(archive_requests().empty());
    // Sizes are shown in decimal gigabytes with one digit: 3,573,741,824 bytes is 3.57 and shows
    // as 3.6. Dividing by 2^30 would give 3.3.
    EXPECT_EQ(models_heal::heal_disk_message(3'573'741'824, 1'200'000'000),
              "Not enough free disk space to restore the sound-matching models: about 3.6 GB free is needed, 1.2 GB "
              "is available. Free up space and try again.");

    hooks.free_disk = [need](const fs::path&) { return std::optional<std::uint64_t>(need); };
    EXPECT_TRUE(heal({}, hooks).healed);
}

TEST_F(HealRun, ProgressIsPublishedFirstThenAtMostEvery200MsAndAlwaysAtTheTotal) {
    Files big = honest_files();
    // Pseudo-random bytes barely compress, so the archive stays near 1.5 MB and arrives in about
    // 23 pieces of 64 KiB.
    big.entries.push_back({"weights.bin", pseudo_random(1'500'000, 11)});
    publish(big);
    const std::uint64_t total = fs::file_size(feed_dir / kArchiveName);
    archive_drip = milliseconds(1);
    archive_drip_bytes = 64 * 1024;  // many chunks

    // A clock that never moves: only the first report and the one at the total go out.
    auto hooks = quick_hooks();
    const auto t0 = std::chrono::steady_clock::now();
    // With time standing still the 200 ms interval never passes, so any report beyond the first
    // must come from reaching the total.
    hooks.now = [t0] { return t0; };
    ASSERT_TRUE(heal({}, hooks).healed);
    std::vector<std::uint64_t> counts;
    for (const auto& s : snapshots) {
        if (s.phase == HealPhase::Downloading) counts.push_back(*s.downloaded_bytes);
    }
    ASSERT_EQ(counts.size(), 2u);
    // The first report goes out before the transfer is complete, so the two counts are not the
    // same report twice.
    EXPECT_LT(counts[0], total);
    EXPECT_EQ(counts[1], total);

    // A clock that moves 250 ms per look: every report goes out.
    fs::remove_all(stable);
    // The count is shared through a pointer because the hook is a copy of the lambda; all copies
    // advance the number the test reads at the end.
    auto tick = std::make_shared<int>(0);
    // Look number n, counted from 0, returns t0 plus 250 ms times n, so two looks in a row are
    // always further apart than the 200 ms limit.
    hooks.now = [t0, tick] { return t0 + milliseconds(250) * (*tick)++; };
    ASSERT_TRUE(heal({}, hooks).healed);
    std::size_t published = 0;
    for (const auto& s : snapshots) published += s.phase == HealPhase::Downloading;
    // Equality shows that the clock is read once per report and that each reading led to a
    // published snapshot.
    EXPECT_EQ(published, static_cast<std::size_t>(*tick));
    EXPECT_GT(published, 2u);
}

TEST_F(HealRun, CancelDuringASlowDownloadEndsPromptlyAndTheNextRunResumesFromThePartialFile) {
    Files big = honest_files();
    big.entries.push_back({"weights.bin", pseudo_random(400'000, 5)});
    publish(big);
    archive_drip = milliseconds(20);
    archive_drip_bytes = 4096;  // about 2 s for the whole archive

    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller;
    bool asked = false;
    auto hooks = quick_hooks();
    models_heal::HealOutcome outcome;
    snapshots.clear();
    // run_heal is called directly because the cancel has to depend on the byte count in a
    // snapshot.
    outcome = models_heal::run_heal(
        context(),
        [&](const HealSnapshot& s) {
            snapshots.push_back(s);
            // Waiting for more than 20,000 bytes makes sure there is something to resume from. The
            // flag lets this happen once, since assigning to a thread that is still joinable would
            // end the process.
            if (s.phase == HealPhase::Downloading && *s.downloaded_bytes > 20'000 && !asked) {
                asked = true;
                canceller = std::thread([&] {
                    cancelled_at = std::chrono::steady_clock::now();
                    cancel->store(true);
                });
            }
        },
        [] {}, hooks);
    const auto ended = std::chrono::steady_clock::now();
    // The join also makes cancelled_at, which the other thread writes, ready to be read here. The
    // end time was taken before it, so the join does not count towards the delay.
    canceller.join();
    ASSERT_TRUE(asked);
    ASSERT_FALSE(outcome.healed);
    EXPECT_EQ(outcome.error, "download cancelled");
    // No models were installed before this run, so the end is Failed and not Degraded, and the
    // user may try again.
    EXPECT_EQ(snapshots.back().phase, HealPhase::Failed);
    EXPECT_TRUE(snapshots.back().can_retry);
    EXPECT_LT(ended - cancelled_at, std::chrono::seconds(2));
    const std::uint64_t partial = fs::file_size(data / kDownload);
    EXPECT_GT(partial, 0u);
    EXPECT_TRUE(fs::exists(data / (kDownload + ".etag")));

    // Both runs share the flag, so leaving it set would cancel the second one too.
    cancel->store(false);
    archive_drip = milliseconds(0);
    ASSERT_TRUE(heal({}, hooks).healed);
    auto ranges = archive_requests();
    ASSERT_EQ(ranges.size(), 2u);
    // Each recorded request is represented by its range: empty for a fetch from the start,
    // "bytes=N-" for a resume.
    EXPECT_EQ(ranges[0], "");
    EXPECT_TRUE(ranges[1].starts_with("bytes=")) << ranges[1];
    // The number begins after the six characters of "bytes=", and stoull stops at the dash. The
    // resume must not start before the bytes already on disk.
    EXPECT_GE(std::stoull(ranges[1].substr(6)), partial);
    // The file was pieced together from two transfers, so comparing its full content shows that
    // they join without a gap or overlap.
    EXPECT_EQ(read_file(stable / "weights.bin"), big.entries.back().second);
}

TEST_F(HealRun, ACancelAfterTheDownloadChangesNothing) {
    // Pressed while the archive's signature is checked, while it is unpacked, or as the service is
    // stopped before the swap: the run goes on to the end all the same.
    struct Press {
        const char* when;
        std::optional<HealPhase> phase;  // none: inside the stop
    };
    for (const Press& press : {Press{"verifying", HealPhase::Verifying}, Press{"installing", HealPhase::Installing},
                               Press{"stopping the service", std::nullopt}}) {
        SCOPED_TRACE(press.when);
        fs::remove_all(stable);
        // The press before this one left the flag set, which would otherwise cancel this run while
        // a cancel still counts.
        cancel->store(false);
        publish(honest_files());
        snapshots.clear();
        auto outcome = models_heal::run_heal(
            context(),
            [&](const HealSnapshot& s) {
                snapshots.push_back(s);
                // An empty optional equals no phase, so in the third case the flag is set only by
                // the stop callback below.
                if (press.phase == s.phase) cancel->store(true);
            },
            [&] {
                if (!press.phase) cancel->store(true);
            },
            quick_hooks());
        ASSERT_TRUE(outcome.healed) << outcome.error;
        EXPECT_EQ(snapshots.back().phase, HealPhase::Done);
        EXPECT_EQ(models_heal::check(shipped, stable), models_heal::ModelsCheck::Current);
    }
}

TEST(HealSnapshotJson, AbsentValuesAreLeftOutAndKeysKeepTheirOrder) {
    // Unset values are left out altogether and not written as null. The text is compared as a
    // whole, so the key order counts too.
    EXPECT_EQ(HealSnapshot::at(HealPhase::Idle).to_json().dump(),
              R"({"phase":"idle","modelsVersion":"sonvex-models-v1","canRetry":false})");
    HealSnapshot s = HealSnapshot::at(HealPhase::Downloading);
    s.downloaded_bytes = 10;
    s.total_bytes = 20;
    EXPECT_EQ(s.to_json().dump(),
              R"({"phase":"downloading","modelsVersion":"sonvex-models-v1","downloadedBytes":10,"totalBytes":20,"canRetry":false})");
    // A build without a download source offers no retry, since trying again could not succeed.
    EXPECT_EQ(models_heal::no_download_snapshot().to_json().dump(),
              R"({"phase":"failed","modelsVersion":"sonvex-models-v1","error":"This build has no update endpoint )"
              R"(configured, so the sound-matching models cannot be downloaded. Reinstall from the full installer.",)"
              R"("canRetry":false})");
}

TEST(HealOutcomeText, FailedCarriesTheEscapedErrorAndWhetherStaleModelsRemain) {
    EXPECT_EQ(models_heal::HealOutcome::ok().debug_text(), "Healed");
    // The error is a quoted word, one backslash and a line break. In the raw string each of them
    // appears in its escaped form, so the result stays on one line.
    EXPECT_EQ(models_heal::HealOutcome::failed("say \"no\"\\\n", true).debug_text(),
              R"(Failed { error: "say \"no\"\\\n", stale_present: true })");
}

TEST(HealLimits, SizeCapSaturatesAndFaultSwitchesParse) {
    // The results fit size * 11 / 10 with the product held at the maximum: 1000 gives 11000 / 10 =
    // 1100, and 9 gives 99 / 10 = 9. For the largest value the product stops at the maximum, and
    // the division leaves a tenth of it.
    EXPECT_EQ(models_heal::size_cap(1000), 1100u);
    EXPECT_EQ(models_heal::size_cap(9), 9u);
    EXPECT_EQ(models_heal::size_cap(std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::uint64_t>::max() / 10);
    // Switches are separated by commas and combine; a name that is not known sets nothing.
    auto f = models_heal::swap_faults_from("no-exchange,swap-rename");
    EXPECT_TRUE(f.no_exchange && f.fail_move_in && !f.crash_after_aside);
    f = models_heal::swap_faults_from("swap-crash");
    EXPECT_TRUE(f.crash_after_aside && !f.fail_move_in);
    f = models_heal::swap_faults_from("anything else");
    EXPECT_FALSE(f.no_exchange || f.fail_move_in || f.crash_after_aside);
}

}  // namespace
