/*
 * Gathers facts about the machine from the os-release files, uname and /proc, afresh on each call
 * and with no shared state. A fact that cannot be had comes back as an empty string; only
 * running_executable_path() can also say why, through its optional error pointer.
 */
#include "app/system_info.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/utsname.h>
#include <unistd.h>

#include "diagnostics/utf8.h"

namespace app {

std::string os_release_version_id(std::string_view text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        // A last line without a newline ends at the text's end: in "A=1\nVERSION_ID=9" the second
        // line runs from 4 to 16. Had it not matched, pos would become 17 and end the loop.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (line.starts_with("VERSION_ID=")) {
            std::string_view v = line.substr(11);
            while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.remove_suffix(1);
            // Quotes are removed only as a matching pair; the size check keeps a lone quote from
            // counting as both ends.
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
                v = v.substr(1, v.size() - 2);
            }
            return std::string(v);
        }
        pos = end + 1;
    }
    return {};
}

std::string os_version() {
    for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(p);
        if (!in) continue;
        std::ostringstream ss;
        ss << in.rdbuf();
        // The first file that opens decides, even when it holds no VERSION_ID.
        return os_release_version_id(ss.str());
    }
    return {};
}

std::string machine_arch() {
    struct utsname u{};
    if (uname(&u) != 0) return {};
    return u.machine;
}

std::string to_valid_utf8(std::string_view s) { return diagnostics::utf8::to_valid(s); }

std::string running_executable_path(std::string* error) {
    std::string buf(4096, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            if (error) *error = std::string("cannot read /proc/self/exe: ") + std::strerror(errno);
            return {};
        }
        // readlink does not report truncation, so a completely filled buffer may hold a cut path;
        // it is doubled, 4096 to 8192, and read again.
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return to_valid_utf8(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace app
