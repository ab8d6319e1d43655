#include "platform/file_drop.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using nlohmann::json;

TEST(FileDrop, OnlyLocalFileUrisBecomePaths) {
    EXPECT_EQ(platform::paths_from_uris({"file:///music/kick%20drum.wav", "https://example.org/a.wav",
                                         "file:///music/caf%C3%A9", "trash:///x", "file://otherhost/a.wav",
                                         "not a uri", "file:///"}),
              (std::vector<std::string>{"/music/kick drum.wav", "/music/caf\xC3\xA9", "/"}));
}

TEST(FileDrop, PayloadShapesMatchWhatThePageReads) {
    EXPECT_EQ(json::parse(platform::file_drop_payload(platform::DropPhase::Enter, 10, 20)),
              (json{{"type", "enter"}, {"position", {{"x", 10.0}, {"y", 20.0}}}}));
    EXPECT_EQ(json::parse(platform::file_drop_payload(platform::DropPhase::Over, 1.5, 2)),
              (json{{"type", "over"}, {"position", {{"x", 1.5}, {"y", 2.0}}}}));
    EXPECT_EQ(json::parse(platform::file_drop_payload(platform::DropPhase::Drop, 3, 4, {"/a.wav", "/b"})),
              (json{{"type", "drop"}, {"paths", {"/a.wav", "/b"}}, {"position", {{"x", 3.0}, {"y", 4.0}}}}));
    EXPECT_EQ(json::parse(platform::file_drop_payload(platform::DropPhase::Leave, 3, 4)), (json{{"type", "leave"}}));
}

// A dropped file whose name is not UTF-8 reaches the page named as the search service names it
// (each such byte as U+EF80 + byte - 0x80), so it matches the service's rows and can be sent back.
TEST(FileDrop, NamesThatAreNotUtf8ReachThePageAsWireText) {
    const auto paths = platform::paths_from_uris({"file:///music/caf%E9.wav", "file:///music/caf%C3%A9.wav"});
    ASSERT_EQ(paths, (std::vector<std::string>{"/music/caf\xE9.wav", "/music/caf\xC3\xA9.wav"}));
    EXPECT_EQ(json::parse(platform::file_drop_payload(platform::DropPhase::Drop, 0, 0, paths))["paths"],
              (json{"/music/caf\xEE\xBF\xA9.wav", "/music/caf\xC3\xA9.wav"}));
}
