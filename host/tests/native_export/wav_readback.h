// Reads a WAV file back with an independent reader (Python's wave module) and reports its format
// and a few measurements of channel 0, so the render tests never judge our writer by our reader.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace export_test {

struct WavReport {
  int channels = 0;
  int rate = 0;
  int sample_width = 0;
  std::string comptype;
  long frames = 0;
  std::vector<long> first;   // the first samples of channel 0, as integers
  std::vector<long> last;    // the last samples of channel 0
  double peak = 0;           // largest magnitude of channel 0, full scale 1.0
  double max_step = 0;       // largest difference between neighbouring samples of channel 0
  double zc_hz = 0;          // frequency from rising zero crossings over the middle half
  double onset_s = -1;       // first time channel 0 exceeds 0.1 of full scale
  std::string error;
};

inline const char* kReaderScript = R"PY(
import json, sys, wave
w = wave.open(sys.argv[1], 'rb')
ch, sw, sr, n, ct = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes(), w.getcomptype()
raw = w.readframes(n)
w.close()
xs = []
step = ch * sw
for i in range(n):
    b = raw[i * step:i * step + sw]
    v = int.from_bytes(b, 'little', signed=True)
    xs.append(v)
full = float(2 ** (8 * sw - 1) - 1)
peak = max((abs(v) for v in xs), default=0) / full
max_step = max((abs(xs[i] - xs[i - 1]) for i in range(1, len(xs))), default=0) / full
lo, hi = n // 4, 3 * n // 4
rises = [i for i in range(lo + 1, hi) if xs[i - 1] < 0 <= xs[i]]
zc = (len(rises) - 1) * sr / (rises[-1] - rises[0]) if len(rises) > 2 else 0.0
onset = next((i / sr for i, v in enumerate(xs) if abs(v) / full > 0.1), -1)
print(json.dumps({"channels": ch, "rate": sr, "sample_width": sw, "comptype": ct, "frames": n,
                  "first": xs[:8], "last": xs[-8:], "peak": peak, "max_step": max_step,
                  "zc_hz": zc, "onset_s": onset}))
)PY";

inline WavReport read_back(const std::filesystem::path& wav) {
  WavReport r;
  const auto script = std::filesystem::temp_directory_path() / ("sonvex_export_wav_reader_" + std::to_string(::getpid()) + ".py");
  { std::ofstream(script) << kReaderScript; }
  const std::string cmd = "python3 '" + script.string() + "' '" + wav.string() + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    ::pclose(p);
  }
  std::filesystem::remove(script);
  try {
    auto j = nlohmann::json::parse(out);
    r.channels = j["channels"];
    r.rate = j["rate"];
    r.sample_width = j["sample_width"];
    r.comptype = j["comptype"];
    r.frames = j["frames"];
    r.first = j["first"].get<std::vector<long>>();
    r.last = j["last"].get<std::vector<long>>();
    r.peak = j["peak"];
    r.max_step = j["max_step"];
    r.zc_hz = j["zc_hz"];
    r.onset_s = j["onset_s"];
  } catch (const std::exception& e) {
    r.error = std::string(e.what()) + ": " + out;
  }
  return r;
}

}  // namespace export_test
