// Starts the real search-service executable as a child process on temporary
// directories, reads its port line, and talks to it over HTTP on 127.0.0.1.
#pragma once
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sidecar_test {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Writes a WAV file: PCM 16/24/32 or float 32, optional extensible header and
// channel mask, optional LIST/INFO title and bext description.
struct WavSpec {
  unsigned rate = 44100;
  unsigned channels = 1;
  unsigned bits = 16;
  bool is_float = false;
  bool extensible = false;
  uint32_t channel_mask = 0;
  std::string info_title;
  std::string bext_description;
};
void write_wav(const fs::path& path, const WavSpec& spec, const std::vector<std::vector<float>>& channels);

// Writes each part at its offset and makes the file `size` bytes long: what lies
// between the parts stays a hole, taking no room on disk. False when it cannot.
bool write_sparse(const fs::path& path, const std::vector<std::pair<uint64_t, std::string>>& parts, uint64_t size);

// A short tone followed by `lists` LIST chunks of `list_bytes` (even) each, every
// one "INFO" and then zeros left as a hole: a few kilobytes on disk, which read as
// endless empty INFO entries of 8 bytes each.
bool write_hollow_wav(const fs::path& path, unsigned lists, uint32_t list_bytes);

// Simple generated sounds.
std::vector<float> sine(double hz, double seconds, unsigned rate, float amp = 0.5f);
std::vector<float> noise(double seconds, unsigned rate, unsigned seed, float amp = 0.3f);
std::vector<float> lowpassed_noise(double seconds, unsigned rate, unsigned seed);

// A 16-bit WAV of at least `bytes` bytes: one second of a tone (a second one on a second
// channel), over and over.
std::string long_tone_wav(size_t bytes, unsigned rate = 44100, unsigned channels = 2);

// The whole file, as bytes ("" when it cannot be read, as a /proc file of a process that has gone).
std::string read_all(const fs::path& p);

// Runs sox; fails the calling test when it cannot.
bool run_sox(const std::vector<std::string>& args);

std::string models_source_dir();  // sidecar/models in the source tree

// The service executable the tests start: this build's, or the one SONVEX_TEST_SIDECAR_EXE
// names (to run the same tests against another build of the service).
std::string executable_under_test();

// The process's peak resident memory (VmHWM) in MiB; 0 when it cannot be read.
double peak_rss_mib(int pid);

struct Started {
  std::optional<uint16_t> port;
  std::vector<std::string> stdout_lines;
};

class ServiceProcess {
 public:
  ServiceProcess(fs::path data_dir, fs::path models_dir, std::map<std::string, std::string> extra_env = {},
                 std::string token = "test-token-0123456789abcdef");
  ~ServiceProcess();

  // Starts `exe` rather than executable_under_test() (set before start).
  void use_executable(std::string exe) { exe_ = std::move(exe); }
  // The child gets fd as child_fd (set before start; the caller keeps its own copy).
  void inherit_fd(int fd, int child_fd) { inherited_.emplace_back(fd, child_fd); }
  // The service is started as the last argument of this command (e.g. one that changes the user).
  void run_through(std::vector<std::string> command) { run_through_ = std::move(command); }
  // Starts the child; waits up to `timeout` for the port line.
  Started start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads stdout lines until `pred` holds or time runs out.
  bool wait_stdout(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout);
  bool stdout_closed() const { return stdout_eof_; }

  void signal(int sig);
  // Waits for exit; answers the raw wait status, or nothing on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();
  std::string stderr_text();
  int pid() const { return pid_; }

  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  httplib::Client client() const;  // with the bearer token
  httplib::Client bare_client() const;  // without

  // JSON helpers: parse the reply envelope.
  nlohmann::json get(const std::string& path, int* status = nullptr) const;
  nlohmann::json post(const std::string& path, const nlohmann::json& body, int* status = nullptr) const;
  nlohmann::json put(const std::string& path, const nlohmann::json& body, int* status = nullptr) const;
  nlohmann::json del(const std::string& path, const nlohmann::json& body, int* status = nullptr) const;

  // Polls the status until no indexing runs (and at least `min_files` are indexed). The bound is a
  // hang guard, not a judge of speed: a machine loaded three times over took 19-34 s to decode the
  // seven FLACs of HostileAudio.DurationsComeFromWhatDecodes.
  nlohmann::json wait_indexed(int64_t min_files = 0,
                              std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;

 private:
  bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline);
  fs::path data_dir_, models_dir_;
  std::string exe_ = executable_under_test();
  std::map<std::string, std::string> extra_env_;
  std::vector<std::pair<int, int>> inherited_;
  std::vector<std::string> run_through_;
  std::string token_;
  int pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  bool stdout_eof_ = false;
  std::string out_buf_;
  std::string err_text_;
  uint16_t port_ = 0;
  std::optional<int> exit_status_;
};

// Raw request over a plain socket: the whole reply as received until the
// server closes, and whether it did close within the timeout.
struct RawReply {
  std::string bytes;
  bool closed = false;
  size_t reads = 0;
};
RawReply raw_request(uint16_t port, const std::string& request, std::chrono::milliseconds timeout);
// The same, sent in pieces with a pause after each but the last, so the server
// reads them apart.
RawReply raw_request(uint16_t port, const std::vector<std::string>& pieces, std::chrono::milliseconds timeout);

}  // namespace sidecar_test
