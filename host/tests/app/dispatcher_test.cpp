/*
 * Drives the command table as the page does: a name and a JSON object go into dispatch, and a
 * callback receives the answer. The tests check that each listed command is routed, that argument
 * and missing-state errors have their exact wording, and that failures leave a record in the diag.
 * Those that need a set-up application use the SetUpApp fixture; those about missing states or
 * thrown exceptions build a bare TestApp. kCommands and valid_args belong together: a new command
 * needs an entry in the list and, if it takes arguments, a branch in the function.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <functional>
#include <set>

#include "app/audio_binding.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "models_heal/models_dir.h"
#include "shell_fakes.h"

using namespace shell_test;
using app::Json;

namespace {

// Every command the page may invoke, as the page spells it.
const std::vector<std::string> kCommands = {
    "greet", "get_startup_fault", "relaunch_app", "prepare_for_update", "persist_recovery_snapshot",
    "peek_recovery_file_snapshot", "discard_recovery_file_snapshot", "copy_files_to_clipboard", "insert_to_daw",
    "drag_files", "read_dropped_file", "open_sound_settings", "get_exe_path", "missing_source_paths",
    "unmounted_mount_points", "diag_launch_context",
    "diag_ingest", "diag_export_bundle", "get_sidecar_endpoint", "native_audio_cmd", "native_audio_analysis",
    "native_audio_clock_now", "native_audio_surround_pref", "render_region_wav_native", "native_audio_load",
    "native_audio_cancel_load", "native_audio_fill_poke", "native_audio_fault_state", "native_audio_stall_state",
    "native_audio_force_reopen", "native_audio_delivery_state", "native_audio_device_changed",
    "native_audio_table_refusal_state", "native_audio_engine_unresponsive_state", "native_audio_engine_gone",
    "native_audio_enabled", "native_audio_output_holders", "native_audio_client_id_base", "get_output_latency",
    "get_output_sample_rate", "get_models_heal_state", "retry_models_heal", "cancel_models_heal",
    "migrate_models_for_update"};

// Valid arguments for each command that takes page arguments.
Json valid_args(const std::string& name) {
    // A name without a branch falls through to the empty object at the end. The nested braces
    // build a JSON object because every inner element is a pair that starts with a string.
    if (name == "greet") return {{"name", "Ada"}};
    if (name == "persist_recovery_snapshot") return {{"payload", "{}"}, {"gen", 1}};
    if (name == "discard_recovery_file_snapshot") return {{"gen", 1}};
    // An empty list is a valid argument, so the route can be tested without any real file.
    if (name == "copy_files_to_clipboard" || name == "drag_files" || name == "missing_source_paths")
        return {{"paths", Json::array()}};
    if (name == "diag_ingest") return {{"records", Json::array()}};
    if (name == "read_dropped_file") return {{"path", "/nothing/was/dropped.wav"}};
    // A folder that does not exist: the export runs and fails before writing anything.
    if (name == "diag_export_bundle") return {{"dest", "/nonexistent-sonvex-folder/x.zip"}, {"includeNames", false}};
    // The sequence number 4294967297 is 2^32 + 1, which lies in client id block 1. A small number
    // such as 1 would fall in block 0, which is never handed out.
    if (name == "native_audio_cmd")
        return {{"cmd",
                 {{"kind", "stop"},
                  {"seq", 4294967297ull},
                  {"gen", 1},
                  {"params",
                   {{"rate", 1.0}, {"pitch_semitones", 0.0}, {"preserve_pitch", true}, {"volume", 1.0},
                    {"loop_region", false}, {"loop_file", false}}}}}};
    if (name == "native_audio_analysis") return {{"gen", 1}, {"sinceRevision", 0}};
    if (name == "native_audio_surround_pref") return {{"enabled", true}};
    if (name == "render_region_wav_native")
        return {{"fileId", 7},   {"startMs", 0.0},        {"endMs", 500.5}, {"rate", 1.0},
                {"preservePitch", true}, {"pitchSemitones", 0.0}, {"name", "hit"}, {"key", "k"}};
    // The wait of 100 ms is short beside the ten seconds that the routing test allows for an
    // answer.
    if (name == "native_audio_load") return {{"fileId", 7}, {"requestId", 4294967297ull}, {"maxWaitMs", 100}};
    if (name == "native_audio_cancel_load") return {{"requestId", 4294967297ull}};
    if (name == "native_audio_fault_state" || name == "native_audio_stall_state") return {{"gen", 1}};
    return Json::object();
}

// Gives each test an application that has been through on_setup, with its own data and resources
// folders. The folders are made first, then the application, then setup runs, because setup looks
// for the models in the resources folder.
struct SetUpApp : ::testing::Test {
    std::filesystem::path dir = shell_test::unique_test_dir("dispatcher-test");
    void TearDown() override {
        // The application goes first, so that nothing in it still uses the folder while it is
        // being deleted. The error_code overload keeps a failed removal from throwing out of the
        // teardown.
        t.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void SetUp() override {
        // Clears what an earlier run may have left, since the recovery test expects to find no
        // snapshot at the start.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "resources" / "models");
        // Shipped models: the service start (no executable here) fails within the setup step, so
        // the endpoint command answers the fault at once.
        std::ofstream(dir / "resources" / "models" / std::string(models_heal::REQUIRED_FILE)) << "{}";
        t = std::make_unique<TestApp>(app::ShellDirs{dir / "data", dir / "resources"});
        app::on_setup(t->application);
    }
    // Held by pointer because the application can be built only after SetUp has made the folders,
    // and has to be gone before TearDown removes them.
    std::unique_ptr<TestApp> t;
};

}  // namespace

TEST(CommandTable, HoldsExactlyThePagesCommandsOnce) {
    // A multiset keeps duplicates, so a command entered twice in the table makes the comparison
    // fail; a plain set would hide it.
    std::multiset<std::string> table;
    for (const auto& spec : app::command_table()) table.insert(std::string(spec.name));
    std::multiset<std::string> expected(kCommands.begin(), kCommands.end());
    EXPECT_EQ(table, expected);
}

TEST(CommandTable, TheCommandsThatWaitRunAsTasks) {
    std::set<std::string> tasks;
    for (const auto& spec : app::command_table()) {
        // Every mode other than Sync counts as a task here, so the test does not depend on which
        // kind of task a command uses.
        if (spec.runs != app::Runs::Sync) tasks.insert(std::string(spec.name));
    }
    // An insert waits for the DAW (Audacity's import) and must not hold the window meanwhile.
    EXPECT_EQ(tasks, (std::set<std::string>{"get_sidecar_endpoint", "missing_source_paths", "unmounted_mount_points",
                                            "migrate_models_for_update", "render_region_wav_native", "native_audio_load",
                                            "insert_to_daw", "read_dropped_file"}));
}

TEST_F(SetUpApp, EveryCommandIsRoutedAndAnswersOnce) {
    for (const auto& name : kCommands) {
        int answers = 0;
        std::promise<void> done;
        // A command that runs as a task may answer on another thread. The promise signals its
        // arrival, and waiting on the future also makes the increment of `answers` visible to the
        // check below.
        bool handled = app::dispatch(t->application, name, valid_args(name), [&](app::CommandAnswer a) {
            ++answers;
            // An argument or missing-state error here would mean the route itself is broken.
            if (auto* e = std::get_if<app::ErrorText>(&a)) {
                EXPECT_EQ(e->text.find("invalid args"), std::string::npos) << name << ": " << e->text;
                EXPECT_EQ(e->text.find("is not managed"), std::string::npos) << name << ": " << e->text;
            }
            done.set_value();
        });
        ASSERT_TRUE(handled) << name;
        // The limit turns a command that never answers into a failure that names it, where a plain
        // wait would hang the whole run.
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
        EXPECT_EQ(answers, 1) << name;
    }
}

TEST(CommandGuard, ACommandThatThrowsIsRecordedAsAPanicAndStillAnswers) {
    // The exit preparation reaches the orphan record through a neighbour that throws here.
    struct Case {
        const char* what;
        std::function<void()> thrower;
        std::string answer;
        std::string payload_class;
        std::string panic_msg;
    };
    // The first case has a text, which the caller gets in full while the record gets it with the
    // path scrubbed. A thrown int has no text to show, so the answer only says that the command
    // failed and the record uses a fixed placeholder.
    const std::vector<Case> cases = {
        {"a standard exception", [] { throw std::runtime_error("disk on fire at /home/ada/data"); },
         "command `prepare_for_update` failed: disk on fire at /home/ada/data", "owned_text",
         "disk on fire at path#0123456789abcdef"},
        {"anything else", [] { throw 42; }, "command `prepare_for_update` failed", "other", "<non-string-payload>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto dir = shell_test::unique_test_dir("dispatcher-guard");
        app::Neighbours nb = test_neighbours();
        // The lambda refers to the current case, which is fine because the vector outlives the
        // application built inside the loop.
        nb.orphan_delete = [&c](const std::filesystem::path&) { c.thrower(); };
        TestApp t(app::ShellDirs{dir / "data", dir / "resources"}, nb);
        // on_setup is not called in this test, so the state that the exit preparation needs is
        // registered by hand.
        t.application.states().manage(std::make_shared<app::SidecarState>(dir / "data"));
        EXPECT_EQ(error_text(invoke(t.application, "prepare_for_update", Json::object())), c.answer);
        auto records = t.diag.snapshot();
        // The diag may hold other records as well, so the panic is found by its event and not by
        // its position.
        auto panic = std::find_if(records.begin(), records.end(), [](const Record& r) { return r.event == "app.panic"; });
        ASSERT_NE(panic, records.end());
        // Level 60 sets a panic above the ordinary command error, which is recorded at 50.
        EXPECT_EQ(panic->level, 60);
        EXPECT_EQ(panic->text("payload_class"), c.payload_class);
        EXPECT_EQ(panic->text("panic_msg"), c.panic_msg);
        EXPECT_EQ(panic->text("thread"), "unnamed");
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

// The audio commands turn an exception in their work into a refusal (the load's "load task
// failed"); what they caught is still this application's panic record.
TEST(CommandGuard, WhatTheAudioCommandsCatchIsRecordedAsAPanic) {
    const auto dir = shell_test::unique_test_dir("audio-guard");
    TestApp t(app::ShellDirs{dir / "data", dir / "resources"});
    const auto& env = app::audio_env(t.application);
    // Stops here if the callback was not filled in, since calling an empty one would throw an
    // unrelated exception.
    ASSERT_TRUE(env.record_caught);
    try {
        throw std::runtime_error("no file descriptors left");
    } catch (...) {
        // The callback takes no argument and works on the exception being handled, so it has to be
        // called inside the catch block; after the block there would be nothing left to record.
        env.record_caught();
    }
    auto records = t.diag.snapshot();
    auto panic = std::find_if(records.begin(), records.end(), [](const Record& r) { return r.event == "app.panic"; });
    ASSERT_NE(panic, records.end());
    EXPECT_EQ(panic->level, 60);
    EXPECT_EQ(panic->text("payload_class"), "owned_text");
    EXPECT_EQ(panic->text("panic_msg"), "no file descriptors left");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST_F(SetUpApp, NamesMatchExactlyAndCaseSensitively) {
    for (const char* name : {"Greet", "GREET", "greet ", " greet", "gree", "greet\n", "", "native_audio_engine_unresponsive_statex",
                             "plugin:dialog|open", "unknown_command"}) {
        // For a name that is not routed, invoke returns no answer at all, which differs from an
        // answer that holds an error. Spaces and line ends are not trimmed, and neither a prefix
        // of a name nor a longer name matches.
        EXPECT_FALSE(invoke(t->application, name, Json::object()).has_value()) << "'" << name << "'";
    }
    // The exact name still works on the same application, so the refusals above come from the
    // names alone.
    EXPECT_EQ(ok_value(invoke(t->application, "greet", {{"name", "Ada"}})), Json("Hello, Ada!"));
}

TEST_F(SetUpApp, ArgumentErrorsNameTheKeyAndTheCommand) {
    struct Case {
        const char* command;
        Json args;
        const char* expected;
    };
    // How a number is stored decides the wording: -1 is an integer outside the range, an invalid
    // value, while 1.5 is of the wrong type. 9223372036854775808 is 2^63, one more than a signed
    // 64-bit integer holds, so JSON can carry it but `fileId` cannot. In the last row the kind
    // "sync" is not counted, which leaves 2 values where 3 are expected.
    const std::vector<Case> cases = {
        {"native_audio_cancel_load", Json::object(),
         "invalid args `requestId` for command `native_audio_cancel_load`: missing field `requestId`"},
        {"native_audio_cancel_load", {{"requestId", nullptr}},
         "invalid args `requestId` for command `native_audio_cancel_load`: invalid type: null, expected an unsigned integer"},
        {"native_audio_cancel_load", {{"requestId", -1}},
         "invalid args `requestId` for command `native_audio_cancel_load`: invalid value: integer `-1`, expected an unsigned integer"},
        {"native_audio_cancel_load", {{"requestId", 1.5}},
         "invalid args `requestId` for command `native_audio_cancel_load`: invalid type: floating point `1.5`, expected an unsigned integer"},
        {"greet", {{"name", 3}}, "invalid args `name` for command `greet`: invalid type: integer `3`, expected a string"},
        {"native_audio_load", {{"fileId", 2.5}, {"requestId", 1}},
         "invalid args `fileId` for command `native_audio_load`: invalid type: floating point `2.5`, expected an integer"},
        {"native_audio_load", {{"fileId", 9223372036854775808ull}, {"requestId", 1}},
         "invalid args `fileId` for command `native_audio_load`: invalid value: integer `9223372036854775808`, expected a signed 64-bit integer"},
        {"missing_source_paths", {{"paths", {"a", 1}}},
         "invalid args `paths` for command `missing_source_paths`: invalid type: integer `1`, expected a string"},
        {"persist_recovery_snapshot", {{"payload", "{}"}},
         "invalid args `gen` for command `persist_recovery_snapshot`: missing field `gen`"},
        {"greet", Json::array(), "invalid args `name` for command `greet`: invalid type: sequence, expected a map of arguments"},
        {"native_audio_cmd", {{"cmd", 3}},
         "invalid args `cmd` for command `native_audio_cmd`: invalid type: integer `3`, expected internally tagged enum "
         "NativeCmd"},
        {"native_audio_cmd", {{"cmd", {"sync", 1, 2}}},
         "invalid args `cmd` for command `native_audio_cmd`: invalid length 2, expected struct variant NativeCmd::Sync "
         "with 3 elements"},
    };
    for (const auto& c : cases) {
        // Several rows use the same command, so the arguments are printed too to show which row
        // failed.
        EXPECT_EQ(error_text(invoke(t->application, c.command, c.args)), c.expected) << c.command << " " << c.args.dump();
    }
}

// The record reader takes a command written as an array of its values (the kind first): it gets
// past the arguments to the command's own checks.
TEST_F(SetUpApp, APlaybackCommandMayBeWrittenAsAnArray) {
    // In this form the position gives the meaning, so all eight values are needed. The two nulls
    // hold the places of fields that valid_args leaves out of its object form.
    const Json params = Json::array({1.0, 0.0, true, 1.0, nullptr, nullptr, false, false});
    // The refusal quotes id 5, the second element, which proves that the array was decoded into
    // the command before the check on the client id turned it down.
    auto answer = invoke(t->application, "native_audio_cmd", {{"cmd", Json::array({"stop", 5, 1, params, "t"})}});
    EXPECT_EQ(error_text(answer),
              "audio_client_unattached: native_audio_cmd: this page never took an audio id block, so its ordering "
              "cannot be trusted (id 5). Sonvex's interface and its audio engine are out of step for this window.");
}

TEST_F(SetUpApp, ExtraKeysAreIgnoredAndOptionalWaitMayBeNull) {
    auto answer = invoke(t->application, "greet", {{"name", "Ada"}, {"unrelated", true}});
    EXPECT_EQ(ok_value(answer), Json("Hello, Ada!"));
    // A null `maxWaitMs` is treated like a missing one, unlike `requestId`, where null is an
    // argument error. The coded refusal shows that the load got past its arguments.
    auto load = invoke(t->application, "native_audio_load", {{"fileId", 3}, {"requestId", 1}, {"maxWaitMs", nullptr}});
    ASSERT_TRUE(load);
    auto* coded = std::get_if<app::CodedError>(&*load);
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->code, "audio_client_unattached");  // request id 1 lies in no client block
}

TEST_F(SetUpApp, ShellAnswersItsOwnSmallCommands) {
    EXPECT_EQ(ok_value(invoke(t->application, "native_audio_output_holders", Json::object())), Json::array());
    // The empty and the filled list get the same answer, so the platform decides here and not the
    // contents of the list.
    EXPECT_EQ(error_text(invoke(t->application, "drag_files", {{"paths", Json::array()}})), "not-windows");
    EXPECT_EQ(error_text(invoke(t->application, "drag_files", {{"paths", {"/a.wav"}}})), "not-windows");
    Json heal = ok_value(invoke(t->application, "get_models_heal_state", Json::object()));
    EXPECT_EQ(heal["modelsVersion"], "sonvex-models-v1");
    Json lc = ok_value(invoke(t->application, "diag_launch_context", Json::object()));
    // Comparing the dumped text fixes the order of the keys as well as their values.
    EXPECT_EQ(lc.dump(), R"({"launch_id":"00000000-0000-4000-8000-000000000000","app_version":"1.0.2","variant":"ornit"})");
}

TEST_F(SetUpApp, TheRecoveryAndBundleCommandsAnswerThroughTheTable) {
    // The fixture starts with an empty data folder, and having no snapshot is a null answer and
    // not an error.
    EXPECT_EQ(ok_value(invoke(t->application, "peek_recovery_file_snapshot", Json::object())), Json(nullptr));
    EXPECT_EQ(ok_value(invoke(t->application, "persist_recovery_snapshot", {{"payload", "{\"a\":1}"}, {"gen", 2}})),
              Json(true));
    // The payload comes back as the JSON string that was stored; it is not parsed into an object
    // on the way.
    EXPECT_EQ(ok_value(invoke(t->application, "peek_recovery_file_snapshot", Json::object())), Json("{\"a\":1}"));
    // The snapshot was stored with generation 2, so a discard for generation 1 is out of date and
    // answers false. This keeps a late discard from dropping a newer snapshot; the matching
    // generation then answers true.
    EXPECT_EQ(ok_value(invoke(t->application, "discard_recovery_file_snapshot", {{"gen", 1}})), Json(false));
    EXPECT_EQ(ok_value(invoke(t->application, "discard_recovery_file_snapshot", {{"gen", 2}})), Json(true));

    const std::string dest = (dir / "bundle.zip").string();
    // On success the answer is the destination path itself, and the check below confirms that a
    // file is really there.
    EXPECT_EQ(ok_value(invoke(t->application, "diag_export_bundle", {{"dest", dest}, {"includeNames", true}})),
              Json(dest));
    EXPECT_TRUE(std::filesystem::exists(dest));
    // A failed export answers its text unchanged and records it.
    std::string failed = error_text(invoke(t->application, "diag_export_bundle", valid_args("diag_export_bundle")));
    EXPECT_EQ(failed, "create zip: No such file or directory");
    auto recs = t->diag.snapshot();
    // Looks through all the records, because the commands before this one may have written their
    // own. The error text holds no path, so the recorded copy equals the answer.
    EXPECT_TRUE(std::any_of(recs.begin(), recs.end(), [&](const Record& r) {
        return r.event == "ipc.command_error" && r.text("command") == "diag_export_bundle" && r.text("error_msg") == failed;
    }));
}

TEST_F(SetUpApp, ARegionRenderWithoutAServiceIsRefusedAndRecorded) {
    auto render = invoke(t->application, "render_region_wav_native", valid_args("render_region_wav_native"));
    ASSERT_TRUE(render);
    // The refusal has to arrive as a CodedError, with the code apart from the message; a plain
    // text error would make this pointer null.
    auto* coded = std::get_if<app::CodedError>(&*render);
    ASSERT_NE(coded, nullptr);
    // No search service runs here, so the region render is refused before any request.
    EXPECT_EQ(coded->code, "sidecar_port_unknown");
    EXPECT_EQ(coded->message, "sidecar port not known yet");
    // The region render's refusal is recorded with its code.
    auto recs = t->diag.snapshot();
    auto it = std::find_if(recs.begin(), recs.end(), [](const Record& r) {
        return r.event == "ipc.command_error" && r.text("command") == "render_region_wav_native";
    });
    ASSERT_NE(it, recs.end());
    EXPECT_EQ(it->text("error_code"), "sidecar_port_unknown");
}

TEST(InjectedStates, CommandsBeforeSetupNameTheMissingState) {
    // on_setup is never called here, so no state is registered. The nonexistent data folder and
    // the failed resources entry do not matter, as each command stops at its missing state.
    TestApp t(app::ShellDirs{std::filesystem::path("/nonexistent"), std::unexpected(std::string("none"))});
    EXPECT_EQ(error_text(invoke(t.application, "get_startup_fault", Json::object())),
              "state `fault` is not managed for command `get_startup_fault`: the setup step has not registered it");
    EXPECT_EQ(error_text(invoke(t.application, "cancel_models_heal", Json::object())),
              "state `heal` is not managed for command `cancel_models_heal`: the setup step has not registered it");
    EXPECT_EQ(error_text(invoke(t.application, "retry_models_heal", Json::object())),
              "state `heal` is not managed for command `retry_models_heal`: the setup step has not registered it");
    // The injected state comes before the page arguments.
    EXPECT_EQ(error_text(invoke(t.application, "discard_recovery_file_snapshot", Json::object())),
              "state `state` is not managed for command `discard_recovery_file_snapshot`: the setup step has not registered it");
}

TEST(InjectedStates, RegisteringATypeTwiceKeepsTheFirst) {
    app::StateRegistry reg;
    auto first = std::make_shared<app::HealState>();
    EXPECT_TRUE(reg.manage(first));
    // The second object is turned away and the first stays in place, so code that already holds
    // the first keeps sharing it with later callers.
    EXPECT_FALSE(reg.manage(std::make_shared<app::HealState>()));
    EXPECT_EQ(reg.get<app::HealState>(), first);
    // Asking for a type that was never registered gives a null pointer.
    EXPECT_EQ(reg.get<app::SidecarState>(), nullptr);
}

TEST_F(SetUpApp, CancelSetsTheHealStatesFlag) {
    EXPECT_EQ(ok_value(invoke(t->application, "cancel_models_heal", Json::object())), Json(nullptr));
    // The command and this test reach the same HealState through the registry. The flag is atomic,
    // so other threads can read it while the command sets it.
    EXPECT_TRUE(t->application.states().get<app::HealState>()->cancel.load());
}
