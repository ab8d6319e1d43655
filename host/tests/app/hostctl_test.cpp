// The headless runner as scripts use it: real setup, real dispatcher, real recorder.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/command_answer.h"
#include "live_hostctl.h"
#include "shell_fakes.h"

namespace fs = std::filesystem;
using app::Json;
using shell_test::log_records;
using shell_test::slurp;

namespace {

struct HostctlRun {
    std::vector<Json> lines;
    std::string err;
    int status = -1;

    const Json* answer(const std::string& cmd) const {
        for (const auto& l : lines) {
            if (l.contains("cmd") && l["cmd"] == cmd) return &l;
        }
        return nullptr;
    }
    std::vector<Json> events(const std::string& name) const {
        std::vector<Json> out;
        for (const auto& l : lines) {
            if (l.contains("event") && l["event"] == name) out.push_back(l["payload"]);
        }
        return out;
    }
};


HostctlRun run_hostctl(const fs::path& dir, const std::string& args, const std::string& stdin_text) {
    fs::path in = dir / "stdin.txt", err = dir / "stderr.txt";
    std::ofstream(in) << stdin_text;
    std::string cmd = std::string("env -u SONVEX_DIAG_DIR -u SONVEX_DIAG_DISABLED ") + SONVEX_HOSTCTL + " " + args +
                      " < '" + in.string() + "' 2> '" + err.string() + "'";
    HostctlRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    r.status = pclose(p);
    std::istringstream ss(out);
    for (std::string line; std::getline(ss, line);) r.lines.push_back(Json::parse(line));
    r.err = slurp(err);
    return r;
}


struct Hostctl : ::testing::Test {
    fs::path dir = shell_test::unique_test_dir("hostctl-test");
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
};

}  // namespace

TEST_F(Hostctl, AMissingResourcesFolderIsAScrubbedFaultEverywhere) {
    fs::path missing = dir / "private-bundle" / "resources";
    HostctlRun r = run_hostctl(dir, "--data-dir '" + (dir / "data").string() + "' --resources-dir '" + missing.string() +
                                 "' invoke get_startup_fault '{}'",
                        "");
    ASSERT_EQ(r.status, 0) << r.err;
    auto faults = r.events("startup:fault");
    ASSERT_EQ(faults.size(), 1u);
    std::string detail = faults[0]["detail"];
    EXPECT_EQ(faults[0]["kind"], "resources_missing");
    EXPECT_TRUE(detail.starts_with("cannot locate the application's Resources directory: ")) << detail;
    EXPECT_NE(detail.find("path#"), std::string::npos) << detail;
    EXPECT_EQ(detail.find("private-bundle"), std::string::npos) << detail;

    const Json* answer = r.answer("get_startup_fault");
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ((*answer)["ok"], faults[0]);
    EXPECT_NE(r.err.find("[startup-fault] kind=resources_missing detail=" + detail + "\n"), std::string::npos) << r.err;
    auto recs = log_records(dir / "data", "startup.fault");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["fields"]["detail"], detail);
    // The start record and the exit record bracket the run.
    ASSERT_EQ(log_records(dir / "data", "app.start").size(), 1u);
    EXPECT_EQ(log_records(dir / "data", "app.start")[0]["fields"]["os"], "linux");
    ASSERT_EQ(log_records(dir / "data", "app.exit").size(), 1u);
}

TEST_F(Hostctl, StdinLinesAreAnsweredAsTheyComeAndCommandErrorsAreRecorded) {
    fs::create_directories(dir / "res" / "models");
    // Shipped models, so the setup step itself tries the start (with a heal first, the start would
    // run on the heal's thread, which the exit does not wait for).
    fs::copy_file(fs::path(SONVEX_SOURCE_DIR) / "sidecar" / "models" / "sonvex-descriptor-v1.json",
                  dir / "res" / "models" / "sonvex-descriptor-v1.json");
    std::ofstream(dir / "here.wav") << "x";
    std::string here = (dir / "here.wav").string(), gone = (dir / "gone.wav").string();
    HostctlRun r = run_hostctl(dir,
                        "--data-dir '" + (dir / "data").string() + "' --resources-dir '" + (dir / "res").string() +
                            "' --stdin",
                        "greet {\"name\":\"Ada\"}\nsleep 5\nmissing_source_paths {\"paths\":[\"" + here + "\",\"" +
                            gone + "\"]}\ninsert_to_daw\nGreet {}\ndiag_launch_context {}\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.answer("greet"), nullptr);
    EXPECT_EQ((*r.answer("greet"))["ok"], "Hello, Ada!");
    EXPECT_EQ((*r.answer("missing_source_paths"))["ok"], Json::array({gone}));
    EXPECT_EQ((*r.answer("Greet"))["err"], "unknown command `Greet`");
    std::string daw_error = (*r.answer("insert_to_daw"))["err"];
    // No DAW runs here: the no-DAW outcome on a display, the no-accessibility one without X11.
    EXPECT_TRUE(daw_error == "NO_DAW" || daw_error == "NO_ACCESSIBILITY") << daw_error;
    auto launch = (*r.answer("diag_launch_context"))["ok"];
    EXPECT_EQ(launch["app_version"], "1.0.2");

    // The bundled models are present, so the service start is attempted and refused honestly.
    auto faults = r.events("startup:fault");
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0]["kind"], "sidecar_start_failed");

    auto errors = log_records(dir / "data", "ipc.command_error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["level"], "ERROR");
    EXPECT_EQ(errors[0]["fields"]["command"], "insert_to_daw");
    EXPECT_EQ(errors[0]["fields"]["error_msg"], daw_error);
    // Every host record of the run carries the launch id the page is told.
    auto start = log_records(dir / "data", "app.start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]["launch_id"], launch["launch_id"]);
    ASSERT_EQ(log_records(dir / "data", "app.exit").size(), 1u);
}
