/*
 * Answers two questions about the file system: which of the given paths are not regular files now,
 * and which mount points in fstab have nothing mounted on them. The second is worked out on two
 * plain texts by one overload, while the other only reads the system's files and passes them on.
 * Nothing is kept between calls, so each answer is a snapshot of that moment.
 */
#include "app/host_queries.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "wire/wire_names.h"

namespace app {

namespace {

// fstab and mountinfo write a space, tab, newline and backslash in a path as a backslash and three
// octal digits.
std::string unescape_octal(std::string_view field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The bound leaves room for all three digits, so a backslash too near the end is copied as
        // it stands. "\040" gives 0, 4 << 3 and 0, which is 32, a space.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2]) &&
            octal(field[i + 3])) {
            out.push_back(char(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string f; in >> f;) out.push_back(std::move(f));
    return out;
}

// Copies until the stream ends rather than asking for a size first, since files under /proc report
// a size of zero.
std::string read_text(const char* path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::vector<std::string> missing_source_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> missing;
    for (const auto& p : paths) {
        struct stat st{};
        // stat follows links; anything it cannot confirm as a regular file counts as missing.
        const std::string bytes = wire_names::from_wire(p);
        if (bytes.empty() || ::stat(bytes.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) missing.push_back(p);
    }
    return missing;
}

std::vector<std::string> unmounted_mount_points(std::string_view fstab, std::string_view mountinfo) {
    std::vector<std::string> mounted;
    std::istringstream info{std::string(mountinfo)};
    for (std::string line; std::getline(info, line);) {
        auto f = fields_of(line);
        // The fifth field of a mountinfo line is the mount point. Unescaping must follow the
        // split, or a space inside a path would cut it in two.
        if (f.size() >= 5) mounted.push_back(unescape_octal(f[4]));
    }
    std::vector<std::string> out;
    std::istringstream tab{std::string(fstab)};
    for (std::string line; std::getline(tab, line);) {
        auto f = fields_of(line);
        if (f.size() < 3 || f[0].starts_with('#')) continue;
        // Trailing slashes go so that "/mnt/a/" in fstab equals "/mnt/a" in mountinfo; a lone "/"
        // is kept for the test below.
        std::string point = unescape_octal(f[1]);
        while (point.size() > 1 && point.back() == '/') point.pop_back();
        if (!point.starts_with('/') || point == "/" || f[2] == "swap") continue;
        if (std::find(mounted.begin(), mounted.end(), point) != mounted.end()) continue;
        if (std::find(out.begin(), out.end(), point) == out.end()) out.push_back(std::move(point));
    }
    return out;
}

std::vector<std::string> unmounted_mount_points() {
    return unmounted_mount_points(read_text("/etc/fstab"), read_text("/proc/self/mountinfo"));
}

}  // namespace app
