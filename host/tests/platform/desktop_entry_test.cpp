// scripts/desktop-entry: the application menu's entry and the icons it names, installed for the
// user from an assembled bundle.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The icons are build output, so SetUp checks that one of them exists before a test copies the
// folder.
const fs::path kIcons = fs::path(SONVEX_BINARY_DIR) / "host" / "icons";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The status stays -1 when the shell could not be started. Otherwise it is the raw wait status
// from pclose, not the exit code, so compare it with zero only.
struct ScriptRun {
    int status = -1;
    std::string out;
};

ScriptRun install(const fs::path& data_home, const fs::path& bundle) {
    // XDG_DATA_HOME is set for this one command, which keeps the install out of the user's real
    // menu. Errors are joined to the output so that a test can search them, or check that nothing
    // at all was printed.
    const std::string cmd = "XDG_DATA_HOME=" + quoted(data_home.string()) + " " SONVEX_SOURCE_DIR
                            "/scripts/desktop-entry " + quoted(bundle.string()) + " 2>&1";
    ScriptRun r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.out += buf;
    // The output is read to its end first: closing earlier could break the script's writes and
    // change its status.
    r.status = ::pclose(p);
    return r;
}

// A bundle as scripts/bundle lays it out, under a folder whose name needs the Exec key's quoting.
fs::path make_bundle(const fs::path& root) {
    const fs::path bundle = root / "my \"sfx\" $HOME 100% \\ tools" / "bundle";
    fs::create_directories(bundle / "resources");
    fs::copy_file("/bin/true", bundle / "sonvex-ornit");
    fs::copy(kIcons, bundle / "resources" / "icons");
    return bundle;
}

struct DesktopEntry : ::testing::Test {
    fs::path root;
    void SetUp() override {
        // mkdtemp replaces the X's in place, so it needs a writable string, and root is taken from
        // it only after the call.
        std::string tmpl = (fs::temp_directory_path() / "sonvex-entry-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        ASSERT_TRUE(fs::exists(kIcons / "32x32.png")) << "the build draws the icons first";
    }
    void TearDown() override { fs::remove_all(root); }
};

TEST_F(DesktopEntry, NamesTheBundlesProgramAndIconsAndInstallsTheIconsBesideIt) {
    const fs::path bundle = make_bundle(root);
    const fs::path data_home = root / "share";
    ScriptRun r = install(data_home, bundle);
    ASSERT_EQ(r.status, 0) << r.out;
    const fs::path entry = data_home / "applications" / "sonvex-ornit.desktop";
    EXPECT_EQ(r.out, "desktop entry: " + entry.string() + "\n");

    const std::string text = slurp(entry);
    // Inside the quotes ", `, $ and \ take a backslash, every backslash is doubled once more for
    // the file's string escapes, and % is written %%.
    const std::string exec = "Exec=\"" + root.string() + "/my \\\\\"sfx\\\\\" \\\\$HOME 100%% \\\\\\\\ tools/bundle/sonvex-ornit\"\n";
    EXPECT_NE(text.find(exec), std::string::npos) << text << "\nwanted " << exec;
    for (const char* line : {"[Desktop Entry]\n", "Type=Application\n", "Name=Sonvex Ornit\n", "Icon=sonvex-ornit\n",
                             "StartupWMClass=sonvex-ornit\n", "Terminal=false\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    struct Icon {
        const char* installed;
        const char* shipped;
    };
    // The @2x icon is 128 points at double scale, that is 256 pixels, hence its place under
    // 256x256.
    for (const Icon& i : {Icon{"32x32/apps/sonvex-ornit.png", "32x32.png"},
                          Icon{"128x128/apps/sonvex-ornit.png", "128x128.png"},
                          Icon{"256x256/apps/sonvex-ornit.png", "128x128@2x.png"},
                          Icon{"scalable/apps/sonvex-ornit.svg", "icon.svg"}}) {
        const fs::path installed = data_home / "icons" / "hicolor" / i.installed;
        ASSERT_TRUE(fs::exists(installed)) << installed;
        EXPECT_EQ(slurp(installed), slurp(bundle / "resources" / "icons" / i.shipped)) << i.installed;
    }
}

TEST_F(DesktopEntry, ASecondInstallOfTheSameBundleWritesNothing) {
    const fs::path bundle = make_bundle(root);
    const fs::path data_home = root / "share";
    ASSERT_EQ(install(data_home, bundle).status, 0);
    const fs::path entry = data_home / "applications" / "sonvex-ornit.desktop";
    struct stat before {};
    ASSERT_EQ(::stat(entry.c_str(), &before), 0);
    ScriptRun again = install(data_home, bundle);
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
    struct stat after {};
    ASSERT_EQ(::stat(entry.c_str(), &after), 0);
    // A new file renamed over the entry would have another inode even with the same bytes, which
    // comparing the text would not show.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the entry was replaced";
}

TEST_F(DesktopEntry, ABundleWithoutIconsIsRefused) {
    const fs::path bundle = root / "bare";
    fs::create_directories(bundle);
    fs::copy_file("/bin/true", bundle / "sonvex-ornit");
    ScriptRun r = install(root / "share", bundle);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("holds no icons"), std::string::npos) << r.out;
    // The refusal has to come before the entry's folder is made, or the menu could be left naming
    // an icon that was never installed.
    EXPECT_FALSE(fs::exists(root / "share" / "applications"));
}

}  // namespace
