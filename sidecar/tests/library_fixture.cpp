/*
 * Builds a small audio library on disk, runs an indexing service over it and gives tests helpers
 * to wait for, query and stop that service. The count returned by the library writer is what
 * service creation waits for and checks, so the files written and that number must change
 * together. Failed expectations are recorded in the running test without ending setup, so a caller
 * can still receive a service whose indexing failed.
 */
#include "library_fixture.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

namespace sidecar_test {

int write_fixture_library(const fs::path& root) {
  // Multiplies a running gain into each sample; at 0.9999 the gain is down to about 0.37 after
  // 10000 samples, at 0.9995 after 2000.
  auto decay = [](std::vector<float> v, double rate_per_sample) {
    double g = 1;
    for (auto& x : v) { x *= float(g); g *= rate_per_sample; }
    return v;
  };
  write_wav(root / "Drums/Kicks/kick_hard_01.wav", {48000, 2, 24},
            {decay(sine(60, 0.5, 48000, 0.9f), 0.9999), decay(sine(60, 0.5, 48000, 0.9f), 0.9999)});
  write_wav(root / "Drums/Kicks/kick_soft_02.wav", {44100, 1, 16}, {decay(sine(55, 0.6, 44100, 0.6f), 0.9999)});
  write_wav(root / "Drums/Snares/snare_tight.wav", {44100, 1, 16}, {decay(noise(0.3, 44100, 3, 0.8f), 0.9997)});
  WavSpec rain{96000, 2, 32, true};
  rain.bext_description = "gentle rain on a window";
  write_wav(root / "FX/Ambience/rain_light.wav", rain, {noise(1.0, 96000, 7), noise(1.0, 96000, 8)});
  // 0x33 has four bits set, one for each of the four channels, unlike the mismatched mask further
  // down.
  WavSpec door{44100, 4, 24, false, true, 0x33};
  door.info_title = "Heavy wooden door";
  write_wav(root / "FX/door_slam.wav", door,
            {decay(noise(0.4, 44100, 11, 0.9f), 0.9995), decay(noise(0.4, 44100, 12, 0.9f), 0.9995),
             decay(noise(0.4, 44100, 13, 0.9f), 0.9995), decay(noise(0.4, 44100, 14, 0.9f), 0.9995)});
  WavSpec odd{48000, 2, 16, false, true, 0x7};  // mask names 3 speakers for 2 channels
  write_wav(root / "FX/odd_layout.wav", odd, {sine(440, 0.2, 48000), sine(440, 0.2, 48000)});
  write_wav(root / "FX/Ambience/wind_source.wav", {48000, 2, 16},
            {lowpassed_noise(1.5, 48000, 21), lowpassed_noise(1.5, 48000, 22)});
  EXPECT_TRUE(run_sox({(root / "FX/Ambience/wind_source.wav").string(), (root / "FX/Ambience/wind_howl.flac").string()}));
  // The WAV is only input for sox and must go after the conversion, or it would be an eighth audio
  // file beside the FLAC.
  fs::remove(root / "FX/Ambience/wind_source.wav");
  std::ofstream(root / "FX/readme.txt") << "not audio";
  std::ofstream(root / "FX/broken.wav") << "RIFF....WAVEjunk";
  write_wav(root / ".hidden/secret.wav", {44100, 1, 16}, {sine(1000, 0.1, 44100)});
  // Counts the six WAVs above plus the FLAC; the text file, the junk WAV and the one under .hidden
  // are left out.
  return 7;
}

// Returns an empty string on success or when not root, otherwise the reason. Dropping from the
// bounding set acts on programs executed later, cannot be undone in this process, and needs
// CAP_SETPCAP.
std::string services_read_as_modes_allow() {
  if (::geteuid() != 0) return "";
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
      return std::string("root cannot be kept out of a file here: ") + std::strerror(errno);
  return "";
}

void stop_service(ServiceProcess& svc) {
  svc.signal(SIGTERM);
  // A fatal assertion returns from this function only, so the caller carries on after a timeout.
  ASSERT_TRUE(svc.wait_exit(std::chrono::seconds(10)));
}

bool wait_for(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    // Checked only after done() has returned false, so the condition is tried at least once; a
    // done() that blocks is not cut short.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool log_has(const nlohmann::json& status, const std::string& needle) {
  // The status must hold a "log" key, since a const json lookup does not create a missing one.
  for (const auto& line : status["log"])
    if (line.get<std::string>().find(needle) != std::string::npos) return true;
  return false;
}

LibraryDirs::LibraryDirs() {
  fs::create_directories(models);
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", models / "sonvex-descriptor-v1.json");
}

std::unique_ptr<IndexedService> IndexedService::create(std::map<std::string, std::string> env) {
  auto s = std::make_unique<IndexedService>();
  s->library = s->dir.path / "Library";
  s->data = s->dir.path / "data";
  s->models = s->dir.path / "models";
  fs::create_directories(s->models);
  fs::copy_file(fs::path(models_source_dir()) / "sonvex-descriptor-v1.json", s->models / "sonvex-descriptor-v1.json");
  // Must precede the setup request, which points the service at these files.
  s->expected_files = write_fixture_library(s->library);
  s->service = std::make_unique<ServiceProcess>(s->data, s->models, env);
  auto started = s->service->start();
  EXPECT_TRUE(started.port.has_value());
  auto r = s->service->post("/library/setup", {{"paths", {s->library.string()}}});
  EXPECT_EQ(r["success"], true) << r.dump();
  auto st = s->service->wait_indexed(s->expected_files);
  EXPECT_EQ(st["file_count"], s->expected_files) << st.dump();
  return s;
}

nlohmann::json IndexedService::file_by_name(const std::string& rel) const {
  int status = 0;
  auto r = service->get("/library/browse?limit=1000", &status);
  EXPECT_EQ(status, 200) << r.dump();
  // A reply object without these keys yields no entries, so the result is null, just as for an
  // unknown path.
  for (const auto& f : r["data"]["files"])
    if (f["relative_path"] == rel) return f;
  return nullptr;
}

}  // namespace sidecar_test
