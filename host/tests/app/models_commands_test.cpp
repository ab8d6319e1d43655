// The model commands as the page calls them: the copy before an update, and the heal commands of
// a build that cannot download models.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/setup.h"
#include "models_heal/models_dir.h"
#include "shell_fakes.h"

using namespace shell_test;
namespace fs = std::filesystem;

namespace {

// Each test works in a directory of its own from unique_test_dir, so the files of one cannot
// satisfy the checks of another. Removal takes an error code, so a failed clean-up neither throws
// nor hides the test's own result.
struct ModelsCommands : ::testing::Test {
    fs::path dir = unique_test_dir("models-commands");
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// A file that cannot be opened gives an empty string, so comparing the result with expected text
// also catches a copy that was never made.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST_F(ModelsCommands, MigrationCopiesTheShippedModelsWithTheirMarkerOrSaysWhyNot) {
    fs::create_directories(dir / "res" / "models");
    std::ofstream(dir / "res" / "models" / std::string(models_heal::REQUIRED_FILE)) << "{\"v\":1}";
    TestApp t(app::ShellDirs{dir / "data", dir / "res"});
    EXPECT_EQ(ok_value(invoke(t.application, "migrate_models_for_update", app::Json::object())), app::Json(nullptr));
    EXPECT_EQ(slurp(dir / "data" / "models" / std::string(models_heal::REQUIRED_FILE)), "{\"v\":1}");
    EXPECT_EQ(models_dir::read_marker(dir / "data" / "models"), std::string(models_heal::MODELS_VERSION));

    // Each directory is a value or the reason it is absent. The command must pass that reason on
    // behind its own prefix, once for the resources and once for the data directory.
    TestApp no_res(app::ShellDirs{dir / "data", std::unexpected(std::string("not beside the program"))});
    EXPECT_EQ(error_text(invoke(no_res.application, "migrate_models_for_update", app::Json::object())),
              "no resource dir: not beside the program");
    TestApp no_data(app::ShellDirs{std::unexpected(std::string("no HOME")), dir / "res"});
    EXPECT_EQ(error_text(invoke(no_data.application, "migrate_models_for_update", app::Json::object())),
              "no app data dir: no HOME");
}

TEST_F(ModelsCommands, HealCommandsOfABuildWithoutADownloadSource) {
    fs::create_directories(dir / "res");
    // Passing no updater leaves the heal without a feed to download from, which is the case under
    // test.
    const app::ApplicationContext no_updater = context_with_updater(std::nullopt);
    TestApp t(app::ShellDirs{dir / "data", dir / "res"}, test_neighbours(), no_updater);
    ::testing::internal::CaptureStderr();
    app::on_setup(t.application);
    ::testing::internal::GetCapturedStderr();
    auto heal = t.application.states().get<app::HealState>();
    // Has to stop the test on null, since the wait below dereferences it.
    ASSERT_NE(heal, nullptr);
    // The start-up heal runs on its own thread; its snapshot is what the page reads.
    for (int i = 0; i < 200 && heal->busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto state = ok_value(invoke(t.application, "get_models_heal_state", app::Json::object()));
    EXPECT_EQ(state, models_heal::no_download_snapshot().to_json());
    EXPECT_EQ(state["canRetry"], false);
    EXPECT_EQ(error_text(invoke(t.application, "retry_models_heal", app::Json::object())),
              "model recovery is not available in this build");
    // Cancelling with no heal running is no error: it answers null and still sets the flag.
    EXPECT_EQ(ok_value(invoke(t.application, "cancel_models_heal", app::Json::object())), app::Json(nullptr));
    EXPECT_TRUE(heal->cancel.load());
}
