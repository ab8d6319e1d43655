// Cost of the process scans behind every kill round (each round reads the environment of every
// process on the machine) and of the small parsers on the supervision's hot paths.
#include <benchmark/benchmark.h>

#include <string>

#include "sidecar/identity.h"
#include "sidecar/launch.h"
#include "sidecar/liveness.h"

static void BM_ScanAllProcesses(benchmark::State& state) {
    std::size_t found = 0;
    for (auto _ : state) {
        auto procs = sidecar::sidecar_identity::scan();
        found = procs.size();
        benchmark::DoNotOptimize(procs);
    }
    state.counters["processes"] = static_cast<double>(found);
}
BENCHMARK(BM_ScanAllProcesses)->Unit(benchmark::kMicrosecond);

static void BM_ParseStat(benchmark::State& state) {
    const std::string line =
        "1234 (sonvex-ornit-sid) S 77 1234 1234 0 -1 4194304 100 0 0 0 1 2 0 0 20 0 1 0 987654 0 0 0 0";
    for (auto _ : state) benchmark::DoNotOptimize(sidecar::sidecar_identity::parse_stat(line));
}
BENCHMARK(BM_ParseStat);

static void BM_ParsePortSentinel(benchmark::State& state) {
    const std::string line = "  SIDECAR_PORT=+51234\r";
    for (auto _ : state) benchmark::DoNotOptimize(sidecar::parse_port_sentinel(line));
}
BENCHMARK(BM_ParsePortSentinel);

static void BM_ParsePingResponse(benchmark::State& state) {
    const std::string kPingResponse =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 54\r\nConnection: close\r\n\r\n"
        "{\"success\":true,\"data\":{\"warming\":false},\"error\":null}";
    for (auto _ : state) benchmark::DoNotOptimize(sidecar::liveness::parse_response(kPingResponse, false));
}
BENCHMARK(BM_ParsePingResponse);
