/*
 * Exercises the choice between a shipped and a stable models folder, and the copy from the first
 * into the second, using real directories under the system temp folder. Most cases lay out both
 * trees with small helpers, call into models_heal or models_dir, then read the stable side back to
 * see which bytes and marker were left. The verdict from check is what choose works on, whereas
 * migrate looks at the folders themselves. The free-space case swaps in a probe that answers from
 * a global, so that global has to be set before the call.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "models_heal/models_dir.h"

namespace {

namespace fs = std::filesystem;
using models_heal::ModelsCheck;

class Dir {
public:
    Dir() {
        // mkdtemp replaces the trailing X characters in place, so the template has to be a
        // writable string and not a literal.
        std::string t = (fs::temp_directory_path() / "sonvex-models-XXXXXX").string();
        path_ = ::mkdtemp(t.data());
    }
    ~Dir() {
        // Passing ec makes filesystem errors come back as a value; an exception leaving a
        // destructor would end the whole test run.
        std::error_code ec;
        // Removing entries needs write and search permission on the directory, so the owner's bits
        // are added to the root first; nested folders are left as they are.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Truncates an existing file. The stream is a temporary, so it is flushed and closed at the end of
// the statement and a following read sees the full text.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}
// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// fails when the file is absent.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void models_in(const fs::path& folder, const std::string& payload = "weights") {
    write(folder / models_heal::REQUIRED_FILE, payload);
}

// Sets up shipped and stable folders as described by a verdict-table row.
struct Layout {
    // When false, the shipped folder is not created at all; the stable folder exists in each row,
    // with or without its file.
    bool shipped;
    bool stable_file;
    std::optional<std::string> marker;  // bytes of the stable marker, when present
    ModelsCheck verdict;
    // No value means that the marker must not exist after the check, not that it is left
    // unverified.
    std::optional<std::string> marker_after;  // what the stable marker holds afterwards
};

TEST(ModelsCheckTable, ChoosesTheFolderAndWhetherToHeal) {
    const std::string tag(models_heal::MODELS_VERSION);
    const Layout rows[] = {
        {true, false, std::nullopt, ModelsCheck::Shipped, std::nullopt},
        {true, true, std::string("other-tag"), ModelsCheck::Shipped, std::string("other-tag")},
        {true, true, std::nullopt, ModelsCheck::Shipped, std::nullopt},  // stable not touched
        {false, false, std::nullopt, ModelsCheck::Missing, std::nullopt},
        {false, false, tag, ModelsCheck::Missing, tag},
        {false, true, std::string("sonvex-models-v0"), ModelsCheck::Stale, std::string("sonvex-models-v0")},
        {false, true, tag, ModelsCheck::Current, tag},
        {false, true, tag + "\n", ModelsCheck::Current, tag + "\n"},
        {false, true, "  " + tag + " \t", ModelsCheck::Current, "  " + tag + " \t"},
        {false, true, std::nullopt, ModelsCheck::Current, tag},            // marker written
        {false, true, std::string("\xff\xfe"), ModelsCheck::Current, tag},  // not UTF-8: overwritten
    };
    int row = 0;
    for (const auto& r : rows) {
        // A new directory per row keeps a marker written by one row from reaching the next.
        Dir dir;
        const fs::path shipped = dir.path() / "res" / "models";
        const fs::path stable = dir.path() / "data" / "models";
        if (r.shipped) models_in(shipped);
        fs::create_directories(stable);
        if (r.stable_file) models_in(stable);
        if (r.marker) write(stable / ".sonvex-models-version", *r.marker);
        // check can write the marker as a side effect (rows 9 and 10, counting from 0), so the
        // marker is inspected only after this call.
        EXPECT_EQ(models_heal::check(shipped, stable), r.verdict) << "row " << row;
        const fs::path marker = stable / ".sonvex-models-version";
        if (r.marker_after) {
            // Compares exact bytes: in row 7 the tag followed by a newline counts as current and
            // keeps its newline, so tolerated blanks are not rewritten.
            EXPECT_EQ(read(marker), *r.marker_after) << "row " << row;
        } else {
            EXPECT_FALSE(fs::exists(marker)) << "row " << row;
        }
        auto choice = models_heal::choose(r.verdict, shipped, stable);
        EXPECT_EQ(choice.models, r.verdict == ModelsCheck::Shipped ? shipped : stable) << "row " << row;
        // Missing and Stale both name the stable folder above, but ask for healing before it is
        // used.
        EXPECT_EQ(choice.heal_first, r.verdict == ModelsCheck::Missing || r.verdict == ModelsCheck::Stale);
        ++row;
    }
}

TEST(ModelsMigration, CopiesWithTheMarkerAndReportsTheMeasuredSize) {
    Dir dir;
    const fs::path shipped = dir.path() / "res" / "models";
    const fs::path stable = dir.path() / "data" / "models";
    models_in(shipped, std::string(1000, 'w'));
    write(shipped / "tokenizer" / "vocab.txt", std::string(24, 'v'));
    fs::create_directories(shipped / "empty");
    // The link text is relative and resolves against the shipped folder, so alias.pt leads to the
    // 1000-byte required file.
    fs::create_symlink(std::string(models_heal::REQUIRED_FILE), shipped / "alias.pt");
    ::chmod((shipped / "tokenizer" / "vocab.txt").c_str(), 0640);
    // A stale stable copy and a stray copy of another process.
    models_in(stable, "old");
    write(stable / ".sonvex-models-version", "sonvex-models-v0");
    write(dir.path() / "data" / "models.tmp-99999" / "junk", "x");

    // The reported size counts a link by the length of its text and not by its target, although
    // the target's 1000 bytes are what gets copied.
    auto link_size = fs::read_symlink(shipped / "alias.pt").string().size();
    auto out = models_dir::migrate(shipped, stable);
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_TRUE(std::holds_alternative<models_dir::Copied>(*out));
    EXPECT_EQ(std::get<models_dir::Copied>(*out).bytes, 1000 + 24 + link_size);
    EXPECT_EQ(models_dir::debug_text(*out), "Copied { bytes: " + std::to_string(1000 + 24 + link_size) + " }");
    EXPECT_EQ(read(stable / models_heal::REQUIRED_FILE), std::string(1000, 'w'));
    EXPECT_EQ(read(stable / ".sonvex-models-version"), "sonvex-models-v1");
    EXPECT_EQ(read(stable / "alias.pt"), std::string(1000, 'w'));  // the link's target was copied
    EXPECT_FALSE(fs::is_symlink(stable / "alias.pt"));
    // The mode set with chmod, 0640, has to survive the copy: read and write for the owner, read
    // for the group, nothing for others.
    EXPECT_EQ(fs::status(stable / "tokenizer" / "vocab.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    for (auto& e : fs::directory_iterator(dir.path() / "data"))
        EXPECT_FALSE(e.path().filename().string().starts_with("models.tmp-")) << e.path();

    // Now current: nothing copied, strays of any process still swept.
    write(dir.path() / "data" / "models.tmp-1" / "junk", "x");
    // The first run left a matching marker, so this one has nothing to copy, yet it still clears
    // the sibling folder.
    auto again = models_dir::migrate(shipped, stable);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(models_dir::debug_text(*again), "AlreadyCurrent");
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "models.tmp-1"));
}

TEST(ModelsMigration, MissingMarkerIsNotCurrentAndNoShippedModelsIsNoSource) {
    Dir dir;
    const fs::path shipped = dir.path() / "res" / "models";
    const fs::path stable = dir.path() / "data" / "models";
    models_in(stable, "kept");
    auto out = models_dir::migrate(shipped, stable);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(models_dir::debug_text(*out), "NoSource");
    // Without a source the existing stable copy must stay, even though it has no marker.
    EXPECT_EQ(read(stable / models_heal::REQUIRED_FILE), "kept");

    models_in(shipped, "new");
    // Stable still has no marker, and migrate takes that as out of date and replaces it. check
    // differs: with nothing shipped, it reports the same state as Current and writes the marker.
    out = models_dir::migrate(shipped, stable);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(std::holds_alternative<models_dir::Copied>(*out));
    EXPECT_EQ(read(stable / models_heal::REQUIRED_FILE), "new");
}

TEST(ModelsMigration, FreeSpaceMessage) {
    // GB means 10^9 bytes here: 1'200'000'000 prints as 1.2, where units of 2^30 would give 1.1.
    EXPECT_EQ(models_dir::disk_space_message(2'500'000'000ULL + models_heal::MIGRATION_HEADROOM, 1'200'000'000ULL),
              "Not enough free disk space to keep the sound-matching models through this update: about 3.6 GB "
              "free is needed, 1.2 GB is available. Free up space and try again.");
    EXPECT_EQ(models_dir::disk_space_message(0, 0),
              "Not enough free disk space to keep the sound-matching models through this update: about 0.0 GB "
              "free is needed, 0.0 GB is available. Free up space and try again.");
    Dir dir;
    auto free = models_dir::free_disk_bytes(dir.path());
    ASSERT_TRUE(free.has_value());
    EXPECT_GT(*free, 0u);
    EXPECT_FALSE(models_dir::free_disk_bytes(dir.path() / "does-not-exist"));
    // The explicit length keeps the byte after the embedded NUL; as a C string the path would end
    // at "a".
    EXPECT_FALSE(models_dir::free_disk_bytes(std::string("a\0b", 3)));
}

// The answer fake_free gives for whatever path it is asked about; no value stands for a volume
// that cannot be measured.
std::optional<std::uint64_t> g_free;
std::optional<std::uint64_t> fake_free(const fs::path&) { return g_free; }

TEST(ModelsMigration, RefusesWhenTheVolumeCannotHoldTheCopyPlusHeadroom) {
    Dir dir;
    const fs::path shipped = dir.path() / "res" / "models";
    const fs::path stable = dir.path() / "data" / "models";
    models_in(shipped, std::string(1000, 'w'));
    models_in(stable, "old");
    const std::uint64_t need = 1000 + models_heal::MIGRATION_HEADROOM;

    // One byte short of the payload plus headroom, the closest amount that must still be refused.
    g_free = need - 1;
    auto refused = models_dir::migrate(shipped, stable, fake_free);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), models_dir::disk_space_message(need, need - 1));
    // Both figures round to 1.1 GB, so the text can show equal numbers although the copy was
    // refused.
    EXPECT_NE(refused.error().find("about 1.1 GB free is needed, 1.1 GB is available"), std::string::npos);
    // The refusal comes before stable is touched.
    EXPECT_EQ(read(stable / models_heal::REQUIRED_FILE), "old");

    g_free = std::nullopt;  // not measurable: the copy goes ahead
    auto copied = models_dir::migrate(shipped, stable, fake_free);
    ASSERT_TRUE(copied.has_value()) << copied.error();
    EXPECT_EQ(models_dir::debug_text(*copied), "Copied { bytes: 1000 }");
}

TEST(ModelsMigration, AnInterruptedSwapIsRepairedByTheNextMigration) {
    Dir dir;
    const fs::path parent = dir.path() / "data";
    const fs::path stable = parent / "models";
    models_in(stable, "old");
    write(stable / ".sonvex-models-version", "sonvex-models-v0");
    // A migration died after moving the old copy aside and before moving the new one in.
    fs::rename(stable, parent / "models.tmp-old-4242");
    write(parent / "models.tmp-4242" / "clap" / "partial", "x");
    // If the folder were still there, the checks below would pass without any repair.
    ASSERT_FALSE(fs::exists(stable));
    // The next migration (here without shipped models) puts the old copy back instead of
    // sweeping it away, and removes the half-made copy.
    auto out = models_dir::migrate(dir.path() / "nowhere", stable);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(models_dir::debug_text(*out), "NoSource");
    EXPECT_EQ(read(stable / models_heal::REQUIRED_FILE), "old");
    // The set-aside name also begins with "models.tmp-", the prefix of ordinary strays, so the
    // restore has to come before the sweep or the last remaining copy would be deleted.
    EXPECT_FALSE(fs::exists(parent / "models.tmp-old-4242"));
    EXPECT_FALSE(fs::exists(parent / "models.tmp-4242"));
}

TEST(ModelsMigration, CommandBodyErrorsAndLogging) {
    // Each argument is either a path or the error from looking it up; an error ends the call and
    // its text follows a prefix naming the folder.
    auto no_res = models_heal::migrate_models_blocking(std::unexpected(std::string("gone")), fs::path("/tmp"));
    ASSERT_FALSE(no_res.has_value());
    EXPECT_EQ(no_res.error(), "no resource dir: gone");
    auto no_data = models_heal::migrate_models_blocking(fs::path("/tmp"), std::unexpected(std::string("nope")));
    ASSERT_FALSE(no_data.has_value());
    EXPECT_EQ(no_data.error(), "no app data dir: nope");
    Dir dir;
    // Nothing was created under dir, so having no models to migrate counts as success.
    auto ok = models_heal::migrate_models_blocking(dir.path() / "res", dir.path() / "data");
    EXPECT_TRUE(ok.has_value());
    EXPECT_EQ(models_heal::migration_task_failed("cancelled"), "model migration task failed: cancelled");
    // A relative path of one component has an empty parent_path(), which migrate reports as an
    // error.
    EXPECT_EQ(models_dir::migrate("/a", "models").error(), "stable models dir has no parent");
}

}  // namespace
