// scripts/run outside a graphical session: it says that the program needs one and ends before it
// installs or builds anything (a build would take minutes only to fail on the display).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Ran {
    int code = -1;
    std::string out;
};

// Runs a shell command line with no display of either kind in its environment.
Ran without_display(const std::string& line) {
    const std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY " + line + " 2>&1";
    Ran r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.out += buf;
    const int status = ::pclose(p);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

const std::string kNeedsSession = "needs a graphical session";

TEST(RunScript, TheSessionCheckTakesEitherKindOfDisplay) {
    struct Case {
        const char* env;
        int code;
    };
    for (const Case& c : {Case{"DISPLAY=:0", 0}, Case{"WAYLAND_DISPLAY=wayland-0", 0},
                          Case{"DISPLAY=:0 WAYLAND_DISPLAY=wayland-0", 0}, Case{"", 1},
                          Case{"DISPLAY= WAYLAND_DISPLAY=", 1}}) {
        const Ran r = without_display(std::string(c.env) + " bash -c '. " SONVEX_SOURCE_DIR
                                      "/scripts/lib/graphical-session.sh && need_graphical_session'");
        EXPECT_EQ(r.code, c.code) << c.env << ": " << r.out;
        EXPECT_EQ(r.out.find(kNeedsSession) != std::string::npos, c.code != 0) << c.env << ": " << r.out;
    }
}

// The script runs from a copy whose install and build steps only leave a mark, so a script that
// went on past the check would say so at once instead of installing and building for minutes.
TEST(RunScript, WithoutAGraphicalSessionItSaysSoAndBuildsNothing) {
    std::string tmpl = (fs::temp_directory_path() / "sonvex-run-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl, scripts = root / "scripts", marks = root / "marks";
    fs::create_directories(scripts / "lib");
    fs::copy_file(fs::path(SONVEX_SOURCE_DIR) / "scripts" / "run", scripts / "run");
    fs::copy(fs::path(SONVEX_SOURCE_DIR) / "scripts" / "lib", scripts / "lib");
    for (const char* step : {"bootstrap", "build", "bundle", "desktop-entry"}) {
        std::ofstream(scripts / step) << "#!/bin/sh\nmkdir -p '" << marks.string() << "' && touch '" << marks.string()
                                      << "/" << step << "'\n";
        fs::permissions(scripts / step, fs::perms::owner_all);
    }
    const Ran r = without_display("BUILD_DIR=" + (root / "build").string() + " " + (scripts / "run").string());
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(kNeedsSession), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(marks)) << "nothing is installed or built: " << r.out;
    EXPECT_FALSE(fs::exists(root / "build")) << r.out;
    fs::remove_all(root);
}

}  // namespace
