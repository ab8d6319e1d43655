// How the page's web process paints its tiles. WebKit paints them through GL on threads of its own
// when it can. Without a GPU (no render node: a virtual machine, a remote X session, a virtual
// display) that GL is a software rasterizer emulating a GPU on the CPU, slower than painting on the
// CPU directly, and its threaded use has taken the page's web process down (a fault inside the
// rasterizer on a painting thread). There the page is painted on the CPU; the GPU keeps painting it
// wherever there is one. A choice the user made in the environment stands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// WebKit's own switch, read by every web process it starts (they inherit our environment).
inline constexpr const char* kCpuPaintingEnv = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

struct PaintingFacts {
    std::optional<std::string> user_choice;  // kCpuPaintingEnv as the user set it
    bool software_gl_forced = false;         // LIBGL_ALWAYS_SOFTWARE set (and not "0")
    bool render_node = false;                // a GPU render node this user can open
};

struct PaintingChoice {
    bool cpu = false;         // ask WebKit to paint on the CPU
    std::string_view reason;  // "user_choice", "software_gl", "no_gpu", "gpu"
};

// Pure: what the facts call for.
PaintingChoice choose_painting(const PaintingFacts& facts);

// The facts of this process and machine: the environment and /dev/dri.
PaintingFacts read_painting_facts();

// Reads, chooses and, for CPU painting the user did not ask for themselves, sets kCpuPaintingEnv.
// Call before any thread starts and before the web view exists.
PaintingChoice apply_painting_choice();

}  // namespace platform
