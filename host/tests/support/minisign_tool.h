// Test fixtures signed by the real minisign tool at test time: key pairs (no password), prehashed
// and legacy signatures with chosen trusted comments, and the tool's own verdict on a file, so
// every verdict of ours can be checked against it. Also a temporary folder and file helpers.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace feed_test {

namespace fs = std::filesystem;

class TempDir {
public:
    explicit TempDir(const std::string& name = "sonvex-feed") {
        std::string t = (fs::temp_directory_path() / (name + "-XXXXXX")).string();
        path_ = ::mkdtemp(t.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every path below root (folders with a trailing "/") with each file's content.
inline std::map<std::string, std::string> listing(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel + "/"] = "";
        else out[rel] = read_file(it->path());
    }
    return out;
}

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

inline bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

struct KeyPair {
    fs::path pub;  // the two-line key file
    fs::path sec;
    std::string key_line() const {
        std::string text = read_file(pub);
        std::size_t nl = text.find('\n');
        std::string line = text.substr(nl + 1);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return line;
    }
};

inline KeyPair make_keys(const fs::path& dir, const std::string& name) {
    KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
    fs::create_directories(dir);
    run("minisign -G -W -f -p " + quoted(k.pub) + " -s " + quoted(k.sec));
    return k;
}

// Signs `file` into `sig`; legacy signs the raw content (the old format).
inline bool sign(const KeyPair& k, const fs::path& file, const fs::path& sig, const std::string& trusted_comment = "",
                 bool legacy = false) {
    std::string cmd = "minisign -S -s " + quoted(k.sec) + " -m " + quoted(file) + " -x " + quoted(sig);
    if (legacy) cmd += " -l";
    if (!trusted_comment.empty()) cmd += " -t '" + trusted_comment + "'";
    return run(cmd);
}

// The tool's verdict, requiring a prehashed signature as we do.
inline bool minisign_accepts(const KeyPair& k, const fs::path& file, const fs::path& sig) {
    return run("minisign -V -H -p " + quoted(k.pub) + " -m " + quoted(file) + " -x " + quoted(sig));
}

// Base64 of a file's bytes (coreutils), as the application configuration carries the key file.
inline std::string base64_of_file(const fs::path& p) {
    std::string out;
    if (FILE* f = ::popen(("base64 -w0 " + quoted(p)).c_str(), "r")) {
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

}  // namespace feed_test
