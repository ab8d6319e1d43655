// Cost of recording: one emit through a file-backed recorder, and one scrub of a 400-character
// error text full of paths.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "diagnostics/event.h"
#include "diagnostics/global.h"
#include "diagnostics/redact.h"
#include "diagnostics/sink.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch_dir() {
    // mkdtemp overwrites the six X's in place, so the template has to sit in a writable string.
    std::string tmpl = (fs::temp_directory_path() / "sonvex-diag-bench-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    return made ? fs::path(made) : fs::temp_directory_path();
}

void BM_EmitToFileSink(benchmark::State& state) {
    fs::path dir = scratch_dir();
    auto rec = diagnostics::Recorder::to_file(dir / "sonvex-host.log", diagnostics::global::log_rotation_policy(), 0,
                                              diagnostics::global::uuid_v4(), 0, diagnostics::LEVEL_INFO, 512);
    // The recorder and its file are set up before the loop and stay out of the timing. The field
    // list is built anew on each pass, so its allocations count as part of an emit.
    for (auto _ : state) {
        rec.emit("sidecar.health", diagnostics::LEVEL_INFO, "sidecar health probe answered",
                 {{"port", 8123}, {"latency_ms", 3.25}, {"ok", true}, {"detail", "path#0123456789abcdef"}});
    }
    state.SetItemsProcessed(state.iterations());
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_EmitToFileSink);

// The fixed part mixes POSIX, Windows, UNC, file URL and web URL forms, some with spaces in their
// names. It is 249 characters long; four 40-character fillers bring it to 409, and the cut leaves
// exactly 400.
std::string error_text_400() {
    std::string text =
        "open failed: /Users/someone/Sound Libraries/Foley Pack 2/Kick 01.wav (No such file); retried "
        "C:\\Samples\\Drums\\snare_03.WAV, \\\\nas\\share\\ambience\\rain loop.flac and "
        "file:///home/me/sounds/whoosh.ogg after https://example.com/docs/errors/404 said no; ";
    while (text.size() < 400) text += "then Snare_04.wav, a/b/c and more words ";
    return text.substr(0, 400);
}

// Times the scrub together with the truncation of its result. The fixed 32-byte salt and the text
// are made once, outside the loop, so every pass does the same work.
void BM_Scrub400(benchmark::State& state) {
    diagnostics::redact::Redactor redactor(std::string(32, '\x5a'));
    const std::string text = error_text_400();
    for (auto _ : state) {
        std::string out = diagnostics::global::truncate(redactor.scrub(text, {}));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Scrub400);

// Serialisation alone: the event is filled once and nothing is written to a file. Subtracting this
// from the emit figure gives only a rough idea of the rest.
void BM_ToJsonLine(benchmark::State& state) {
    diagnostics::Event ev;
    ev.ts = "2025-03-07T09:04:05.042Z";
    ev.launch_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    ev.event = "sidecar.health";
    ev.msg = "sidecar health probe answered";
    ev.fields = {{"port", 8123}, {"latency_ms", 3.25}, {"ok", true}, {"detail", "path#0123456789abcdef"}};
    for (auto _ : state) {
        std::string line = ev.to_json_line();
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_ToJsonLine);

}  // namespace
