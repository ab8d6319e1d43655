// The region render command through the dispatcher, against a stand-in for the search service's
// file stream: a render that throws is answered as the task's failure and leaves the panic record
// of what was caught as well as the command's error record; with the real stretch kit the same
// request renders the file.
#include <gtest/gtest.h>

#include <stdexcept>

#include "native_audio/audio_fixtures.h"
#include "shell_fakes.h"
#include "support/feed_server.h"

using namespace shell_test;
using app::Json;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<native_audio::StretchKit> kit_out_of_memory(std::size_t, std::uint32_t, std::uint32_t) {
    throw std::runtime_error("no memory left for the stretch kit");
}

std::unique_ptr<native_audio::StretchKit> kit_throwing_a_number(std::size_t, std::uint32_t, std::uint32_t) {
    throw 42;
}

// Half a second of a 48 kHz mono tone, as the service streams a file.
std::string served_tone() {
    loading_test::WavShape shape;
    shape.channels = 1;
    const auto bytes =
        loading_test::make_wav(shape, loading_test::encode_samples(shape, loading_test::sine(24000, 1, 48000, 440, 0.5)));
    return std::string(bytes.begin(), bytes.end());
}

struct RegionRenderCommand : ::testing::Test {
    fs::path dir = unique_test_dir("region-render");
    std::string tone = served_tone();
    feed_test::FeedServer service{[this](const feed_test::Request&) {
        feed_test::Reply r;
        r.headers = {{"Content-Type", "audio/wav"}, {"x-sonvex-sample-rate", "48000"}};
        r.body = tone;
        return r;
    }};

    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // A region at a changed rate, so the render goes through the stretch kit.
    static Json stretched_region() {
        return {{"fileId", 7},           {"startMs", 50.0},       {"endMs", 450.0}, {"rate", 1.25},
                {"preservePitch", true}, {"pitchSemitones", 0.0}, {"name", "hit.wav"}, {"key", "7|50|450|1.25|1|0"}};
    }

    // Runs the command in an application with these neighbours whose service is the stand-in.
    std::optional<app::CommandAnswer> render(TestApp& t) {
        auto state = std::make_shared<app::SidecarState>(dir / "data");
        state->port.store(static_cast<std::uint16_t>(service.port()));
        t.application.states().manage(state);
        return invoke(t.application, "render_region_wav_native", stretched_region());
    }

    // The records of the two events a caught failure leaves, in order.
    static std::vector<Record> failure_records(FakeDiag& diag) {
        std::vector<Record> out;
        for (auto& r : diag.snapshot())
            if (r.event == "app.panic" || r.event == "ipc.command_error") out.push_back(r);
        return out;
    }
};

}  // namespace

TEST_F(RegionRenderCommand, ARenderThatThrowsIsRefusedAndRecordedAsTheCrashItIs) {
    struct Case {
        const char* name;
        native_export::StretchKitMaker kit;
        const char* message;
        const char* payload_class;
        const char* panic_msg;
    } cases[] = {
        {"an exception", kit_out_of_memory, "render task failed: no memory left for the stretch kit", "owned_text",
         "no memory left for the stretch kit"},
        {"anything else thrown", kit_throwing_a_number, "render task failed: unknown failure", "other",
         "<non-string-payload>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app::Neighbours nb = test_neighbours();
        nb.make_region_kit = c.kit;
        TestApp t(app::ShellDirs{dir / "data", dir / "resources"}, nb);
        auto answer = render(t);

        ASSERT_TRUE(answer.has_value());
        auto* coded = std::get_if<app::CodedError>(&*answer);
        ASSERT_NE(coded, nullptr) << "not a coded refusal";
        EXPECT_EQ(coded->code, "render_task_failed");
        EXPECT_EQ(coded->message, c.message);
        auto records = failure_records(t.diag);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].event, "app.panic");
        EXPECT_EQ(records[0].level, 60);
        EXPECT_EQ(records[0].text("payload_class"), c.payload_class);
        EXPECT_EQ(records[0].text("panic_msg"), c.panic_msg);
        EXPECT_EQ(records[1].event, "ipc.command_error");
        EXPECT_EQ(records[1].text("command"), "render_region_wav_native");
        EXPECT_EQ(records[1].text("error_code"), "render_task_failed");
        EXPECT_EQ(records[1].text("error_msg"), c.message);
        EXPECT_FALSE(fs::exists(dir / "data" / "cache" / "regions"));
    }
    EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(RegionRenderCommand, TheSameRegionRendersWithTheRealStretchKit) {
    TestApp t(app::ShellDirs{dir / "data", dir / "resources"});
    auto answer = render(t);

    const fs::path written = dir / "data" / "cache" / "regions" / "hit.wav";
    ASSERT_TRUE(answer.has_value());
    auto* coded = std::get_if<app::CodedError>(&*answer);
    ASSERT_EQ(coded, nullptr) << coded->code << ": " << coded->message;
    EXPECT_EQ(ok_value(answer), Json(written.string()));
    // 400 ms at rate 1.25: 15360 frames of 24-bit mono.
    EXPECT_GT(fs::file_size(written), 15360u * 3);
    EXPECT_TRUE(failure_records(t.diag).empty());
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].target, "/file/7/stream");
}
