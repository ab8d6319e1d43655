// Cost of unpacking a model archive, beside GNU tar in the same run: our strict reader (gzip
// stream, header checks, openat/O_EXCL creation, exactly the declared bytes, every file and
// folder synced) against `tar -xzf` (which syncs nothing). A 64 MiB archive of eight 8 MiB files
// and a few small ones, written by the tests' make_tar.py.
#include <benchmark/benchmark.h>

#include "feed/gzip_reader.h"
#include "feed/tar_reader.h"
#include "support/minisign_tool.h"
#include "support/test_bytes.h"

namespace {

using namespace feed_test;

constexpr std::size_t kFileBytes = 8u << 20;
constexpr int kBigFiles = 8;

struct Fixture {
    TempDir dir{"sonvex-unpack-bench"};
    fs::path archive = dir / "models.tar.gz";

    Fixture() {
        std::string cmd = "python3 " SONVEX_SOURCE_DIR "/host/tests/support/make_tar.py " + quoted(archive) + " plain";
        for (int i = 0; i < kBigFiles; ++i) {
            fs::path src = dir / ("src-" + std::to_string(i));
            write_file(src, pseudo_random(kFileBytes, static_cast<unsigned>(i)));
            cmd += " 'weights/part-" + std::to_string(i) + ".bin=" + src.string() + "'";
        }
        fs::path small = dir / "src-small";
        write_file(small, "{\"model\": \"bench\"}");
        cmd += " 'sonvex-descriptor-v1.json=" + small.string() + "'";
        run(cmd);
    }
    fs::path fresh_target(int n) {
        fs::path t = dir / ("out-" + std::to_string(n));
        fs::remove_all(t);
        fs::create_directories(t);
        return t;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_StrictUnpack(benchmark::State& state) {
    auto& f = fixture();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::path target = f.fresh_target(n++);
        state.ResumeTiming();
        auto gz = feed::GzipReader::open(f.archive);
        auto ok = feed::tar::unpack([&](std::span<std::uint8_t> out) { return gz->read(out); }, target, {});
        if (!ok) state.SkipWithError(ok.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBigFiles * kFileBytes);
}
BENCHMARK(BM_StrictUnpack)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReferenceGnuTar(benchmark::State& state) {
    auto& f = fixture();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::path target = f.fresh_target(n++);
        state.ResumeTiming();
        if (!run("tar -xzf " + quoted(f.archive) + " -C " + quoted(target))) state.SkipWithError("tar failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBigFiles * kFileBytes);
}
BENCHMARK(BM_ReferenceGnuTar)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
