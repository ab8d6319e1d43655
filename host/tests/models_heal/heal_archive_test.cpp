// A heal run against signed archives that must not be installed: hostile entries, entries past the
// size cap, files the manifest promises but the archive lacks. Each ends the run with its message,
// degraded while the stale models are still in place and failed when there are none; nothing is
// written outside the staging folder and the stable folder is left exactly as it was.
#include "heal_fixture.h"

namespace {

using namespace heal_test;

// The heal's own files beside the models, which a failed run may leave for the next one.
void drop_heal_files(std::map<std::string, std::string>& l) {
    std::erase_if(l, [](const auto& kv) {
        const std::string& p = kv.first;
        return p == "data/models.heal.lock" || p.starts_with("data/models.serial-") ||
               p.starts_with("data/models.download-");
    });
}

struct HealArchives : HealFixture {};

TEST_F(HealArchives, HostileArchivesAreRefusedAndLeaveEverythingOutsideStagingAsItWas) {
    struct Case {
        const char* tar_case;
        std::string error;
    } cases[] = {
        {"dotdot", "archive entry '../escaped.txt' has an unsafe path"},
        {"absolute", "archive entry '/sonvex-tar-test-absolute.txt' has an unsafe path"},
        {"symlink", "archive contains a disallowed entry type (Symlink) — refusing to unpack"},
        {"hardlink", "archive contains a disallowed entry type (Link) — refusing to unpack"},
        {"marker", "archive illegally contains a version marker — refusing"},
        {"pax-dotdot", "archive entry '../pax-escaped.txt' has an unsafe path"},
    };
    install_stale();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tar_case);
        publish(honest_files(), c.tar_case);
        auto before = listing(top);
        drop_heal_files(before);
        auto outcome = heal();
        ASSERT_FALSE(outcome.healed);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_TRUE(outcome.stale_present);
        ASSERT_FALSE(snapshots.empty());
        EXPECT_EQ(snapshots.back().phase, HealPhase::Degraded);
        EXPECT_EQ(snapshots.back().error, c.error);
        EXPECT_TRUE(snapshots.back().can_retry);
        EXPECT_EQ(phases().back(), HealPhase::Degraded);
        EXPECT_EQ(stops, 0) << "the service is never stopped for an archive that is not installed";
        // The staging folder is gone, and everything else (the stable folder included) is as it was.
        auto after = listing(top);
        drop_heal_files(after);
        EXPECT_EQ(after, before);
        EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
        EXPECT_FALSE(fs::exists(dir / "pax-escaped.txt"));
        EXPECT_FALSE(fs::exists("/sonvex-tar-test-absolute.txt"));
        // A refused install keeps the verified download for the next run.
        EXPECT_TRUE(fs::exists(data / ("models.download-" + std::string(models_heal::MODELS_VERSION) + ".tar.gz")));
    }
}

TEST_F(HealArchives, WithoutStaleModelsARefusedArchiveIsAFailureAndNoStableFolderAppears) {
    publish(honest_files(), "symlink");
    auto outcome = heal();
    ASSERT_FALSE(outcome.healed);
    EXPECT_FALSE(outcome.stale_present);
    EXPECT_EQ(snapshots.back().phase, HealPhase::Failed);
    EXPECT_TRUE(snapshots.back().can_retry);
    EXPECT_FALSE(fs::exists(stable));
    EXPECT_EQ(outcome.debug_text(),
              "Failed { error: \"archive contains a disallowed entry type (Symlink) — refusing to unpack\", "
              "stale_present: false }");
}

TEST_F(HealArchives, TheSizeCapIsTenPercentOverTheDeclaredSizeExactlyAndNotOneByteMore) {
    // Declared 1,000 bytes: the cap is 1,100. The model file plus filler make the archive's total.
    const std::string model = "{\"model\": \"capped\"}";
    auto files_totalling = [&](std::uint64_t total) {
        return Files{{{kRequired, model}, {"filler.bin", std::string(total - model.size(), 'x')}}};
    };
    const std::vector<std::pair<std::string, std::uint64_t>> listed{{kRequired, model.size()}};

    install_stale();
    publish(files_totalling(1101), "plain", listed, 1000);
    auto before = listing(stable);
    auto over = heal();
    ASSERT_FALSE(over.healed);
    EXPECT_EQ(over.error, "archive unpacks past the declared size cap (1100 bytes) — refusing");
    EXPECT_EQ(snapshots.back().phase, HealPhase::Degraded);
    EXPECT_EQ(listing(stable), before);

    publish(files_totalling(1100), "plain", listed, 1000);
    auto exact = heal();
    ASSERT_TRUE(exact.healed) << exact.error;
    EXPECT_EQ(read_file(stable / kRequired), model);
    EXPECT_EQ(fs::file_size(stable / "filler.bin"), 1100 - model.size());
}

TEST_F(HealArchives, LongNamesFromGnuAndPaxRecordsAreInstalledUnderTheirFullPath) {
    publish(honest_files(), "long-name", std::nullopt, 10'000);
    auto outcome = heal();
    ASSERT_TRUE(outcome.healed) << outcome.error;
    EXPECT_EQ(read_file(stable / "deep" / (std::string(150, 'n') + ".bin")), "long");
    EXPECT_EQ(models_dir::read_marker(stable), std::string(models_heal::MODELS_VERSION));
}

TEST_F(HealArchives, TheArchiveMustHoldWhatTheManifestListsAndTheManifestWhatThisBuildNeeds) {
    const Files files = honest_files();
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::uint64_t>> listed;
        std::string error;
        bool prefix_only = false;  // the found size of a folder is the file system's
    } cases[] = {
        {"a listed file is absent",
         {{kRequired, files.entries[0].second.size()}, {"absent.bin", 3}},
         "model file 'absent.bin' missing after unpack"},
        {"a listed file has another size",
         {{kRequired, files.entries[0].second.size() + 1}},
         "model file '" + kRequired + "' has size " + std::to_string(files.entries[0].second.size()) + " (expected " +
             std::to_string(files.entries[0].second.size() + 1) + ")"},
        {"a listed path is a folder", {{kRequired, files.entries[0].second.size()}, {"extra", 0}},
         "model file 'extra' has size ", true},
        {"the required file is not listed",
         {{"extra/notes.txt", files.entries[1].second.size()}},
         "model manifest is missing required file '" + kRequired + "' for this build"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish(files, "plain", c.listed, 10'000);
        auto outcome = heal();
        ASSERT_FALSE(outcome.healed);
        if (c.prefix_only) EXPECT_TRUE(outcome.error.starts_with(c.error)) << outcome.error;
        else EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(snapshots.back().phase, HealPhase::Failed);
        EXPECT_FALSE(fs::exists(stable));
        for (const auto& e : fs::directory_iterator(data)) {
            EXPECT_FALSE(e.path().filename().string().starts_with("models.staging-")) << e.path();
        }
    }
}

}  // namespace
