/*
 * Settles CPU or GPU painting in three steps: gather the facts, rank them, write the result to the
 * environment. The first matching fact wins, so a user's choice outranks forced software GL, which
 * outranks a missing render node.
 */
#include "platform/web_painting.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace platform {

PaintingChoice choose_painting(const PaintingFacts& facts) {
    // WebKit reads any value but "0" as CPU painting.
    if (facts.user_choice) return {*facts.user_choice != "0", "user_choice"};
    if (facts.software_gl_forced) return {true, "software_gl"};
    if (!facts.render_node) return {true, "no_gpu"};
    return {false, "gpu"};
}

namespace {

bool can_open_a_render_node() {
    std::error_code ec;
    // A missing /dev/dri sets ec and yields an empty range, so the answer is false. Opening the
    // node also tests this user's permission, which its presence alone would not show.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (!entry.path().filename().string().starts_with("renderD")) continue;
        const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        ::close(fd);
        return true;
    }
    return false;
}

}  // namespace

PaintingFacts read_painting_facts() {
    PaintingFacts facts;
    if (const char* v = std::getenv(kCpuPaintingEnv)) facts.user_choice = std::string(v);
    if (const char* v = std::getenv("LIBGL_ALWAYS_SOFTWARE")) facts.software_gl_forced = *v && std::string_view(v) != "0";
    facts.render_node = can_open_a_render_node();
    return facts;
}

PaintingChoice apply_painting_choice() {
    const PaintingFacts facts = read_painting_facts();
    const PaintingChoice choice = choose_painting(facts);
    // A GPU result writes nothing, and a user's value is left as it was.
    if (choice.cpu && !facts.user_choice) ::setenv(kCpuPaintingEnv, "1", 1);
    return choice;
}

}  // namespace platform
