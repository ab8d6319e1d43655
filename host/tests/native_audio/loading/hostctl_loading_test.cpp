// Loading end to end: the headless runner with the real search service serving generated files and
// a real sound server's null sink, whose monitor is recorded and checked. Whole and streamed loads,
// pitch across rates, an hour-scale file streamed within its memory budget through seeks and
// loops, a file gone after indexing, a file rewritten under playback, and the waveform snapshots.
#include <gtest/gtest.h>

#include "support/proc_file.h"
#include "support/sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "native_audio/audio_fixtures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using test_support::SoundServer;

// The runner as a live child: command lines in, JSON lines out.
class Runner {
 public:
  explicit Runner(const std::vector<std::string>& args, const fs::path& err_file) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string exe = std::string(SONVEX_BINARY_DIR) + "/host/sonvex-hostctl";
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = ::environ; *e; ++e)
      if (!std::string_view(*e).starts_with("SONVEX_DIAG_DIR=")) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, a.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Runner() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      // End of input runs the exit handling (the service is stopped); then make sure.
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }

  // Sends a command and waits for its answer line.
  json call(const std::string& name, const json& args = json::object(), std::chrono::milliseconds limit = 60s) {
    const int id = ++sent_;
    const std::string line = name + " " + args.dump() + "\n";
    (void)!::write(in_, line.data(), line.size());
    auto found = wait_for([&](const json& j) { return j.value("id", -1) == id; }, limit);
    return found ? *found : json{{"err", "no answer to " + name}};
  }
  std::optional<json> wait_for(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (std::size_t next = 0;;) {
      for (; next < lines.size(); ++next)
        if (match(lines[next])) return lines[next];
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return std::nullopt;
    }
  }
  std::vector<json> lines;

 private:
  bool read_some(int timeout_ms) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines.push_back(json::parse(pending_.substr(0, nl), nullptr, false));
      pending_.erase(0, nl + 1);
    }
    return true;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, sent_ = 0;
  std::string pending_;
};

// A 16-bit sine WAV of any length written one second at a time (whole periods per second).
void write_sine_wav(const fs::path& p, std::uint32_t rate, std::uint16_t channels, double seconds, double freq) {
  loading_test::WavShape s{.tag = 1, .bits = 16, .channels = channels, .rate = rate};
  const auto second = loading_test::encode_samples(s, loading_test::sine(rate, channels, rate, freq, 0.5));
  const auto total_seconds = static_cast<std::uint64_t>(seconds);
  const std::uint32_t data = static_cast<std::uint32_t>(second.size() * total_seconds);
  s.data_size_override = data;
  auto head = loading_test::make_wav(s, {});
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  for (std::uint64_t i = 0; i < total_seconds; ++i)
    out.write(reinterpret_cast<const char*>(second.data()), static_cast<std::streamsize>(second.size()));
}

// Runs `cmd` through /bin/sh; the child's pid, or -1 when it could not start.
pid_t spawn_shell(const std::string& cmd) {
  std::string sh = "/bin/sh", c = "-c", script = cmd;
  char* argv[] = {sh.data(), c.data(), script.data(), nullptr};
  pid_t pid = -1;
  return ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, ::environ) == 0 ? pid : -1;
}

// The null sink's monitor for `seconds`: interleaved stereo float samples at 48 kHz. parec runs
// until that much has arrived (its first connection to a fresh server can take a while).
std::vector<float> record(double seconds) {
  const fs::path f = fs::temp_directory_path() / ("sonvex_monitor_" + std::to_string(::getpid()) + ".raw");
  const std::string cmd = "exec parec --device=sonvex_test_sink.monitor --format=float32le --rate=48000 --channels=2 "
                          "--raw > '" + f.string() + "' 2>/dev/null";
  const pid_t pid = spawn_shell(cmd);
  if (pid <= 0) return {};
  const auto want = static_cast<std::uintmax_t>(seconds * 48000) * 2 * 4;
  std::error_code ec;
  for (int i = 0; i < 500 && !(fs::exists(f, ec) && fs::file_size(f, ec) >= want); ++i) std::this_thread::sleep_for(10ms);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::ifstream in(f, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(f, ec);
  std::vector<float> out(std::min<std::size_t>(bytes.size(), want) / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// The longest run of silent frames (both channels under -60 dBFS) in a stereo recording.
std::size_t longest_silent_run(const std::vector<float>& rec) {
  std::size_t run = 0, longest = 0;
  for (std::size_t f = 0; f < rec.size() / 2; ++f) {
    run = std::fabs(rec[2 * f]) < 0.001f && std::fabs(rec[2 * f + 1]) < 0.001f ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// The longest silence the sound server leaves, on its own, in a plain client's steady tone: some
// virtual machines starve the null sink's timer now and then and it drops whole 10 ms blocks,
// whoever plays. Measured with pacat playing two seconds of a 1 kHz tone.
std::size_t sound_servers_own_longest_gap() {
  const fs::path f = fs::temp_directory_path() / ("sonvex_reference_tone_" + std::to_string(::getpid()) + ".raw");
  {
    std::vector<float> tone(48000 * 3 * 2);
    for (std::size_t i = 0; i < tone.size() / 2; ++i)
      tone[2 * i] = tone[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / 48000.0));
    std::ofstream out(f, std::ios::binary);
    out.write(reinterpret_cast<const char*>(tone.data()), static_cast<std::streamsize>(tone.size() * 4));
  }
  const std::string cmd = "exec pacat --playback --raw --format=float32le --rate=48000 --channels=2 "
                          "--latency-msec=40 '" + f.string() + "' 2>/dev/null";
  const pid_t pid = spawn_shell(cmd);
  if (pid <= 0) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const auto rec = record(2.0);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  fs::remove(f, ec);
  return longest_silent_run(rec);
}

struct Heard {
  double freq = 0, rms = 0, level = 0;
};
// Channel 0 of the recording after its first 0.2 s: frequency from the median period between
// rising zero crossings (a dropout on a loaded machine must not read as a lower pitch), RMS over
// the whole, and the level (the median RMS of 20 ms blocks).
Heard listen(const std::vector<float>& rec) {
  Heard h;
  const std::size_t frames = rec.size() / 2, skip = std::min<std::size_t>(9600, frames);
  if (frames <= skip + 1) return h;
  std::vector<double> rising;
  double sq = 0;
  for (std::size_t f = skip + 1; f < frames; ++f) {
    const double a = rec[(f - 1) * 2], b = rec[f * 2];
    if (a < 0 && b >= 0) rising.push_back(static_cast<double>(f - 1) + a / (a - b));
    sq += b * b;
  }
  h.rms = std::sqrt(sq / static_cast<double>(frames - skip - 1));
  // A busy sound server drops whole blocks for every client (measured beside a plain client's
  // tone), which pulls the RMS of the whole recording down; the median over blocks still tells
  // the level played. Gaps are checked on their own.
  std::vector<double> blocks;
  constexpr std::size_t kBlock = 960;
  for (std::size_t f = skip; f + kBlock <= frames; f += kBlock) {
    double sq = 0;
    for (std::size_t i = f; i < f + kBlock; ++i) sq += double(rec[i * 2]) * rec[i * 2];
    blocks.push_back(std::sqrt(sq / kBlock));
  }
  if (!blocks.empty()) {
    std::nth_element(blocks.begin(), blocks.begin() + blocks.size() / 2, blocks.end());
    h.level = blocks[blocks.size() / 2];
  }
  if (rising.size() < 3) return h;
  std::vector<double> periods;
  for (std::size_t i = 1; i < rising.size(); ++i) periods.push_back(rising[i] - rising[i - 1]);
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  h.freq = 48000.0 / periods[periods.size() / 2];
  return h;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

const json kParams = {{"rate", 1}, {"pitch_semitones", 0}, {"preserve_pitch", true}, {"volume", 1.0},
                      {"loop_region", false}, {"loop_file", false}};

json native_cmd(const char* kind, std::uint64_t seq, std::uint64_t gen, std::optional<double> pos,
                json params = kParams) {
  json c = {{"kind", kind}, {"seq", seq}, {"gen", gen}, {"params", std::move(params)}};
  if (pos) c["pos_s"] = *pos;
  return {{"cmd", c}};
}

std::vector<std::uint8_t> base64_decode(const std::string& s) {
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// A data directory, a resources folder with the real search service and its model, and a library.
struct ServedLibrary {
  fs::path dir, lib, res, data;
  explicit ServedLibrary(const std::string& name)
      : dir(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()))),
        lib(dir / "Library"),
        res(dir / "resources"),
        data(dir / "data") {
    fs::create_directories(lib);
    fs::create_directories(res / "models");
    fs::create_directories(res / "binaries" / "sonvex-ornit-sidecar");
    fs::copy_file(fs::path(SONVEX_SOURCE_DIR) / "sidecar" / "models" / "sonvex-descriptor-v1.json",
                  res / "models" / "sonvex-descriptor-v1.json");
    const fs::path service = fs::path(SONVEX_BINARY_DIR) / "sidecar" / "sonvex-ornit-sidecar";
    fs::create_symlink(service, res / "binaries" / "sonvex-ornit-sidecar" / "sonvex-ornit-sidecar");
  }
  ~ServedLibrary() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<std::string> runner_args() const {
    return {"--data-dir", data.string(), "--resources-dir", res.string(), "--stdin"};
  }

  // Points the runner's service at the library and waits for `count` indexed files: their ids by
  // relative path, or fewer when indexing did not finish (`last` says where it stood).
  std::map<std::string, std::int64_t> index(Runner& host, std::size_t count, std::string& last) {
    std::map<std::string, std::int64_t> ids;
    auto endpoint = host.call("get_sidecar_endpoint");
    if (!endpoint.contains("ok")) {
      last = endpoint.dump();
      return ids;
    }
    const int port = endpoint["ok"].value("port", 0);
    const std::string token = endpoint["ok"].value("token", std::string());
    httplib::Client svc("127.0.0.1", port);
    svc.set_bearer_token_auth(token);
    svc.set_read_timeout(30, 0);
    auto setup = svc.Post("/library/setup", json{{"paths", {lib.string()}}}.dump(), "application/json");
    if (!setup || setup->status != 200) {
      last = setup ? setup->body : "no answer to the library setup";
      return ids;
    }
    for (int i = 0; i < 1200 && ids.size() < count; ++i) {
      std::this_thread::sleep_for(100ms);
      auto st = svc.Get("/library/status");
      if (!st) continue;
      last = st->body;
      const json status = json::parse(st->body);
      if (status["data"].value("is_ingesting", true)) continue;
      auto browse = svc.Get("/library/browse?limit=100");
      if (!browse) continue;
      last = browse->body;
      const json listing = json::parse(browse->body);
      for (const auto& f : listing["data"]["files"])
        ids[f["relative_path"].get<std::string>()] = f["id"].get<std::int64_t>();
    }
    return ids;
  }
};

TEST(HostctlLoading, LibraryFilesLoadStreamAndSoundRight) {
  SoundServer sound;
  ServedLibrary served("sonvex_loading_e2e");
  const fs::path& dir = served.dir;
  const fs::path& lib = served.lib;

  // The library.
  {
    const auto tone = loading_test::sine(48000 * 10, 2, 48000, 1000, 0.5);
    const auto flac = loading_test::make_flac(48000, 2, 16, tone);
    std::ofstream(lib / "short.flac", std::ios::binary).write(reinterpret_cast<const char*>(flac.data()), flac.size());
  }
  write_sine_wav(lib / "pitch.wav", 44100, 2, 10, 441);
  write_sine_wav(lib / "long.wav", 48000, 1, 30 * 60, 1000);
  write_sine_wav(lib / "gone.wav", 48000, 2, 2, 500);
  write_sine_wav(lib / "rewrite.wav", 48000, 1, 60, 1000);

  Runner host(served.runner_args(), dir / "stderr.txt");
  ASSERT_GT(host.pid(), 0);
  std::string last_status;
  const auto ids = served.index(host, 5, last_status);
  ASSERT_EQ(ids.size(), 5u) << "indexing did not finish: " << last_status.substr(0, 2000);

  const std::uint64_t base = host.call("native_audio_client_id_base")["ok"].get<std::uint64_t>();
  std::uint64_t next = base;
  auto load = [&](const std::string& name) {
    const std::uint64_t id = ++next;
    return host.call("native_audio_load", {{"fileId", ids.at(name)}, {"requestId", id}, {"maxWaitMs", 5000}});
  };
  auto play = [&](std::uint64_t gen, double pos, json params = kParams) {
    return host.call("native_audio_cmd", native_cmd("play", ++next, gen, pos, std::move(params)));
  };

  {
    SCOPED_TRACE("a short FLAC loads whole and sounds");
    auto info = load("short.flac");
    ASSERT_TRUE(info.contains("ok")) << info.dump();
    EXPECT_EQ(info["ok"]["streamed"], false);
    EXPECT_EQ(info["ok"]["duration_s"], 10.0);
    const auto gen = info["ok"]["gen"].get<std::uint64_t>();
    ASSERT_TRUE(play(gen, 0).contains("ok"));
    std::this_thread::sleep_for(300ms);
    const auto rec = record(1.0);
    ASSERT_EQ(rec.size(), 96000u) << "the monitor did not record a second";
    const auto heard = listen(rec);
    EXPECT_NEAR(heard.freq, 1000, 5);
    EXPECT_NEAR(heard.level, 0.5 / std::sqrt(2.0), 0.05);
    // Its analysis completes and the snapshot says so.
    std::uint16_t flags = 0;
    for (int i = 0; i < 100 && !(flags & 1); ++i) {
      auto snap = host.call("native_audio_analysis", {{"gen", gen}, {"sinceRevision", 0}});
      ASSERT_EQ(snap.value("raw", false), true) << snap.dump();
      const auto bytes = base64_decode(snap["ok"].get<std::string>());
      ASSERT_GE(bytes.size(), 54u);
      ASSERT_EQ(std::memcmp(bytes.data(), "SVXA", 4), 0);
      std::memcpy(&flags, bytes.data() + 6, 2);
      if (!(flags & 1)) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(flags & 1, 1);
    EXPECT_TRUE(host.wait_for([](const json& j) { return j.value("event", "") == "native-audio-analysis"; }, 5s));
  }
  {
    SCOPED_TRACE("a 44.1 kHz file on the 48 kHz sink keeps its pitch");
    auto info = load("pitch.wav");
    ASSERT_TRUE(info.contains("ok")) << info.dump();
    EXPECT_EQ(info["ok"]["streamed"], true);
    EXPECT_EQ(info["ok"]["source_rate"], 44100);
    EXPECT_EQ(info["ok"]["device_rate"], 48000);
    ASSERT_TRUE(play(info["ok"]["gen"].get<std::uint64_t>(), 0).contains("ok"));
    std::this_thread::sleep_for(300ms);
    const auto heard = listen(record(1.0));
    EXPECT_NEAR(heard.freq, 441, 3);
    EXPECT_NEAR(heard.level, 0.5 / std::sqrt(2.0), 0.05);
  }
  {
    SCOPED_TRACE("a 30-minute file streams within its budget through seeks and loops");
    const long before = rss_kib(host.pid());
    auto info = load("long.wav");
    ASSERT_TRUE(info.contains("ok")) << info.dump();
    EXPECT_EQ(info["ok"]["streamed"], true);
    EXPECT_EQ(info["ok"]["duration_s"], 1800.0);
    const auto gen = info["ok"]["gen"].get<std::uint64_t>();
    ASSERT_TRUE(play(gen, 0).contains("ok"));
    std::this_thread::sleep_for(300ms);
    EXPECT_NEAR(listen(record(0.8)).freq, 1000, 5);
    ASSERT_TRUE(host.call("native_audio_cmd", native_cmd("seek", ++next, gen, 1200.0)).contains("ok"));
    std::this_thread::sleep_for(300ms);
    auto heard = listen(record(0.8));
    EXPECT_NEAR(heard.freq, 1000, 5);
    EXPECT_GT(heard.rms, 0.1);
    json looped = kParams;
    looped["loop_region"] = true;
    looped["region_start_s"] = 600.0;
    looped["region_end_s"] = 601.0;
    ASSERT_TRUE(play(gen, 600.0, looped).contains("ok"));
    std::this_thread::sleep_for(1500ms);  // past the loop's end at least once
    heard = listen(record(0.8));
    EXPECT_NEAR(heard.freq, 1000, 5);
    EXPECT_GT(heard.rms, 0.1);
    // Only range requests: the load streamed and never fell back to fetching the file whole.
    std::ifstream err_in(dir / "stderr.txt");
    const std::string err((std::istreambuf_iterator<char>(err_in)), std::istreambuf_iterator<char>());
    const std::string id = std::to_string(ids.at("long.wav"));
    EXPECT_NE(err.find("streaming load committed file_id=" + id + " "), std::string::npos) << err;
    EXPECT_EQ(err.find("whole-file Monitoring load for file " + id + "\n"), std::string::npos) << err;
    const long after = rss_kib(host.pid());
    // The raw file is 165 MiB and 330 MiB as floats: only the window around the play head is held.
    EXPECT_LT(after - before, 64 * 1024) << before << " KiB -> " << after << " KiB";
  }
  {
    SCOPED_TRACE("the 30-minute file streamed at rate 2 with the pitch kept: no gap on the sink");
    json fast = kParams;
    fast["rate"] = 2.0;
    // One pass: load, play from the start (which the load made resident before it answered: a
    // play far into the file would first wait, held, for its segments), and while the monitor
    // records, switch from the direct path to the stretched voice, stream, seek on the voice
    // (within what the fill keeps resident) and stream on. Returns the recording.
    auto pass = [&]() -> std::vector<float> {
      auto info = load("long.wav");
      if (!info.contains("ok")) return {};
      const auto gen = info["ok"]["gen"].get<std::uint64_t>();
      if (!play(gen, 0.0).contains("ok")) return {};
      std::this_thread::sleep_for(300ms);
      std::thread steer([&] {
        std::this_thread::sleep_for(500ms);
        host.call("native_audio_cmd", native_cmd("sync", ++next, gen, std::nullopt, fast));
        std::this_thread::sleep_for(1000ms);
        host.call("native_audio_cmd", native_cmd("seek", ++next, gen, 10.0, fast));
      });
      auto rec = record(3.0);
      steer.join();
      return rec;
    };
    // A machine loaded to several times its cores can starve the sound server itself now and
    // then (10 ms of silence in the monitor that the engine never rendered, on the direct path as
    // much as on the voice); the engine's own gap-freedom is held exactly on the simulated device.
    // Here up to three passes are allowed; a gap the engine makes shows in every one.
    std::vector<float> rec;
    std::vector<std::size_t> gaps;
    for (int attempt = 0; attempt < 3 && (gaps.empty() || gaps.back() > 96); ++attempt) {
      rec = pass();
      ASSERT_EQ(rec.size(), 3u * 48000 * 2) << "the monitor did not record three seconds";
      gaps.push_back(longest_silent_run(rec));
    }
    if (gaps.back() > 96) {
      // Before blaming the engine, see whether the sound server drops a plain client's tone too:
      // then this machine cannot tell an engine gap from its own, and the engine's gap-freedom
      // rests on the simulated device's tables.
      const auto own = std::max(sound_servers_own_longest_gap(), sound_servers_own_longest_gap());
      if (own > 96) {
        std::printf("[ measure ] the sound server drops %zu frames of a plain client's tone on its own; "
                    "the longest quiet runs here, pass by pass: %s (not held against the engine)\n",
                    own, ::testing::PrintToString(gaps).c_str());
      } else {
        ADD_FAILURE() << "the longest quiet runs, pass by pass: " << ::testing::PrintToString(gaps)
                      << " (a plain client's tone kept gaps under " << own + 1 << " frames)";
      }
    }
    const std::vector<float> voiced(rec.begin() + 2 * 48000, rec.end());  // on the voice, after the seek
    const auto heard = listen(voiced);
    EXPECT_NEAR(heard.freq, 1000, 5);
    const std::vector<float> direct(rec.begin(), rec.begin() + 2 * 24000);
    EXPECT_NEAR(20.0 * std::log10(heard.level / listen(direct).level), 0.0, 0.5);
  }
  {
    SCOPED_TRACE("a file deleted after indexing");
    fs::remove(lib / "gone.wav");
    auto info = load("gone.wav");
    ASSERT_TRUE(info.contains("err")) << info.dump();
    EXPECT_EQ(info["err"]["code"], "file_missing");
  }
  {
    SCOPED_TRACE("a file rewritten under playback ends in the source-changed fault");
    auto info = load("rewrite.wav");
    ASSERT_TRUE(info.contains("ok")) << info.dump();
    const auto gen = info["ok"]["gen"].get<std::uint64_t>();
    ASSERT_TRUE(play(gen, 0).contains("ok"));
    std::this_thread::sleep_for(500ms);
    write_sine_wav(lib / "rewrite.wav", 48000, 1, 61, 700);  // another version: new length and time
    ASSERT_TRUE(host.call("native_audio_cmd", native_cmd("seek", ++next, gen, 50.0)).contains("ok"));
    json fault;
    for (int i = 0; i < 100; ++i) {
      fault = host.call("native_audio_fault_state", {{"gen", gen}});
      if (fault.contains("ok") && !fault["ok"].is_null()) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(fault.contains("ok") && fault["ok"].is_object()) << fault.dump();
    EXPECT_EQ(fault["ok"]["code"], "fill_failed");
    EXPECT_NE(fault["ok"].dump().find("source changed"), std::string::npos) << fault.dump();
  }
}

}  // namespace

namespace {

// The running search services whose DATA_DIR is `data`.
std::vector<pid_t> services_of(const fs::path& data) {
  std::vector<pid_t> out;
  const std::string want = std::string("DATA_DIR=") + data.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    const auto env = proc_test::read_proc_file(entry.path() / "environ");
    if (!env || !proc_test::running(static_cast<std::uint32_t>(pid))) continue;  // gone, or not ours to read
    const auto entries = proc_test::environ_entries(*env);
    if (std::find(entries.begin(), entries.end(), want) != entries.end()) out.push_back(pid);
  }
  return out;
}

TEST(HostctlLoading, AStreamKeepsPlayingThroughAKilledAndRespawnedService) {
  SoundServer sound;
  ServedLibrary served("sonvex_stream_respawn");
  // Half an hour, as long recordings are: the seek below lands far past the resident window.
  write_sine_wav(served.lib / "long.wav", 48000, 1, 30 * 60, 1000);
  Runner host(served.runner_args(), served.dir / "stderr.txt");
  ASSERT_GT(host.pid(), 0);
  std::string last_status;
  const auto ids = served.index(host, 1, last_status);
  ASSERT_EQ(ids.size(), 1u) << "indexing did not finish: " << last_status.substr(0, 2000);
  const auto old_port = host.call("get_sidecar_endpoint")["ok"]["port"].get<int>();

  std::uint64_t next = host.call("native_audio_client_id_base")["ok"].get<std::uint64_t>();
  auto info = host.call("native_audio_load", {{"fileId", ids.at("long.wav")}, {"requestId", ++next}, {"maxWaitMs", 5000}});
  ASSERT_TRUE(info.contains("ok")) << info.dump();
  ASSERT_EQ(info["ok"]["streamed"], true);
  const auto gen = info["ok"]["gen"].get<std::uint64_t>();
  ASSERT_TRUE(host.call("native_audio_cmd", native_cmd("play", ++next, gen, 0.0)).contains("ok"));
  std::this_thread::sleep_for(300ms);
  ASSERT_NEAR(listen(record(0.5)).freq, 1000, 5) << "plays before the service goes";

  // kill -9, then a seek far past what is resident: the play head waits for bytes only the
  // service can give.
  const auto services = services_of(served.data);
  ASSERT_EQ(services.size(), 1u);
  ::kill(services[0], SIGKILL);
  ASSERT_TRUE(host.call("native_audio_cmd", native_cmd("seek", ++next, gen, 25.0 * 60)).contains("ok"));
  const auto held = listen(record(0.3));
  EXPECT_LT(held.rms, 0.05) << "the seek should wait for the service";

  // The watchdog starts the service again on a new port.
  int new_port = old_port;
  for (int i = 0; i < 100 && new_port == old_port; ++i) {
    auto ep = host.call("get_sidecar_endpoint");
    if (ep.contains("ok")) new_port = ep["ok"]["port"].get<int>();
    if (new_port == old_port) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(new_port, old_port);
  const auto respawned = std::chrono::steady_clock::now();

  // No new load: the stream asks for the new endpoint by itself and the sound comes back.
  bool sounding = false;
  while (!sounding && std::chrono::steady_clock::now() - respawned < 3s) {
    const auto heard = listen(record(0.25));
    sounding = std::abs(heard.freq - 1000) < 10 && heard.rms > 0.2;
  }
  const double after_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - respawned).count();
  EXPECT_TRUE(sounding) << "no sound within 3 s of the respawn";
  std::printf("[ measure ] sound again %.0f ms after the respawn (a 0.25 s recording included)\n", after_ms);
  const auto fault = host.call("native_audio_fault_state", {{"gen", gen}});
  EXPECT_TRUE(fault.contains("ok") && fault["ok"].is_null()) << fault.dump();
}

}  // namespace
