// scripts/run outside a graphical session: it says that the program needs one and ends before it
// installs or builds anything (a build would take minutes only to fail on the display).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

TEST(RunScript, WithoutAGraphicalSessionItSaysSoAndBuildsNothing) {
    std::string tmpl = (fs::temp_directory_path() / "sonvex-run-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path build = fs::path(tmpl) / "build";
    // The bound only keeps a script that would build anyway from holding the suite for minutes.
    const Ran r = without_display("BUILD_DIR=" + build.string() + " timeout -k 5 30 " SONVEX_SOURCE_DIR "/scripts/run");
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(kNeedsSession), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(build)) << "nothing is built: " << r.out;
    fs::remove_all(tmpl);
}

}  // namespace
