// Reads a ZIP archive back for the bundle tests: every central-directory field as stored (read by
// hand, so nothing is normalised on the way) and each entry's content (through libzip).
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zip_readback {

namespace fs = std::filesystem;

// One entry as the central directory records it, with its content.
struct Entry {
    std::string name;
    std::uint16_t made_by = 0, needed = 0, flags = 0, method = 0, time = 0, date = 0, extra_len = 0;
    std::uint32_t external = 0;
    std::string content;
};

inline std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
inline std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | (std::uint32_t(u16(b, at + 2)) << 16); }

// Reads the central directory by hand (so every field is seen as stored) and the contents with libzip.
inline std::vector<Entry> read_archive(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Entry> out;
    std::size_t eocd = bytes.rfind(std::string("PK\x05\x06", 4));
    if (eocd == std::string::npos) return out;
    std::size_t at = u32(bytes, eocd + 16);
    const std::uint16_t count = u16(bytes, eocd + 10);
    for (std::uint16_t i = 0; i < count && u32(bytes, at) == 0x02014b50; ++i) {
        Entry e;
        e.made_by = u16(bytes, at + 4), e.needed = u16(bytes, at + 6), e.flags = u16(bytes, at + 8);
        e.method = u16(bytes, at + 10), e.time = u16(bytes, at + 12), e.date = u16(bytes, at + 14);
        std::uint16_t name_len = u16(bytes, at + 28);
        e.extra_len = u16(bytes, at + 30);
        std::uint16_t comment_len = u16(bytes, at + 32);
        e.external = u32(bytes, at + 38);
        e.name = bytes.substr(at + 46, name_len);
        at += 46 + name_len + e.extra_len + comment_len;
        out.push_back(std::move(e));
    }
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (z == nullptr) return {};
    for (auto& e : out) {
        zip_file_t* f = zip_fopen(z, e.name.c_str(), 0);
        if (f == nullptr) continue;
        char buf[65536];
        for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) e.content.append(buf, static_cast<std::size_t>(n));
        zip_fclose(f);
    }
    zip_close(z);
    return out;
}

inline std::vector<std::string> names_of(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

inline const Entry* find(const std::vector<Entry>& entries, const std::string& name) {
    for (const auto& e : entries) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

}  // namespace zip_readback
