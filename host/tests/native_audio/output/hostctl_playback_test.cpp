// Playback commands through the headless runner against a real sound server: the client id
// guard, a synthetic source committed through the harness's command, and the engine's events
// coming back in command order.
#include <gtest/gtest.h>

#include "support/sound_server.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string run(const std::string& cmd) { return test_support::run_command(cmd); }

using test_support::SoundServer;

// A bare member without enclosing braces, because cmd() splices it into the object it builds.
const char* kParams =
    R"("params":{"rate":1,"pitch_semitones":0,"preserve_pitch":true,"volume":0.5,"loop_region":false,"loop_file":false})";

// Builds one script line. Anything in extra must start with its own comma, as it lands directly
// after the params, and the newline ends the command.
std::string cmd(const char* kind, std::uint64_t seq, std::uint64_t gen, const std::string& extra = "") {
  return std::string("native_audio_cmd {\"cmd\":{\"kind\":\"") + kind + "\",\"seq\":" + std::to_string(seq) +
         ",\"gen\":" + std::to_string(gen) + "," + kParams + extra + "}}\n";
}

TEST(HostctlPlaybackTest, CommandsReachTheEngineInOrderAndEventsComeBack) {
  SoundServer server;
  // The process id keeps test processes running at the same time out of each other's directories.
  const fs::path dir = fs::temp_directory_path() / ("sonvex_audio_hostctl_" + std::to_string(::getpid()));
  fs::create_directories(dir / "data");
  // The base the runner is expected to hand out, 4294967296. The script is written before the
  // runner starts, so its ids rely on this value, which answer 2 confirms.
  const std::uint64_t block = std::uint64_t{1} << 32;
  const std::uint64_t gen = block + 1;
  std::string script;
  // Uses the same seq as the accepted play further down; being refused here, it must not use that
  // number up.
  script += cmd("play", block + 2, gen, ",\"pos_s\":0");  // before the page took a block
  script += "native_audio_client_id_base\n";
  script += "automation_native_audio_tone {\"gen\":" + std::to_string(gen) + ",\"seconds\":4}\n";
  script += "sleep 300\n";
  script += cmd("play", block + 2, gen, ",\"pos_s\":0");
  script += "sleep 400\n";
  script += cmd("play_pause", block + 3, gen);
  script += "sleep 200\n";
  script += cmd("seek", block + 4, gen, ",\"pos_s\":1.0");
  script += "sleep 200\n";
  script += cmd("play", block + 5, gen, ",\"pos_s\":1.0");
  script += "sleep 400\n";
  script += cmd("stop", block + 6, gen, ",\"tag\":\"test\"");
  script += "sleep 200\n";
  // Its seq, block + 4, is below the stop's block + 6. The command is still answered ok as id 9,
  // so only the missing play_state shows that it was dropped.
  script += cmd("play", block + 4, gen, ",\"pos_s\":0");  // stale: the engine drops it
  script += "sleep 400\n";
  std::ofstream(dir / "stdin.txt") << script;

  const std::string hostctl = std::string(SONVEX_BINARY_DIR) + "/host/sonvex-hostctl";
  ASSERT_TRUE(fs::exists(hostctl)) << hostctl;
  // Only standard output is kept, because every line of it is parsed as JSON below and a stray log
  // line would throw.
  const std::string out = run("env -u SONVEX_DIAG_DIR '" + hostctl + "' --automation --stdin --data-dir '" +
                              (dir / "data").string() + "' < '" + (dir / "stdin.txt").string() + "' 2>/dev/null");
  fs::remove_all(dir);

  std::vector<json> lines;
  std::istringstream ss(out);
  for (std::string line; std::getline(ss, line);) lines.push_back(json::parse(line));
  // Answers are numbered by command from 1, and the sleep lines take no number: the tone is 3, the
  // stale play 9. A missing answer gives a null value, which fails the contains checks.
  auto answer = [&](int id) -> json {
    for (const auto& l : lines)
      if (l.value("id", -1) == id) return l;
    return json();
  };
  ASSERT_TRUE(answer(1).contains("err")) << out;
  EXPECT_EQ(answer(1)["err"].get<std::string>().rfind("audio_client_unattached: native_audio_cmd:", 0), 0u);
  EXPECT_EQ(answer(2)["ok"], block);
  ASSERT_TRUE(answer(3).contains("ok")) << answer(3).dump();
  EXPECT_EQ(answer(3)["ok"]["gen"], gen);
  for (int id = 4; id <= 9; ++id) EXPECT_TRUE(answer(id).contains("ok")) << answer(id).dump();

  std::vector<std::pair<std::uint64_t, bool>> states;
  std::uint64_t last_seq = 0;
  for (const auto& l : lines) {
    if (l.value("event", "") != "native-audio-event") continue;
    const json& e = l["payload"];
    if (e.value("gen", std::uint64_t{0}) != gen || !e.contains("seq")) continue;
    const auto seq = e["seq"].get<std::uint64_t>();
    // Equal numbers are allowed, since one command may cause several events.
    EXPECT_GE(seq, last_seq) << "events out of command order: " << e.dump();
    last_seq = std::max(last_seq, seq);
    if (e["kind"] == "play_state") states.emplace_back(seq, e["playing"].get<bool>());
  }
  // The seek reports false because play_pause had just paused the playing source. No sixth entry
  // may follow the stop.
  const std::vector<std::pair<std::uint64_t, bool>> expected{
      {block + 2, true}, {block + 3, false}, {block + 4, false}, {block + 5, true}, {block + 6, false}};
  EXPECT_EQ(states, expected) << out;
}

}  // namespace
