// The page's road into the host beyond the command table: the access grant in front of every
// plug-in command, the plug-in commands over a fake desktop, callback channels, the front end's
// record intake behind `diag_ingest`, and the commands only the automation switch reveals.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "app/automation_commands.h"
#include "app/ipc_wire.h"
#include "app/plugin_commands.h"
#include "shell_fakes.h"

using namespace shell_test;
using app::Json;

namespace {

// Stands in for the desktop by recording each request instead of acting on it. Dialogs and drags
// stay open until a test calls pending_dialog or drag_done, which lets it look at the state before
// and after the user's choice.
class FakeDesktop final : public app::DesktopPort {
public:
    // With a scale factor of 2.0, a size divided by the scale would come out as 1200 by 800, so
    // WindowQueries can tell that the size is passed on unscaled.
    std::pair<int, int> inner_size() override { return {2400, 1600}; }
    double scale_factor() override { return 2.0; }
    void file_dialog(app::FileDialogRequest request, app::DialogDone done) override {
        dialogs.push_back(std::move(request));
        // Only the latest callback is kept; opening another dialog drops the earlier one
        // unanswered.
        pending_dialog = std::move(done);
    }
    std::expected<void, std::string> open_uri(const std::string& uri) override {
        opened.push_back(uri);
        return {};
    }
    std::expected<void, std::string> start_drag(app::DragRequest request,
                                                std::function<void(app::DragOutcome)> done) override {
        drags.push_back(std::move(request));
        drag_done = std::move(done);
        // Success means that the drag began. Its outcome arrives later through drag_done.
        return {};
    }
    void exit(int code) override { exit_codes.push_back(code); }
    void restart() override { ++restarts; }

    std::vector<app::FileDialogRequest> dialogs;
    app::DialogDone pending_dialog;
    std::vector<std::string> opened;
    std::vector<app::DragRequest> drags;
    std::function<void(app::DragOutcome)> drag_done;
    std::vector<int> exit_codes;
    int restarts = 0;
};

// Gives each test its own folder, an application built on it and a fake desktop. Commands go
// through page(), which takes the same dispatch call as the page's plug-in commands.
struct Bridge : ::testing::Test {
    std::filesystem::path dir = unique_test_dir("bridge-test");
    std::unique_ptr<TestApp> t;
    FakeDesktop desktop;

    void SetUp() override {
        std::filesystem::create_directories(dir / "resources" / "icons");
        t = std::make_unique<TestApp>(app::ShellDirs{dir / "data", dir / "resources"});
    }
    void TearDown() override {
        // The application goes first, so its folder is not removed while it is still in use.
        t.reset();
        // The error_code overload does not throw on a file system error, so a failed clean-up does
        // not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The answer of a page command; "<pending>" while the command has not answered yet.
    std::optional<app::CommandAnswer> page(const std::string& name, Json args, app::DesktopPort* d) {
        // Stays empty if the command has not answered by the time dispatch returns, as with an
        // open dialog. A refused command still counts as handled: its refusal arrives as an error
        // answer.
        std::optional<app::CommandAnswer> out;
        bool handled = app::dispatch_page_command(t->application, d, name, std::move(args),
                                                  [&out](app::CommandAnswer a) { out = std::move(a); });
        EXPECT_TRUE(handled) << name;
        return out;
    }
    // Uses the fake desktop. Tests that need a host without a window call the other overload with
    // nullptr.
    std::optional<app::CommandAnswer> page(const std::string& name, Json args = Json::object()) {
        return page(name, std::move(args), &desktop);
    }
};

// The one form channel_id accepts: an object with this single key and an unsigned id.
Json channel(std::uint64_t id) { return Json{{"__sonvexChannel", id}}; }

// Covers the calls that would act on the user's desktop. The two size queries leave no trace, and
// a new action added to FakeDesktop has to be added here for the refusal tests to notice it.
bool touched(const FakeDesktop& d) {
    return !d.dialogs.empty() || !d.opened.empty() || !d.drags.empty() || !d.exit_codes.empty() || d.restarts > 0;
}

}  // namespace

TEST_F(Bridge, PluginCommandsOutsideTheGrantAreRefusedBeforeAnythingRuns) {
    // Beside plain ungranted commands, the list has near misses of plugin:dialog|open (a capital
    // letter, a trailing space) and names with no command part, so the grant must match the whole
    // name exactly.
    for (const char* name : {"plugin:window|set_size", "plugin:window|close", "plugin:fs|read_file",
                             "plugin:shell|kill", "plugin:Dialog|open", "plugin:dialog|open ", "plugin:", "plugin:process"}) {
        // Every name gets the same arguments and the same refusal, whether or not the arguments
        // would suit it.
        std::string text = error_text(page(name, {{"path", "https://example.org"}, {"code", 0}}));
        EXPECT_EQ(text, std::string("`") + name + "` is not allowed: the command is not in the page's access grant")
            << name;
    }
    EXPECT_FALSE(touched(desktop));
}

TEST_F(Bridge, GrantedCommandsAreCheckedNotAnsweredUnknown) {
    // Granted but not built: a plain refusal that names the command, never the access error.
    EXPECT_EQ(error_text(page("plugin:menu|new")), "`plugin:menu|new` is not available in this program");
    EXPECT_EQ(error_text(page("plugin:updater|download_and_install", {{"rid", 1}})),
              "`plugin:updater|download_and_install` is not available in this program");
    // Without a window, granted commands say what they need.
    EXPECT_EQ(error_text(page("plugin:window|inner_size", Json::object(), nullptr)),
              "`plugin:window|inner_size` needs the application window");
    // There is no window here either, yet the grant error is the one reported: the grant is
    // checked before the need for a window.
    EXPECT_EQ(error_text(page("plugin:window|set_size", Json::object(), nullptr)),
              "`plugin:window|set_size` is not allowed: the command is not in the page's access grant");
}

TEST_F(Bridge, WindowQueries) {
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(ok_value(page("plugin:window|inner_size", {{"label", "main"}})), (Json{{"width", 2400}, {"height", 1600}}));
    EXPECT_EQ(ok_value(page("plugin:window|scale_factor")), Json(2.0));
}

TEST_F(Bridge, ShellOpenTakesOnlyWebAndMailLinks) {
    struct Case {
        const char* url;
        bool opened;
    };
    const Case cases[] = {
        {"https://example.org/updates?x=1", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://example.org", true},
        {"mailto:support@example.org", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"sonvex://localhost/index.html", false},
        {"ftp://example.org", false},
        {"/usr/bin/xterm", false},
        {"https:example.org", false},
        {"https://", false},
        {"https://user@", false},
        {"https://exa mple.org", false},
        {"https://example.org/\n", false},
        {"mailto:", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Emptied for each case, so the comparisons below concern this link alone.
        desktop.opened.clear();
        auto answer = page("plugin:shell|open", {{"path", c.url}});
        ASSERT_TRUE(answer) << c.url;
        if (c.opened) {
            EXPECT_EQ(ok_value(answer), Json(nullptr)) << c.url;
            EXPECT_EQ(desktop.opened, std::vector<std::string>{c.url});
        } else {
            EXPECT_NE(error_text(answer).find("refused to open"), std::string::npos) << c.url << ": " << error_text(answer);
            EXPECT_TRUE(desktop.opened.empty()) << c.url;
        }
    }
}

TEST_F(Bridge, ShellProgramsAreRefusedWhenNoneIsConfigured) {
    for (const char* name : {"plugin:shell|execute", "plugin:shell|spawn"}) {
        EXPECT_EQ(error_text(page(name, {{"program", "sh"}, {"args", {"-c", "true"}}})),
                  std::string("`") + name + "` refused: no program is configured for it");
    }
    // The link alone would be accepted, as the test above shows, so the refusal comes from the
    // "with" argument.
    EXPECT_EQ(error_text(page("plugin:shell|open", {{"path", "https://example.org"}, {"with", "firefox"}})),
              "`plugin:shell|open` refused: no program is configured to open URLs with");
    EXPECT_FALSE(touched(desktop));
}

TEST_F(Bridge, ResourcePathsStayInsideTheResourceFolder) {
    EXPECT_EQ(ok_value(page("plugin:path|resolve_directory", {{"directory", "resource"}, {"path", "icons/32x32.png"}})),
              Json((dir / "resources" / "icons" / "32x32.png").string()));
    // The path is normalised before it is joined: "./icons//a.png" loses the dot and the doubled
    // slash and becomes icons/a.png.
    EXPECT_EQ(ok_value(page("plugin:path|resolve_directory", {{"directory", "resource"}, {"path", "./icons//a.png"}})),
              Json((dir / "resources" / "icons" / "a.png").string()));
    struct Refusal {
        Json args;
        const char* text;
    };
    // "icons/../../x" enters icons, returns to the resource folder and then climbs out of it, so
    // looking for a leading ".." would not be enough. An absolute path has a refusal of its own.
    const Refusal refusals[] = {
        {{{"directory", "resource"}, {"path", "../secret"}}, "`../secret` leaves the resource directory"},
        {{{"directory", "resource"}, {"path", "icons/../../x"}}, "`icons/../../x` leaves the resource directory"},
        {{{"directory", "resource"}, {"path", "/etc/passwd"}}, "`/etc/passwd` is not a relative path"},
        {{{"directory", "home"}, {"path", "x"}}, "unsupported directory `home`"},
        {{{"path", "x"}}, "invalid args `directory` for command `plugin:path|resolve_directory`: missing field `directory`"},
    };
    for (const auto& r : refusals) EXPECT_EQ(error_text(page("plugin:path|resolve_directory", r.args)), r.text) << r.args;
}

TEST_F(Bridge, DialogsAnswerWhenTheUserHasChosen) {
    auto pending = page("plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", false}}}});
    EXPECT_FALSE(pending.has_value()) << "the answer waits for the dialog";
    ASSERT_EQ(desktop.dialogs.size(), 1u);
    EXPECT_TRUE(desktop.dialogs[0].directory);
    EXPECT_FALSE(desktop.dialogs[0].save);

    // page() keeps its answer in a local that ends with the call, so a late answer needs a
    // callback that writes to a variable of the test itself. Opening this second dialog also
    // replaces the first one's callback, which is not run.
    std::optional<app::CommandAnswer> answer;
    app::dispatch_page_command(t->application, &desktop, "plugin:dialog|open",
                               {{"options", {{"directory", true}, {"multiple", false}}}},
                               [&](app::CommandAnswer a) { answer = std::move(a); });
    desktop.pending_dialog(std::vector<std::string>{"/music/library"});
    // With multiple false the one chosen path is answered as a plain string, not as a list of one.
    EXPECT_EQ(ok_value(answer), Json("/music/library"));

    answer.reset();
    app::dispatch_page_command(t->application, &desktop, "plugin:dialog|open", {{"options", {{"multiple", true}}}},
                               [&](app::CommandAnswer a) { answer = std::move(a); });
    desktop.pending_dialog(std::vector<std::string>{"/a.wav", "/b.wav"});
    // With multiple true the same kind of choice is answered as an array.
    EXPECT_EQ(ok_value(answer), (Json{"/a.wav", "/b.wav"}));

    answer.reset();
    // The additional pair of braces in filters makes it an array holding one filter object; with
    // one pair fewer it would be the object itself.
    Json save_options = {{"title", "Export diagnostics"},
                         {"defaultPath", "sonvex-diagnostics.zip"},
                         {"filters", {{{"name", "ZIP archive"}, {"extensions", {"zip"}}}}}};
    app::dispatch_page_command(t->application, &desktop, "plugin:dialog|save", {{"options", save_options}},
                               [&](app::CommandAnswer a) { answer = std::move(a); });
    const auto& save = desktop.dialogs.back();
    EXPECT_TRUE(save.save);
    EXPECT_EQ(save.title, "Export diagnostics");
    EXPECT_EQ(save.default_path, "sonvex-diagnostics.zip");
    ASSERT_EQ(save.filters.size(), 1u);
    EXPECT_EQ(save.filters[0].extensions, std::vector<std::string>{"zip"});
    desktop.pending_dialog(std::nullopt);
    EXPECT_EQ(ok_value(answer), Json(nullptr)) << "a cancelled dialog answers null";

    // A folder whose name is not UTF-8 is answered as the search service would name it.
    answer.reset();
    app::dispatch_page_command(t->application, &desktop, "plugin:dialog|open",
                               {{"options", {{"directory", true}, {"multiple", false}}}},
                               [&](app::CommandAnswer a) { answer = std::move(a); });
    desktop.pending_dialog(std::vector<std::string>{"/music/Biblioth\xe8que"});
    // The byte 0xE8 is not valid UTF-8 in front of "que", so it is moved to the code point 0xEF00
    // + 0xE8 = U+EFE8, which is EE BF A8 in UTF-8. The bytes around it stay as they are.
    EXPECT_EQ(ok_value(answer), Json("/music/Biblioth\xee\xbf\xa8que"));

    // Arguments are checked before a dialog opens, so this answer is there at once. The error
    // names the nested field by its full path.
    EXPECT_EQ(error_text(page("plugin:dialog|open", {{"options", {{"directory", "yes"}}}})),
              "invalid args `options.directory` for command `plugin:dialog|open`: invalid type: string \"yes\", "
              "expected a boolean");
}

TEST_F(Bridge, DragReportsItsOutcomeOnThePagesChannel) {
    auto answer = page("plugin:drag|start_drag", {{"item", {"/tmp/a.wav", "/tmp/b.wav"}},
                                                  {"image", "/res/icons/32x32.png"},
                                                  {"options", Json::object()},
                                                  {"onEvent", channel(7)}});
    // The command answers as soon as the drag has begun; how it ended travels separately on the
    // channel.
    EXPECT_EQ(ok_value(answer), Json(nullptr));
    ASSERT_EQ(desktop.drags.size(), 1u);
    EXPECT_EQ(desktop.drags[0].paths, (std::vector<std::string>{"/tmp/a.wav", "/tmp/b.wav"}));
    EXPECT_EQ(desktop.drags[0].icon, "/res/icons/32x32.png");
    EXPECT_TRUE(t->events.snapshot().empty()) << "nothing is reported before the drag ends";
    desktop.drag_done(app::DragOutcome::Dropped);
    auto events = t->events.snapshot();
    ASSERT_EQ(events.size(), 1u);
    // The event name is "channel:" followed by the id the page passed in onEvent, here 7.
    EXPECT_EQ(events[0].name, "channel:7");
    EXPECT_EQ(events[0].payload, (Json{{"result", "Dropped"}}));

    struct Bad {
        Json args;
        const char* text;
    };
    // One case for each rule: at least one file, absolute paths, a channel present, and the
    // channel in its object form rather than as a bare number.
    const Bad bad[] = {
        {{{"item", Json::array()}, {"onEvent", channel(1)}},
         "invalid args `item` for command `plugin:drag|start_drag`: no files to drag"},
        {{{"item", {"relative.wav"}}, {"onEvent", channel(1)}},
         "invalid args `item` for command `plugin:drag|start_drag`: file paths must be absolute"},
        {{{"item", {"/a.wav"}}}, "invalid args `onEvent` for command `plugin:drag|start_drag`: missing field `onEvent`"},
        {{{"item", {"/a.wav"}}, {"onEvent", 3}},
         "invalid args `onEvent` for command `plugin:drag|start_drag`: expected a callback channel"},
    };
    for (const auto& b : bad) EXPECT_EQ(error_text(page("plugin:drag|start_drag", b.args)), b.text) << b.args;
    // Still the one drag from above: none of the bad requests reached the desktop.
    EXPECT_EQ(desktop.drags.size(), 1u);

    // Files named as the search service names them (0xE9 as U+EFE9) are dragged by their own bytes.
    EXPECT_EQ(ok_value(page("plugin:drag|start_drag", {{"item", {"/lib/caf\xee\xbf\xa9.wav", "/lib/caf\xc3\xa9.wav"}},
                                                       {"onEvent", channel(8)}})),
              Json(nullptr));
    ASSERT_EQ(desktop.drags.size(), 2u);
    // The first name holds EE BF A9, which is U+EFE9 and turns back into the single byte E9. The
    // second holds a real é as C3 A9 and must come through untouched, so the two remain different
    // files.
    EXPECT_EQ(desktop.drags[1].paths, (std::vector<std::string>{"/lib/caf\xe9.wav", "/lib/caf\xc3\xa9.wav"}));
}

TEST_F(Bridge, ProcessExitAndRestartGoThroughTheWindow) {
    // The fake only notes the code, so the test process goes on and can check it.
    EXPECT_EQ(ok_value(page("plugin:process|exit", {{"code", 3}})), Json(nullptr));
    EXPECT_EQ(ok_value(page("plugin:process|restart")), Json(nullptr));
    EXPECT_EQ(desktop.exit_codes, std::vector<int>{3});
    EXPECT_EQ(desktop.restarts, 1);
    // An exit code has to be a whole number. Only the start of the message is compared, so the
    // rest of its wording may change.
    EXPECT_NE(error_text(page("plugin:process|exit", {{"code", 1.5}})).find("invalid args `code`"), std::string::npos);
}

TEST(ChannelArgument, OnlyTheBridgesChannelFormIsAChannel) {
    EXPECT_EQ(app::channel_id(Json{{"__sonvexChannel", 4}}), 4u);
    // The largest 64-bit id must come back exactly; a detour through a double would round it.
    EXPECT_EQ(app::channel_id(Json::parse(R"({"__sonvexChannel": 18446744073709551615})")), 18446744073709551615ull);
    // The whole value has to match: a bare number, a negative or textual id, an extra key, another
    // key and null are all turned down.
    for (const Json& v : {Json(4), Json{{"__sonvexChannel", -1}}, Json{{"__sonvexChannel", "4"}},
                          Json{{"__sonvexChannel", 4}, {"extra", 1}}, Json{{"id", 4}}, Json(nullptr)}) {
        EXPECT_FALSE(app::channel_id(v).has_value()) << v;
    }
}

TEST_F(Bridge, DiagIngestHandsTheDecodedBatchToTheRecorder) {
    Json rec = {{"ts", "2026-03-04T05:06:07.089Z"}, {"mono_ms", 5}, {"seq", 0}, {"level", "INFO"},
                {"event", "app.mount"}, {"fields", {{"variant", "ornit"}}}};
    EXPECT_EQ(ok_value(page("diag_ingest", {{"records", {rec, rec}}})), Json(nullptr));
    Json broken = rec;
    broken.erase("seq");
    // Records are counted from 0, so "record 1" is the second one, the one without seq.
    EXPECT_EQ(error_text(page("diag_ingest", {{"records", {rec, broken}}})),
              "invalid args `records` for command `diag_ingest`: record 1: missing field `seq`");
    EXPECT_EQ(error_text(page("diag_ingest", Json::object())),
              "invalid args `records` for command `diag_ingest`: missing field `records`");
    std::lock_guard lock(t->diag.mu);
    // The refused batch began with a valid record, so this also shows that a batch is taken whole
    // or not at all.
    ASSERT_EQ(t->diag.web_batches.size(), 1u) << "a refused batch writes nothing";
    ASSERT_EQ(t->diag.web_batches[0].size(), 2u);
    EXPECT_EQ(t->diag.web_batches[0][1].event, "app.mount");
    EXPECT_EQ(t->diag.web_batches[0][1].fields, (nlohmann::json{{"variant", "ornit"}}));
}

TEST_F(Bridge, AutomationCommandsExistOnlyBehindTheSwitch) {
    for (const char* name : {"automation_raw_bytes", "automation_emit_from_worker", "automation_channel",
                             "automation_coded_error"}) {
        // Until the switch is thrown, invoke has no answer for these names.
        EXPECT_FALSE(invoke(t->application, name, Json::object()).has_value()) << name;
    }
    t->application.enable_automation_commands();

    // 300 is more than the 256 values a byte can hold, so the check sees the pattern wrap: index
    // 255 holds 255 and index 256 holds 0 again.
    auto raw = invoke(t->application, "automation_raw_bytes", {{"length", 300}});
    ASSERT_TRUE(raw);
    auto* bytes = std::get_if<app::RawBytes>(&*raw);
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(bytes->bytes.size(), 300u);
    EXPECT_EQ(bytes->bytes[255], 255);
    EXPECT_EQ(bytes->bytes[256], 0);

    auto coded = invoke(t->application, "automation_coded_error", {{"code", "load_failed"}, {"message", "m"}});
    ASSERT_TRUE(coded);
    // std::get throws if the answer is of another kind, which fails the test as well.
    EXPECT_EQ(std::get<app::CodedError>(*coded), (app::CodedError{"load_failed", "m"}));
}

TEST(AutomationWorkers, EventsAndChannelMessagesFromWorkerThreadsKeepTheirOrder) {
    FakeDiag diag;
    FakeEvents events;
    app::Runtime runtime{1, 1};
    {
        // Both folders are given as errors, so these commands have to work without any directory.
        app::Application a(test_context(), events, diag, runtime, app::ShellDirs{std::unexpected("none"), std::unexpected("none")});
        a.enable_automation_commands();
        EXPECT_EQ(ok_value(invoke(a, "automation_emit_from_worker", {{"count", 200}})), Json(nullptr));
        EXPECT_EQ(ok_value(invoke(a, "automation_channel", {{"count", 200}, {"onEvent", channel(9)}})), Json(nullptr));
        // Refused for its arguments, so it adds nothing to the 400 events counted below.
        EXPECT_EQ(error_text(invoke(a, "automation_channel", {{"count", 1}, {"onEvent", 9}})),
                  "invalid args `onEvent` for command `automation_channel`: expected a callback channel");
    }  // the workers belong to the application: it joins them when it goes
    runtime.shutdown();
    // Read only after the application has joined its workers, when none of them can still add an
    // event.
    auto got = events.snapshot();
    ASSERT_EQ(got.size(), 400u);
    // The two streams may be mixed with each other, so each has its own counter and order is
    // checked only within a stream.
    std::uint64_t next_event = 0, next_message = 0;
    for (const auto& e : got) {
        if (e.name == app::kAutomationWorkerEvent) {
            // Compares first and counts up afterwards, so the first event must carry 0 and a gap,
            // a repeat or a swap fails at once.
            EXPECT_EQ(e.payload["seq"], next_event++);
        } else {
            EXPECT_EQ(e.name, "channel:9");
            EXPECT_EQ(e.payload["seq"], next_message++);
        }
    }
    EXPECT_EQ(next_event, 200u);
    EXPECT_EQ(next_message, 200u);
}

TEST(IpcPath, CommandNamesArriveEscapedAsAPathSegment) {
    // Escapes are decoded with either letter case, so %7C and %7c both give "|", and "gr%65et"
    // gives "greet". A query is cut off. An incomplete or non-hex escape is kept as written
    // instead of failing the request.
    const std::pair<const char*, const char*> cases[] = {
        {"/__ipc/plugin%3Ashell%7Copen", "plugin:shell|open"},
        {"/__ipc/plugin%3awindow%7cinner_size", "plugin:window|inner_size"},
        {"/__ipc/plugin:dialog|open", "plugin:dialog|open"},
        {"/__ipc/greet", "greet"},
        {"/__ipc/gr%65et?x=1", "greet"},
        {"/__ipc/bad%7", "bad%7"},
        {"/__ipc/bad%zz", "bad%zz"},
        {"/__ipc/%", "%"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(app::ipc_command_from_path(path), name) << path;
}

// Through the real runner: the real recorder writes the page's acceptable records into the web
// log, and plug-in commands meet the access grant before anything else.
TEST(HeadlessBridge, PageRecordsReachTheWebLogAndTheGrantHolds) {
    auto dir = unique_test_dir("bridge-hostctl");
    std::filesystem::create_directories(dir);
    Json mount = {{"ts", "2026-03-04T05:06:07.089Z"}, {"mono_ms", 5}, {"seq", 0}, {"level", "INFO"},
                  {"event", "app.mount"}, {"fields", {{"variant", "ornit"}, {"app_version", nullptr}}}};
    // Differs from mount only in event and seq and stays at INFO, so its absence from the log
    // shows that the level alone does not admit a record.
    Json fault = mount;
    fault["event"] = "audio.native_fault";
    fault["seq"] = 1;
    Json debug = mount;
    debug["event"] = "sidecar.port_resolved";
    debug["level"] = "DEBUG";
    debug["seq"] = 2;
    // The program reads one command per line, a name followed by its JSON. dump() without an
    // indent writes no line breaks, so the batch stays on one line.
    std::string input = "diag_ingest " + Json{{"records", {mount, fault, debug}}}.dump() +
                        "\ndiag_launch_context {}\nplugin:window|set_size {}\nplugin:window|inner_size {}\n";
    std::ofstream(dir / "stdin.txt") << input;
    // The variables are removed so that settings in the developer's shell cannot change the run.
    // Error output is dropped, which leaves the JSON lines alone on the pipe.
    std::string cmd = std::string("env -u SONVEX_DIAG_DIR -u SONVEX_DIAG_DISABLED -u SONVEX_DIAG_VERBOSE ") +
                      SONVEX_HOSTCTL + " --data-dir '" + (dir / "data").string() + "' --resources-dir '" +
                      (dir / "none").string() + "' --stdin < '" + (dir / "stdin.txt").string() + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::map<std::string, Json> answers;
    char line[65536];
    while (fgets(line, sizeof line, p)) {
        Json j = Json::parse(line);
        // Keyed by command name, which works because each of the four commands is sent once; a
        // repeat would overwrite the earlier answer.
        if (j.contains("cmd")) answers[j["cmd"].get<std::string>()] = j;
    }
    // Waits for the program to end, so the log read below is complete.
    pclose(p);

    // The fallback "absent" tells a missing "ok" apart from an "ok" that is null, which is the
    // expected answer.
    EXPECT_EQ(answers["diag_ingest"].value("ok", Json("absent")), Json(nullptr)) << answers["diag_ingest"];
    EXPECT_EQ(answers["plugin:window|set_size"]["err"],
              "`plugin:window|set_size` is not allowed: the command is not in the page's access grant");
    EXPECT_EQ(answers["plugin:window|inner_size"]["err"], "`plugin:window|inner_size` needs the application window");

    std::ifstream log(dir / "data" / "diagnostics" / "sonvex-web.log");
    std::vector<Json> lines;
    for (std::string l; std::getline(log, l);) lines.push_back(Json::parse(l));
    // Has to be an ASSERT: the lines below index the first entry.
    ASSERT_EQ(lines.size(), 1u) << "only the listed INFO record is written";
    EXPECT_EQ(lines[0]["event"], "app.mount");
    // The page sent neither msg nor proc; both are added on the way to the log.
    EXPECT_EQ(lines[0]["msg"], "app mounted");
    EXPECT_EQ(lines[0]["proc"], "web");
    // The id comes from a separate command in the same run, which ties the log line to the launch
    // that wrote it.
    EXPECT_EQ(lines[0]["launch_id"], answers["diag_launch_context"]["ok"]["launch_id"]);
    // A field sent as null is kept as null and not dropped.
    EXPECT_EQ(lines[0]["fields"], (Json{{"app_version", nullptr}, {"variant", "ornit"}}));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
