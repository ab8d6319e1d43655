// The page may read the files of the latest drop on the window, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "app/dispatcher.h"
#include "app/dropped_files.h"
#include "shell_fakes.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own directory holding a small file, a file over the 1024-byte limit used
// below, a folder and a symlink to the small file.
struct DroppedFilesTest : ::testing::Test {
    fs::path dir = shell_test::unique_test_dir("dropped-files");
    void SetUp() override {
        fs::create_directories(dir / "folder");
        // The explicit length keeps the bytes after the embedded NUL; built from the bare literal,
        // the string would stop after "fLaC" and hold 4 bytes instead of 7.
        std::ofstream(dir / "take.flac", std::ios::binary) << std::string("fLaC\0\x01\x02", 7);
        std::ofstream(dir / "big.wav", std::ios::binary) << std::string(2048, 'x');
        fs::create_symlink(dir / "take.flac", dir / "link.flac");
    }
    void TearDown() override {
        // The error_code overload reports a failed clean-up without throwing, so it can't fail a
        // test that passed.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string at(const char* name) const { return (dir / name).string(); }
};

TEST_F(DroppedFilesTest, OnlyTheLatestDropsRegularFilesAreRead) {
    app::DroppedFiles dropped;
    // gone.wav is part of the drop but was never created, while other.wav in the cases below was
    // never dropped. A folder is refused although it was dropped, and a symlink to a regular file
    // is read through.
    dropped.replace({at("take.flac"), at("folder"), at("big.wav"), at("gone.wav"), at("link.flac")});
    struct Case {
        const char* name;
        bool readable;
    };
    for (const Case& c : {Case{"take.flac", true}, Case{"link.flac", true}, Case{"folder", false},
                          Case{"big.wav", false}, Case{"gone.wav", false}, Case{"other.wav", false}}) {
        auto bytes = app::read_dropped_file(dropped, at(c.name), 1024);
        EXPECT_EQ(bytes.has_value(), c.readable) << c.name << ": " << (bytes ? "" : bytes.error());
    }
    EXPECT_EQ(app::read_dropped_file(dropped, at("take.flac"), 1024).value(),
              (std::vector<std::uint8_t>{'f', 'L', 'a', 'C', 0, 1, 2}));
    // The refusal must come from the size limit: 2048 bytes against 1024.
    EXPECT_NE(app::read_dropped_file(dropped, at("big.wav"), 1024).error().find("larger than"), std::string::npos);

    // A new drop replaces the old one: its files are no longer the page's to read.
    dropped.replace({at("big.wav")});
    EXPECT_FALSE(app::read_dropped_file(dropped, at("take.flac")).has_value());
    // With no limit passed, the default applies, and it is large enough for the same 2048 bytes
    // refused above.
    EXPECT_EQ(app::read_dropped_file(dropped, at("big.wav")).value().size(), 2048u);
}

TEST_F(DroppedFilesTest, TheCommandAnswersTheBytesOfADroppedFile) {
    shell_test::TestApp t(app::ShellDirs{dir / "data", dir / "resources"});
    // Sends the command through the dispatcher and blocks until its callback has delivered the
    // answer. The wait also keeps the local promise alive while the callback still refers to it.
    auto ask = [&](const std::string& path) {
        std::promise<app::CommandAnswer> answer;
        EXPECT_TRUE(app::dispatch(t.application, "read_dropped_file", {{"path", path}},
                                  [&](app::CommandAnswer a) { answer.set_value(std::move(a)); }));
        return answer.get_future().get();
    };
    auto before = ask(at("take.flac"));
    ASSERT_TRUE(std::holds_alternative<app::ErrorText>(before));
    EXPECT_NE(std::get<app::ErrorText>(before).text.find("was not dropped"), std::string::npos);

    // Replaces the drop held by the application itself, the one the command consults, so the same
    // path that was just refused is now answered.
    app::dropped_files(t.application)->replace({at("take.flac")});
    auto after = ask(at("take.flac"));
    ASSERT_TRUE(std::holds_alternative<app::RawBytes>(after));
    EXPECT_EQ(std::get<app::RawBytes>(after).bytes.size(), 7u);
}

}  // namespace
