/*
 * Runs the sidecar as a real child process for the tests and makes the audio files they feed it. A
 * ServiceProcess is built with its directories and token, start() spawns the program and waits for
 * the port it prints, and the HTTP helpers then talk to that port. Its pipe descriptors, output
 * buffers and saved exit status are shared by the methods without locking, so one object's process
 * and output methods belong to one thread. The free functions write WAV and sparse files,
 * synthesize tones and noise, and send raw bytes where an HTTP client would tidy the request.
 */
#include "service_harness.h"

#include "connection_flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "wire/test_switches.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace sidecar_test {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/sonvex-sidecar-test-XXXXXX";
  path = ::mkdtemp(tmpl);
}
TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away rights on the directory itself, which would stop its entries from
  // being deleted. Both calls use the error_code form so that the destructor does not throw on a
  // file system error.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

namespace {
// These write integers low byte first, as RIFF files need, whatever the host's byte order. 44100
// is 0xAC44 and becomes the bytes 44 AC.
void put16(std::string& s, uint16_t v) { s.push_back(char(v & 0xFF)); s.push_back(char(v >> 8)); }
void put32(std::string& s, uint32_t v) { for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF)); }
}  // namespace

// Returns the whole file, or an empty string when the open or any read fails. Text already
// gathered is dropped on a failure, so a caller never takes half a file for a whole one, but it
// cannot tell an empty file from a failed read.
std::string read_all(const fs::path& p) {
  // Not a stream: a failed read (a /proc file of a process that ended after the open fails with
  // ESRCH) would throw out of it.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0 ? out : std::string();
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Builds the whole file in memory, with chunks in the order fmt, optional bext, optional LIST,
// data. The frame count comes from the first channel, so there must be spec.channels vectors and
// none may be shorter than the first.
void write_wav(const fs::path& path, const WavSpec& spec, const std::vector<std::vector<float>>& channels) {
  fs::create_directories(path.parent_path());
  const size_t frames = channels.empty() ? 0 : channels[0].size();
  const unsigned bytes = spec.bits / 8;
  std::string data;
  data.reserve(frames * spec.channels * bytes);
  for (size_t i = 0; i < frames; ++i)
    for (unsigned c = 0; c < spec.channels; ++c) {
      // Clamping comes first because a sample beyond full scale would overflow the integer
      // conversions below. At 16 bits 1.5 becomes 1.0 and is stored as 32767.
      float x = std::clamp(channels[c][i], -1.0f, 1.0f);
      if (spec.is_float) {
        uint32_t bits;
        std::memcpy(&bits, &x, 4);
        put32(data, bits);
      } else if (spec.bits == 16) {
        put16(data, uint16_t(int16_t(std::lround(x * 32767))));
      } else if (spec.bits == 24) {
        int32_t v = int32_t(std::lround(x * 8388607));
        for (int b = 0; b < 3; ++b) data.push_back(char((v >> (8 * b)) & 0xFF));
      } else {
        // The product is taken in double because a float cannot hold 2147483647: it would round up
        // to 2147483648, which is one too many for int32_t.
        put32(data, uint32_t(int32_t(std::lround(double(x) * 2147483647.0))));
      }
    }
  std::string fmt;
  uint16_t tag = spec.is_float ? 3 : 1;
  // The extensible form puts its own marker here and moves the real tag, 3 for float or 1 for
  // integer samples, into the extension below.
  put16(fmt, spec.extensible ? 0xFFFE : tag);
  put16(fmt, uint16_t(spec.channels));
  put32(fmt, spec.rate);
  put32(fmt, spec.rate * spec.channels * bytes);
  put16(fmt, uint16_t(spec.channels * bytes));
  put16(fmt, uint16_t(spec.bits));
  if (spec.extensible) {
    // Size of the extension that follows: 2 bytes of valid bits, 4 of channel mask and 16 of
    // format identifier, the last made of the 2-byte tag and 14 fixed bytes.
    put16(fmt, 22);
    put16(fmt, uint16_t(spec.bits));
    put32(fmt, spec.channel_mask);
    put16(fmt, tag);
    // The length is given explicitly because the bytes contain zeros, and the string would
    // otherwise end at the first one.
    fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVE";
  body += "fmt ";
  put32(body, uint32_t(fmt.size()));
  body += fmt;
  if (!spec.bext_description.empty()) {
    std::string bext(602, '\0');
    // The description is the first field of the chunk and may fill 256 bytes. Longer text is cut,
    // and the rest of the chunk stays zero.
    std::memcpy(bext.data(), spec.bext_description.data(), std::min<size_t>(256, spec.bext_description.size()));
    body += "bext";
    put32(body, uint32_t(bext.size()));
    body += bext;
  }
  if (!spec.info_title.empty()) {
    std::string t = spec.info_title + '\0';
    // RIFF chunks start on even offsets. A four-letter title grows to 5 bytes with its closing
    // zero and to 6 with this pad, which is counted in the stored size.
    if (t.size() & 1) t.push_back('\0');
    std::string list = "INFO";
    list += "INAM";
    put32(list, uint32_t(t.size()));
    list += t;
    body += "LIST";
    put32(body, uint32_t(list.size()));
    body += list;
  }
  body += "data";
  put32(body, uint32_t(data.size()));
  body += data;
  // Here the pad byte is left out of the size written above, as RIFF asks. A single mono 24-bit
  // frame stores size 3 and takes 4 bytes.
  if (data.size() & 1) body.push_back('\0');
  std::string file = "RIFF";
  put32(file, uint32_t(body.size()));
  file += body;
  std::ofstream(path, std::ios::binary) << file;
}

// Writes only the given parts at their offsets and leaves holes between them that read as zeros,
// so a huge file costs little disk space where the file system supports holes. The size is set
// last, so it must reach past the final part or it would cut that part off.
bool write_sparse(const fs::path& path, const std::vector<std::pair<uint64_t, std::string>>& parts, uint64_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (const auto& [offset, bytes] : parts)
    ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)) == ssize_t(bytes.size());
  ok = ok && ::ftruncate(fd, off_t(size)) == 0;
  // The close stands first in the condition so that it runs even after a failed write. Swapped, a
  // failure would leak the descriptor.
  return ::close(fd) == 0 && ok;
}

// Takes a short real WAV and appends LIST chunks that declare list_bytes each but have only their
// 12-byte beginnings written. With two lists of 1000 bytes, the 1644-byte file grows by 2 × 1008
// to 3660.
bool write_hollow_wav(const fs::path& path, unsigned lists, uint32_t list_bytes) {
  write_wav(path, {8000, 1, 16}, {sine(440, 0.1, 8000)});
  std::string head = read_all(path);
  if (head.size() < 12) return false;
  const uint64_t size = head.size() + uint64_t(lists) * (8 + list_bytes);
  std::string riff_size;
  put32(riff_size, uint32_t(size - 8));
  // Bytes 4 to 7 hold the RIFF size, which leaves out the first 8 bytes of the file: 3652 in the
  // example above.
  head.replace(4, 4, riff_size);
  std::vector<std::pair<uint64_t, std::string>> parts = {{0, head}};
  for (unsigned i = 0; i < lists; ++i) {
    std::string list = "LIST";
    put32(list, list_bytes);
    parts.push_back({head.size() + uint64_t(i) * (8 + list_bytes), list + "INFO"});
  }
  return write_sparse(path, parts, size);
}

// Repeats one second of sound until the file holds at least the requested bytes, so the result is
// rounded up to whole seconds. At 8000 Hz mono a second is 16000 bytes, and asking for 40000 gives
// 48044. Any channel count above one yields stereo.
std::string long_tone_wav(size_t bytes, unsigned rate, unsigned channels) {
  TempDir dir;
  // Both tones fit a whole number of cycles into the second, so the copies join without a click.
  std::vector<std::vector<float>> tones{sine(220, 1.0, rate)};
  if (channels > 1) tones.push_back(sine(330, 1.0, rate));
  write_wav(dir.path / "tone.wav", WavSpec{rate, unsigned(tones.size()), 16}, tones);
  const std::string one = read_all(dir.path / "tone.wav");
  // write_wav's plain layout: a 44-byte head whose sizes sit at bytes 4 and 40, then the samples.
  if (one.size() < 44 || one.compare(36, 4, "data") != 0) return "";
  const std::string second = one.substr(44);
  std::string wav = one.substr(0, 44);
  wav.reserve(bytes + second.size());
  while (wav.size() < bytes) wav += second;
  auto put32_at = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) wav[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
  };
  // The copied head still gives the sizes for one second, so both fields are rewritten: 48036 and
  // 48000 in the example above.
  put32_at(4, uint32_t(wav.size() - 8));
  put32_at(40, uint32_t(wav.size() - 44));
  return wav;
}

// The length is cut to whole samples and the phase starts at zero, so equal arguments give equal
// data.
std::vector<float> sine(double hz, double seconds, unsigned rate, float amp) {
  std::vector<float> v(size_t(seconds * rate));
  for (size_t i = 0; i < v.size(); ++i) v[i] = amp * float(std::sin(2 * M_PI * hz * double(i) / rate));
  return v;
}

// The generator is seeded by the caller, so a test gets the same noise on every run with the same
// standard library.
std::vector<float> noise(double seconds, unsigned rate, unsigned seed, float amp) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-amp, amp);
  std::vector<float> v(size_t(seconds * rate));
  for (auto& x : v) x = d(rng);
  return v;
}

// A one-pole filter: y moves one hundredth of the way towards each sample, which keeps roughly the
// part below 76 Hz at a rate of 48000. The factor 4 wins back some of the level lost by that.
std::vector<float> lowpassed_noise(double seconds, unsigned rate, unsigned seed) {
  auto v = noise(seconds, rate, seed, 0.9f);
  float y = 0;
  for (auto& x : v) {
    y += 0.01f * (x - y);
    x = y * 4;
  }
  return v;
}

// Each argument is put in single quotes so that spaces survive the shell, and so arguments must
// not contain a single quote themselves. A missing sox also gives false, which lets a caller tell
// that the tool cannot be used.
bool run_sox(const std::vector<std::string>& args) {
  std::string cmd = "sox -q";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

std::string executable_under_test() {
  const char* other = std::getenv("SONVEX_TEST_SIDECAR_EXE");
  // A variable that is set but empty counts as unset, and the built-in path is used.
  return other && *other ? other : SONVEX_SIDECAR_EXE;
}

double peak_rss_mib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  return 0;
}

std::string models_source_dir() {
  return (fs::path(SONVEX_SIDECAR_SOURCE_DIR) / "models").string();
}

ServiceProcess::ServiceProcess(fs::path data_dir, fs::path models_dir, std::map<std::string, std::string> extra_env,
                               std::string token)
    : data_dir_(std::move(data_dir)), models_dir_(std::move(models_dir)), extra_env_(std::move(extra_env)),
      token_(std::move(token)) {}

ServiceProcess::~ServiceProcess() {
  // A saved exit status means the child was already reaped and its number may belong to another
  // process by now, so it must not be signalled. Otherwise the wait after the kill keeps a zombie
  // from staying behind.
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Spawns the program and reads its output until it prints a usable port. If it exits early or the
// time runs out, the result has no port set but keeps the lines read so far, which helps to
// explain the failure.
Started ServiceProcess::start(std::chrono::milliseconds timeout) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the child. The copies made onto 1 and 2 below
  // lose the flag and are the ones it uses.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  // A map lets later values replace earlier ones: the inherited environment first, then the
  // harness's own settings, then extra_env_, which can therefore override anything.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Developer settings of this family in the calling shell are dropped, so they cannot change
    // what the tests see.
    if (eq == std::string::npos || kv.rfind("SONVEX_DEV_SIDECAR_", 0) == 0) continue;
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["DATA_DIR"] = data_dir_.string();
  env["MODELS_DIR"] = models_dir_.string();
  env["SIDECAR_PORT"] = std::string("0");  // assigning the literal itself trips a GCC 12 false -Wrestrict
  env["SONVEX_SIDECAR_TOKEN"] = token_;
  env[test_switches::kUnderTestEnv] = std::string("1");  // the fault switches act only in a test run (a std::string, for the same GCC 12 false -Wrestrict)
  for (const auto& [k, v] : extra_env_) env[k] = v;
  std::vector<std::string> storage;
  for (const auto& [k, v] : env) storage.push_back(k + "=" + v);
  // Pointers are taken only once storage is complete. A push_back after this could move the
  // strings and leave the pointers dangling.
  std::vector<char*> envp;
  for (auto& s : storage) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  for (const auto& [fd, child_fd] : inherited_) posix_spawn_file_actions_adddup2(&fa, fd, child_fd);
  // A wrapper command, when one is set, comes first and receives the executable as its argument.
  // posix_spawn does not search PATH, so the first entry must be a path.
  std::vector<std::string> command = run_through_;
  command.push_back(exe_);
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, command[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed right after this. While they stayed open, reading the pipes
  // would never reach end of file after the child exits.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
  // Lets stderr_text() take what is there and return instead of blocking until the child writes or
  // exits.
  fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  if (rc != 0) return {};
  Started s;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (read_line(line, deadline)) {
    s.stdout_lines.push_back(line);
    if (line.rfind("SIDECAR_PORT=", 0) == 0) {
      // 13 is the length of "SIDECAR_PORT=". Text that is no number gives 0, and the loop then
      // goes on to the next line.
      int p = std::atoi(line.c_str() + 13);
      if (p > 0) {
        port_ = uint16_t(p);
        s.port = port_;
        break;
      }
    }
  }
  return s;
}

// Hands out one line without its newline. Buffered lines are returned first, even after the
// deadline or the end of output. With "a\nb" buffered it returns "a" and keeps "b", and a last
// piece without a newline is never returned.
bool ServiceProcess::read_line(std::string& line, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      return true;
    }
    if (stdout_eof_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) stdout_eof_ = true;
    else out_buf_.append(buf, size_t(n));
  }
}

// Lines that do not match are consumed and gone, so waits must be made in the order the lines are
// printed. Those after the match stay for the next call.
bool ServiceProcess::wait_stdout(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (read_line(line, deadline))
    if (pred(line)) return true;
  return false;
}

void ServiceProcess::signal(int sig) {
  if (pid_ > 0 && !exit_status_) ::kill(pid_, sig);
}

// Returns the raw wait status, to be read with WIFEXITED and its relatives, not the exit code
// itself. It is saved because a child can be reaped only once.
std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exit_status_ = st;
      return st;
    }
    // The clock is checked after waitpid, so a timeout of zero still makes one real check.
    // running() depends on that.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ServiceProcess::running() { return !wait_exit(std::chrono::milliseconds(0)); }

// Adds whatever has arrived to the text of earlier calls and returns it all, so repeated calls
// lose nothing.
std::string ServiceProcess::stderr_text() {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err_fd_, buf, sizeof buf)) > 0) err_text_.append(buf, size_t(n));
  return err_text_;
}

httplib::Client ServiceProcess::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_default_headers({{"Authorization", "Bearer " + token_}});
  c.set_read_timeout(30, 0);
  return c;
}

// Sends no Authorization header, for requests that must go without the token or bring their own.
httplib::Client ServiceProcess::bare_client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30, 0);
  return c;
}

namespace {
// Turns each outcome into a value without throwing: no reply gives status 0 and null, and a body
// that is not JSON gives null with the real status.
nlohmann::json envelope_of(const httplib::Result& r, int* status) {
  if (!r) {
    if (status) *status = 0;
    return nullptr;
  }
  if (status) *status = r->status;
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}
}  // namespace

nlohmann::json ServiceProcess::get(const std::string& path, int* status) const {
  auto c = client();
  return envelope_of(c.Get(path.c_str()), status);
}
nlohmann::json ServiceProcess::post(const std::string& path, const nlohmann::json& body, int* status) const {
  auto c = client();
  return envelope_of(c.Post(path.c_str(), body.dump(), "application/json"), status);
}
nlohmann::json ServiceProcess::put(const std::string& path, const nlohmann::json& body, int* status) const {
  auto c = client();
  return envelope_of(c.Put(path.c_str(), body.dump(), "application/json"), status);
}
nlohmann::json ServiceProcess::del(const std::string& path, const nlohmann::json& body, int* status) const {
  auto c = client();
  return envelope_of(c.Delete(path.c_str(), body.dump(), "application/json"), status);
}

// Polls every 20 ms until ingestion has stopped and enough files are counted. On a timeout it
// returns the last data seen, or null, so the caller must check the count itself.
nlohmann::json ServiceProcess::wait_indexed(int64_t min_files, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  nlohmann::json st;
  while (std::chrono::steady_clock::now() < deadline) {
    st = get("/library/status");
    // A count the service could not make is null: it answers only a wait for no files.
    const auto& count = st.is_object() ? st["data"]["file_count"] : nlohmann::json(nullptr);
    if (st.is_object() && st["success"] == true && st["data"]["is_ingesting"] == false &&
        (min_files == 0 || (count.is_number() && count.get<int64_t>() >= min_files)))
      return st["data"];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return st.is_object() ? st["data"] : nlohmann::json(nullptr);
}

RawReply raw_request(uint16_t port, const std::string& request, std::chrono::milliseconds timeout) {
  return raw_request(port, std::vector<std::string>{request}, timeout);
}

// Sends the pieces as given, about 100 ms apart, then collects the reply until the peer closes,
// reading fails or time runs out. The timeout starts after the last piece. A connection the server
// keeps open uses up the whole timeout, so a request should ask for it to be closed.
RawReply raw_request(uint16_t port, const std::vector<std::string>& pieces, std::chrono::milliseconds timeout) {
  RawReply out;
  int fd = connection_flood::connect_local(port);
  if (fd < 0) return out;
  // Without this the kernel could hold back a small piece and join it to the next, and the server
  // would not see the request arrive in parts.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) break;
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    // Counts the reads that brought data. TCP may merge or split what the server wrote, so this is
    // not its number of writes.
    ++out.reads;
    out.bytes.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace sidecar_test
